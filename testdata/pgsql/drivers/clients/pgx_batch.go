// pgx (v4): queries through its statement cache (named statements prepared on first use), a batch
// of statements pipelined behind one Sync with an error in the middle, errors at Parse, Bind and
// Execute, and an aborted transaction. Connects from PG* variables.
package main

import (
	"context"
	"fmt"
	"os"

	"github.com/jackc/pgx/v4"
)

func attempt(c *pgx.Conn, sql string, args ...interface{}) {
	if _, err := c.Exec(context.Background(), sql, args...); err != nil {
		fmt.Println("error", err)
	}
}

func batch(c *pgx.Conn, n int, bad string, args ...interface{}) {
	b := &pgx.Batch{}
	for i := 1; i <= n; i++ {
		if i == n/2 && bad != "" {
			b.Queue(bad, args...)
		}
		b.Queue("SELECT id, v FROM gx WHERE id = $1", i)
	}
	r := c.SendBatch(context.Background(), b)
	for i := 0; i < b.Len(); i++ {
		if _, err := r.Exec(); err != nil {
			fmt.Println("batch error", err)
			break
		}
	}
	r.Close()
}

func main() {
	ctx := context.Background()
	c, err := pgx.Connect(ctx, "")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer c.Close(ctx)
	attempt(c, "CREATE TEMP TABLE gx (id int PRIMARY KEY, v text)")
	for i := 1; i <= 50; i++ {
		attempt(c, "INSERT INTO gx (id, v) VALUES ($1, $2)", i, fmt.Sprint("row ", i))
	}
	batch(c, 200, "")
	batch(c, 40, "SELECT 10 / (id - id) FROM gx WHERE id = $1", 3) // error while executing
	batch(c, 40, "SELECT 1 FROM WHERE $1", 3)                       // syntax error at Parse
	batch(c, 40, "SELECT $1::int AS n", "abc")                      // bad value at Bind
	batch(c, 40, "SELECT 10 / $1::int AS q", 0)                     // division by zero folded at Bind
	batch(c, 40, "INSERT INTO gx (id, v) VALUES ($1, 'dup')", 4)    // unique violation
	attempt(c, "SELECT v FROM gx_no_such_table WHERE id = $1", 1)
	attempt(c, "SELECT $1::int AS n", "abc")
	attempt(c, "SELECT 10 / $1::int AS q", 0)
	attempt(c, "INSERT INTO gx (id, v) VALUES ($1, 'dup')", 5)
	// an aborted transaction
	attempt(c, "BEGIN")
	attempt(c, "INSERT INTO gx (id, v) VALUES ($1, 'tx')", 3000)
	attempt(c, "INSERT INTO gx (id, v) VALUES ($1, 'dup')", 6)
	attempt(c, "SELECT v FROM gx WHERE id = $1", 7)
	attempt(c, "SELECT 22 AS in_failed_tx")
	attempt(c, "ROLLBACK")
}
