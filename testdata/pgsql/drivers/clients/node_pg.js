// node-postgres: named prepared queries run again and again, unnamed parameterised queries, errors at
// Parse, Bind and Execute (named and unnamed), several queries queued at once, and an aborted
// transaction. Connects from PG* variables. Run with NODE_PATH pointing at a directory holding `pg`.
const { Client } = require('pg');

async function attempt(c, q) {
  try {
    await c.query(q);
  } catch (e) {
    console.log('error', e.code);
  }
}

async function main() {
  const c = new Client();
  await c.connect();
  await c.query('CREATE TEMP TABLE np (id int PRIMARY KEY, v text)');
  for (let i = 1; i <= 20; i++) {
    await c.query({ name: 'np_ins', text: 'INSERT INTO np (id, v) VALUES ($1, $2)', values: [i, 'row ' + i] });
  }
  for (let i = 1; i <= 10; i++) {
    await c.query({ name: 'np_get', text: 'SELECT id, v FROM np WHERE id = $1', values: [i] });
    await c.query({ text: 'SELECT v FROM np WHERE id = $1 AND v <> $2', values: [i, 'none'] });
  }
  // errors on named statements: at Parse, at Bind, at Execute; a failed named Parse, used again
  await attempt(c, { name: 'np_bad', text: 'SELEC v FROM np WHERE id = $1', values: [1] });
  await attempt(c, { name: 'np_bad', text: 'SELEC v FROM np WHERE id = $1', values: [1] });
  await attempt(c, { name: 'np_missing', text: 'SELECT v FROM np_no_such_table WHERE id = $1', values: [1] });
  await attempt(c, { name: 'np_int', text: 'SELECT $1::int AS n', values: ['abc'] });
  await attempt(c, { name: 'np_int', text: 'SELECT $1::int AS n', values: ['42'] });
  await attempt(c, { name: 'np_div', text: 'SELECT 10 / $1::int AS q', values: [0] });
  await attempt(c, { name: 'np_div', text: 'SELECT 10 / $1::int AS q', values: [5] });
  await attempt(c, { name: 'np_rt', text: 'SELECT 10 / (id - id) FROM np WHERE id = $1', values: [2] });
  await attempt(c, { name: 'np_ins', text: 'INSERT INTO np (id, v) VALUES ($1, $2)', values: [3, 'dup'] });
  // the same on unnamed statements
  await attempt(c, { text: 'SELECT 1 FROM WHERE $1', values: [1] });
  await attempt(c, { text: 'SELECT $1::int AS n', values: ['abc'] });
  await attempt(c, { text: 'SELECT 10 / $1::int AS q', values: [0] });
  await attempt(c, { text: 'INSERT INTO np (id, v) VALUES ($1, $2)', values: [4, 'dup'] });
  // several queries handed over at once (the driver still sends them one after the other)
  const all = [];
  for (let i = 1; i <= 20; i++) all.push(attempt(c, { name: 'np_get', text: 'SELECT id, v FROM np WHERE id = $1', values: [i] }));
  all.push(attempt(c, { text: 'SELECT 1 / $1::int', values: [0] }));
  for (let i = 1; i <= 5; i++) all.push(attempt(c, { text: 'SELECT $1::int + 1 AS next', values: [i] }));
  await Promise.all(all);
  // an aborted transaction
  await c.query('BEGIN');
  await c.query({ name: 'np_ins', text: 'INSERT INTO np (id, v) VALUES ($1, $2)', values: [100, 'tx'] });
  await attempt(c, { name: 'np_ins', text: 'INSERT INTO np (id, v) VALUES ($1, $2)', values: [5, 'dup'] });
  await attempt(c, { name: 'np_get', text: 'SELECT id, v FROM np WHERE id = $1', values: [6] });
  await attempt(c, { text: 'SELECT $1::int AS in_failed_tx', values: [7] });
  await attempt(c, 'SELECT 20 AS in_failed_tx');
  await c.query('ROLLBACK');
  await c.end();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
