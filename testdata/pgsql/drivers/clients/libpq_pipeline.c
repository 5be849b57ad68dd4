// libpq in pipeline mode: a long pipeline behind one Sync, Sync blocks sent back to back before any
// reading, errors at Parse, Bind and Execute in the middle of blocks, a failing named Parse whose
// name is used afterwards, a Flush with answers read while the block is still open, and an aborted
// transaction. Build: cc -o libpq_pipeline libpq_pipeline.c -I$(pg_config --includedir) -lpq
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>

static PGconn* conn;

static void die(const char* what) {
  fprintf(stderr, "%s: %s", what, PQerrorMessage(conn));
  exit(1);
}

static void q(const char* sql, const char* p1) {
  const char* v[1] = {p1};
  if (!PQsendQueryParams(conn, sql, p1 ? 1 : 0, NULL, p1 ? v : NULL, NULL, NULL, 0)) die(sql);
}

static void qp(const char* name, const char* p1) {
  const char* v[1] = {p1};
  if (!PQsendQueryPrepared(conn, name, p1 ? 1 : 0, p1 ? v : NULL, NULL, NULL, 0)) die(name);
}

static void prep(const char* name, const char* sql) {
  if (!PQsendPrepare(conn, name, sql, 0, NULL)) die(sql);
}

static void sync(void) {
  if (!PQpipelineSync(conn)) die("sync");
}

// Reads results until `syncs` Sync answers came; prints the errors.
static void drain(int syncs) {
  int errors = 0, aborted = 0;
  while (syncs > 0) {
    PGresult* r = PQgetResult(conn);
    if (!r) continue;
    switch (PQresultStatus(r)) {
      case PGRES_PIPELINE_SYNC: --syncs; break;
      case PGRES_FATAL_ERROR: ++errors; fprintf(stderr, "error %s\n", PQresultErrorField(r, PG_DIAG_SQLSTATE)); break;
      case PGRES_PIPELINE_ABORTED: ++aborted; break;
      default: break;
    }
    PQclear(r);
  }
  fprintf(stderr, "drained: %d errors, %d skipped\n", errors, aborted);
}

// Reads the results of `n` queries (no Sync among them).
static void drainQueries(int n) {
  while (n > 0) {
    PGresult* r = PQgetResult(conn);
    if (!r) { --n; continue; }
    PQclear(r);
  }
}

int main(void) {
  conn = PQconnectdb("");
  if (PQstatus(conn) != CONNECTION_OK) die("connect");
  PQclear(PQexec(conn, "CREATE TEMP TABLE lp (id int PRIMARY KEY, v text)"));
  if (!PQenterPipelineMode(conn)) die("pipeline");

  // 1. about 3000 statements behind one Sync.
  char id[16];
  for (int i = 1; i <= 1000; ++i) {
    snprintf(id, sizeof id, "%d", i);
    q("INSERT INTO lp (id, v) VALUES ($1::int, 'row')", id);
    q("SELECT v FROM lp WHERE id = $1::int", id);
    q("UPDATE lp SET v = 'seen' WHERE id = $1::int", id);
  }
  sync();
  drain(1);

  // 2. Sync blocks back to back, nothing read until all are sent.
  prep("lp_get", "SELECT id, v FROM lp WHERE id = $1::int");
  qp("lp_get", "1");
  qp("lp_get", "2");
  sync();
  q("SELECT 10 / (id - id) FROM lp WHERE id = $1::int", "3");  // division by zero while executing
  qp("lp_get", "4");                                           // skipped
  sync();
  q("SELECT count(*) FROM lp", NULL);
  q("SELECT 1 FROM", NULL);            // syntax error at Parse
  q("SELECT 2 AS skipped", NULL);      // skipped
  sync();
  q("SELECT $1::int AS n", "abc");     // bad parameter value at Bind
  q("SELECT 3 AS skipped", NULL);
  sync();
  q("SELECT 10 / $1::int AS q", "0");  // the planner folds the constant: division by zero at Bind
  sync();
  q("SELECT * FROM lp_no_such_table WHERE id = $1::int", "1");  // unknown table at Parse
  q("SELECT 4 AS skipped", NULL);
  sync();
  qp("lp_no_such_stmt", "1");          // Bind of a statement never prepared
  sync();
  q("INSERT INTO lp (id, v) VALUES ($1::int, 'dup')", "5");  // unique violation while executing
  q("SELECT 5 AS skipped", NULL);
  sync();
  qp("lp_get", "6");
  sync();
  drain(9);

  // 3. Named Parse failures: a duplicate name, then a syntax error; the names used afterwards.
  prep("lp_get", "SELECT v FROM lp WHERE id = $1::int");  // duplicate statement name
  qp("lp_get", "7");                                       // skipped
  sync();
  qp("lp_get", "8");                                       // the first definition still holds
  sync();
  prep("lp_bad", "SELEC v FROM lp WHERE id = $1::int");   // syntax error: defines nothing
  sync();
  qp("lp_bad", "9");                                       // unknown statement
  sync();
  prep("lp_bad", "SELECT v FROM lp WHERE id = $1::int");  // the name is free, so this works
  qp("lp_bad", "9");
  sync();
  drain(5);

  // 4. A Flush mid-block: answers arrive while the block is still open.
  q("SELECT 11 AS a", NULL);
  q("SELECT 12 AS b", NULL);
  if (PQsendFlushRequest(conn) != 1 || PQflush(conn) != 0) die("flush");
  drainQueries(2);
  q("SELECT 13 AS c", NULL);
  q("SELECT 1 / $1::int AS d", "0");
  q("SELECT 14 AS skipped", NULL);
  sync();
  drain(1);

  // 5. An aborted transaction, pipelined: after the error every statement until ROLLBACK fails.
  q("BEGIN", NULL);
  q("INSERT INTO lp (id, v) VALUES ($1::int, 'tx')", "2000");
  q("INSERT INTO lp (id, v) VALUES ($1::int, 'dup')", "10");  // unique violation
  q("SELECT 15 AS skipped", NULL);
  sync();
  q("SELECT 16 AS in_failed_tx", NULL);  // 25P02
  sync();
  qp("lp_get", "11");                    // 25P02
  sync();
  q("ROLLBACK", NULL);
  sync();
  drain(4);

  if (!PQexitPipelineMode(conn)) die("exit pipeline");
  // 6. The same outside pipeline mode, one Sync per statement.
  PQclear(PQexec(conn, "BEGIN"));
  const char* v[1] = {"0"};
  PQclear(PQexecParams(conn, "SELECT 100 / $1::int", 1, NULL, v, NULL, NULL, 0));
  PQclear(PQexecParams(conn, "SELECT 17 AS in_failed_tx", 0, NULL, NULL, NULL, NULL, 0));
  PQclear(PQexec(conn, "SELECT 18 AS in_failed_tx"));
  PQclear(PQexec(conn, "ROLLBACK"));
  PQfinish(conn);
  return 0;
}
