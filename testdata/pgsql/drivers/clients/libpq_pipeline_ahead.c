// libpq in pipeline mode, running ahead of an error: three Sync blocks go out before any result
// is read, so the error of the first block reaches the client after the next two were sent.
// Every statement is Parse/Bind/Describe/Execute of the unnamed statement; the statements the
// server skips in the failing block are run again by the blocks behind it. Errors at Parse
// (42601), at Bind (22P02) and at Execute (23505, 22012).
// Build: cc -o libpq_pipeline_ahead libpq_pipeline_ahead.c -I$(pg_config --includedir) -lpq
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
  if (!PQsendQueryParams(conn, sql, 1, NULL, v, NULL, NULL, 0)) die(sql);
}

static void sync(void) {
  if (!PQpipelineSync(conn)) die("sync");
}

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

static int key = 1000;

// One block: a statement before the failing one, the failing one, then three that block 1
// skips and the later blocks run.
static void block(const char* failSql, const char* failValue) {
  char k[16];
  q("select $1::int + 1", "1");
  if (failSql) q(failSql, failValue);
  q("select $1::int * 2", "3");
  snprintf(k, sizeof k, "%d", key++);
  q("insert into ahead values ($1::int)", k);
  q("select $1::int + 1", "5");
  sync();
}

int main(void) {
  conn = PQconnectdb("");
  if (PQstatus(conn) != CONNECTION_OK) die("connect");
  PQclear(PQexec(conn, "drop table if exists ahead"));
  PQclear(PQexec(conn, "create table ahead (id int primary key)"));
  PQclear(PQexec(conn, "insert into ahead values (1)"));
  const char* fails[][2] = {
      {"selec $1", "1"},                            // 42601 at Parse
      {"select $1::int", "x"},                      // 22P02 at Bind
      {"insert into ahead values ($1::int)", "1"},  // 23505 at Execute
      {"select 1 / $1::int", "0"},                  // 22012 at Execute
  };
  if (!PQenterPipelineMode(conn)) die("pipeline");
  for (int i = 0; i < 4; ++i) {
    block(fails[i][0], fails[i][1]);
    block(NULL, NULL);
    block(NULL, NULL);
    drain(3);
  }
  if (!PQexitPipelineMode(conn)) die("exit pipeline");
  PQfinish(conn);
  return 0;
}
