#!/usr/bin/python3
"""psycopg 3: executemany, pipeline mode with errors in the middle, server-side prepare after a few
executions, errors at Parse, Bind and Execute, and an aborted transaction. Connects from PG* variables."""
import psycopg

conn = psycopg.connect("", autocommit=True)
cur = conn.cursor()
cur.execute("CREATE TEMP TABLE pp (id int PRIMARY KEY, v text)")


def attempt(f):
    try:
        f()
    except psycopg.Error as e:
        print("error", e.sqlstate, type(e).__name__)


# executemany: one pipeline, one Sync for the lot
cur.executemany("INSERT INTO pp (id, v) VALUES (%s, %s)", [(i, "row %d" % i) for i in range(1, 201)])
# a failing row in the middle of executemany
attempt(lambda: cur.executemany("INSERT INTO pp (id, v) VALUES (%s, %s)", [(1000 + i, "x") for i in range(5)] + [(7, "dup")] + [(2000 + i, "y") for i in range(5)]))


def pipeline_ok():
    with conn.pipeline():
        for i in range(1, 51):
            cur.execute("SELECT v FROM pp WHERE id = %s", (i,))
        cur.execute("UPDATE pp SET v = 'seen' WHERE id < %s", (20,))
        cur.execute("SELECT count(*) FROM pp")


def pipeline_error(sql, args):
    def run():
        with conn.pipeline() as p:
            cur.execute("SELECT 1 AS before")
            cur.execute("SELECT v FROM pp WHERE id = %s", (3,))
            cur.execute(sql, args)
            cur.execute("SELECT 2 AS after_error")   # the server skips it
            cur.execute("SELECT v FROM pp WHERE id = %s", (4,))
    attempt(run)


attempt(pipeline_ok)
pipeline_error("SELECT 10 / (id - id) FROM pp WHERE id = %s", (5,))   # error while executing
pipeline_error("SELECT 1 FROM", None)                                  # syntax error at Parse
pipeline_error("SELECT * FROM pp_no_such_table WHERE id = %s", (1,))  # unknown table at Parse
pipeline_error("SELECT %s::int AS n", ("abc",))                       # bad value at Bind
pipeline_error("SELECT 10 / %s AS q", (0,))                           # division by zero folded at Bind
pipeline_error("INSERT INTO pp (id, v) VALUES (%s, 'dup')", (6,))    # unique violation


# two pipeline Syncs inside one pipeline block, the second after an error in the first
def pipeline_two_syncs():
    with conn.pipeline() as p:
        cur.execute("SELECT v FROM pp WHERE id = %s", (8,))
        cur.execute("SELECT 1 / %s AS z", (0,))
        p.sync()
        cur.execute("SELECT v FROM pp WHERE id = %s", (9,))


attempt(pipeline_two_syncs)

# the same statement often enough to be prepared on the server
for i in range(8):
    cur.execute("SELECT id, v FROM pp WHERE id = %s AND v <> %s", (10 + i, "none"))
    cur.fetchall()

# the same errors outside a pipeline
attempt(lambda: cur.execute("SELECT 1 FROM WHERE"))
attempt(lambda: cur.execute("SELECT %s::int", ("abc",)))
attempt(lambda: cur.execute("SELECT 10 / %s", (0,)))
attempt(lambda: cur.execute("INSERT INTO pp (id, v) VALUES (%s, 'dup')", (11,)))

# an aborted transaction: everything after the error fails with 25P02 until the rollback
conn.autocommit = False
cur.execute("INSERT INTO pp (id, v) VALUES (%s, 'tx')", (3000,))
attempt(lambda: cur.execute("INSERT INTO pp (id, v) VALUES (%s, 'dup')", (12,)))
attempt(lambda: cur.execute("SELECT v FROM pp WHERE id = %s", (13,)))
attempt(lambda: cur.execute("SELECT 19 AS in_failed_tx"))
conn.rollback()
cur.execute("SELECT count(*) FROM pp")
print("rows", cur.fetchone()[0])
conn.commit()
conn.close()
