#!/usr/bin/env bash
# Installs what is needed, builds the library and runs the main job: a
# small host (examples/session.py) opens a session through the library's
# exported functions, creates a table, inserts rows with bound values,
# selects them and prints them.
#
#   scripts/main.sh                 the simulated gateway (tests/gateway) is
#                                   started as the database, on a free port
#   scripts/main.sh '<JSON>'        the connection parameters of another
#                                   database instead
#   scripts/main.sh - < params.json the same, read from standard input so
#                                   that a password stays out of the
#                                   process list
#
# LOG=<mask> shows the library's MARVEK log lines (1 TRACE, 2 DEBUG, 8 TIMING).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVT_TESTS=OFF >/dev/null
cmake --build build/release
LIB=$PWD/build/release/lib/libcorvantasql.so

if [ $# -ge 1 ] && [ "$1" = "-" ]; then
  PARAMS=$(cat)
elif [ $# -ge 1 ]; then
  PARAMS=$1
else
  # The embedded default database: the simulated gateway over SQLite, on
  # a loopback port, serving sessions without logon (its lenient mode).
  GW_OUT=$(mktemp)
  /usr/bin/python3 tests/gateway/corvanta_gateway --port 0 --no-tls --lenient >"$GW_OUT" 2>&1 &
  GW_PID=$!
  trap 'kill "$GW_PID" 2>/dev/null || true; wait "$GW_PID" 2>/dev/null || true; rm -f "$GW_OUT"' EXIT
  PORT=""
  for _ in $(seq 100); do
    PORT=$(sed -n 's/.*legacy port \([0-9]*\).*/\1/p' "$GW_OUT")
    [ -n "$PORT" ] && break
    kill -0 "$GW_PID" 2>/dev/null || { cat "$GW_OUT"; echo "the simulated gateway did not start"; exit 1; }
    sleep 0.1
  done
  [ -n "$PORT" ] || { cat "$GW_OUT"; echo "the simulated gateway did not start"; exit 1; }
  echo "simulated gateway on 127.0.0.1 port $PORT"
  PARAMS='{"host":"127.0.0.1","dbs_port":"'"$PORT"'","sslmode":"DISABLE","logmech":"NONE"}'
fi
# The parameters go through a pipe, not the command line of the host.
printf '%s' "$PARAMS" | /usr/bin/python3 examples/session.py --library "$LIB" --params - --log "${LOG:-0}"
