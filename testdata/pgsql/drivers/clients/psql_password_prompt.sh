#!/bin/sh
# psql logging in with a password it does not have yet: it connects, receives the server's
# password request, hangs up, prompts the person (a terminal, here a pseudo-terminal fed the
# answer once the prompt is up) and connects again with the password. The first connection is
# an abandoned login, not a failed one. Then a wrong password, which the server refuses (28P01).
# Needs util-linux's `script` for the terminal. PG* variables come from the recorder.
(sleep 1; echo appscram; sleep 2) | script -q -e -c "psql -X -P pager=off -U appscram -c 'select 1 as logged_in'" /dev/null
(sleep 1; echo wrong; sleep 2) | script -q -c "psql -X -P pager=off -U appscram -c 'select 2'" /dev/null || true
