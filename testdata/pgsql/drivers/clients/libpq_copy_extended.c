// COPY through the extended protocol: libpq sends a statement with PQexecParams as
// Parse/Bind/Describe/Execute/Sync, COPY ... FROM STDIN and TO STDOUT included; after the copy-in
// it sends a second Sync (the first one reached the server during the copy and was ignored).
// A copy the client gives up (CopyFail), and statements before and after each copy.
// Build: cc -o libpq_copy_extended libpq_copy_extended.c -I$(pg_config --includedir) -lpq
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static PGconn* conn;

static void die(const char* what) {
  fprintf(stderr, "%s: %s", what, PQerrorMessage(conn));
  exit(1);
}

static PGresult* params(const char* sql) {
  const char* v[1] = {"7"};
  int n = strchr(sql, '$') ? 1 : 0;
  return PQexecParams(conn, sql, n, NULL, n ? v : NULL, NULL, NULL, 0);
}

static void run(const char* sql) {
  PGresult* r = params(sql);
  if (PQresultStatus(r) == PGRES_FATAL_ERROR) fprintf(stderr, "error %s\n", PQresultErrorField(r, PG_DIAG_SQLSTATE));
  PQclear(r);
}

static void copyIn(const char* sql, int rows, const char* failWith) {
  PGresult* r = params(sql);
  if (PQresultStatus(r) != PGRES_COPY_IN) die("copy in");
  PQclear(r);
  char line[64];
  for (int i = 0; i < rows; ++i) {
    int n = snprintf(line, sizeof line, "%d\tline %d\n", i, i);
    if (PQputCopyData(conn, line, n) != 1) die("copy data");
  }
  if (PQputCopyEnd(conn, failWith) != 1) die("copy end");
  while ((r = PQgetResult(conn))) {
    if (PQresultStatus(r) == PGRES_FATAL_ERROR) fprintf(stderr, "copy error %s\n", PQresultErrorField(r, PG_DIAG_SQLSTATE));
    PQclear(r);
  }
}

static void copyOut(const char* sql) {
  PGresult* r = params(sql);
  if (PQresultStatus(r) != PGRES_COPY_OUT) die("copy out");
  PQclear(r);
  char* buf;
  int n, lines = 0;
  while ((n = PQgetCopyData(conn, &buf, 0)) > 0) ++lines, PQfreemem(buf);
  while ((r = PQgetResult(conn))) PQclear(r);
  fprintf(stderr, "copied out %d lines\n", lines);
}

int main(void) {
  conn = PQconnectdb("");
  if (PQstatus(conn) != CONNECTION_OK) die("connect");
  run("drop table if exists copied");
  run("create table copied (id int, note text)");
  run("select $1::int + 1");
  copyIn("copy copied from stdin", 50, NULL);
  run("select count(*) from copied where id < $1::int");
  copyOut("copy copied to stdout");
  copyOut("copy (select id from copied where id > 40) to stdout");
  run("select $1::int * 2");
  copyIn("copy copied from stdin", 5, "given up by the client");
  run("select count(*) from copied");
  copyIn("copy copied (id) from stdin", 3, NULL);  // the lines have two fields: 22P04
  run("select $1::int - 1");
  copyIn("copy copied from stdin", 2, NULL);
  PQfinish(conn);
  return 0;
}
