#!/usr/bin/env bash
# Installs what is needed, builds the library and runs the main job: a
# small host (examples/session.py) opens a session through the library's
# exported functions, creates a table, inserts rows with bound values,
# selects them and prints them.
#
#   scripts/main.sh                 the simulated gateway (tests/gateway) is
#                                   started as the database, on a free port,
#                                   with a user and password of its own that
#                                   the host logs on with (QX2)
#   scripts/main.sh '<JSON>'        the connection parameters of another
#                                   database instead
#   scripts/main.sh - < params.json the same, read from standard input so
#                                   that a password stays out of the
#                                   process list
#
# LOG=<mask> shows the library's MARVEK log lines (1 TRACE, 2 DEBUG, 8 TIMING).
set -euo pipefail
usage() { sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; }
if [ $# -ge 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
  usage
  exit 0
fi
# Every mistake of the command line is refused before anything is
# installed or built.
if [ $# -ge 1 ] && [[ $1 == -?* ]]; then
  usage
  echo "scripts/main.sh: unknown option '$1' (give the parameters, or - to read them from standard input)" >&2
  exit 2
fi
if [ $# -gt 1 ]; then
  usage
  echo "scripts/main.sh: one argument at most (the parameters, or - to read them from standard input)" >&2
  exit 2
fi
if ! [[ ${LOG-0} =~ ^[0-9]{1,9}$ ]]; then
  usage
  echo "scripts/main.sh: LOG is '${LOG}': give a log mask, a whole number (1 TRACE, 2 DEBUG, 8 TIMING, or their sum)" >&2
  exit 2
fi
if [ $# -ge 1 ] && [ "$1" != "-" ] && [ -e "$1" ]; then
  # A file's name given for its text.
  usage
  echo "scripts/main.sh: '$1' is a file, not the parameters: read it from standard input, scripts/main.sh - < $1" >&2
  exit 2
fi
if [ $# -ge 1 ] && [ "$1" != "-" ] && ! [[ $1 =~ ^[[:space:]]*\{ ]]; then
  # Not echoed: the text may hold a password.
  usage
  echo "scripts/main.sh: the parameters given are not a JSON object: give one, scripts/main.sh '{\"host\":\"db.example\",...}', or read them from a file, scripts/main.sh - < params.json" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
# Parameters given are read, and refused when they are not a JSON object,
# before anything is installed or built (where Python is there already;
# the host checks them again).
if [ $# -ge 1 ]; then
  if [ "$1" = "-" ]; then PARAMS=$(cat); else PARAMS=$1; fi
  if [ -x /usr/bin/python3 ]; then
    printf '%s' "$PARAMS" | /usr/bin/python3 -c \
      'import sys; sys.path.insert(0, "examples"); import session; session.tool_main.run(session.check_params, "scripts/main.sh")' \
      || exit 2
  fi
fi
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVT_TESTS=OFF >/dev/null
cmake --build build/release
LIB=$PWD/build/release/lib/libcorvantasql.so

if [ $# -eq 0 ]; then
  # The embedded default database: the simulated gateway over SQLite, on
  # a loopback port, with one user that the session logs on as with QX2.
  # The password is made here, kept in a file only this user can read,
  # and reaches the host through a pipe: never a command line.
  WORK=$(mktemp -d)
  trap 'if [ -n "${GW_PID:-}" ]; then kill "$GW_PID" 2>/dev/null || true; wait "$GW_PID" 2>/dev/null || true; fi; rm -rf "$WORK"' EXIT
  GW_OUT=$WORK/gateway.out
  USERS=$WORK/users
  DEMO_USER=demo
  DEMO_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  (umask 077 && printf '%s:%s\n' "$DEMO_USER" "$DEMO_PASSWORD" >"$USERS")
  # It speaks the logon mechanisms' OIDs under the arcs the library was
  # built with (-DQXGSS_OID_ARC_1/2). Its output goes to a file, where its
  # line with the port is waited for (scripts/await_line.py: bounded, and
  # the gateway's own output shown when it ends first).
  /usr/bin/python3 tests/gateway/corvanta_gateway --port 0 --no-tls --qx2-users "$USERS" \
    --oid-arcs "$(cat build/release/qxgss_oid_arcs)" >"$GW_OUT" 2>&1 &
  GW_PID=$!
  PORT=$(/usr/bin/python3 scripts/await_line.py --pid "$GW_PID" --file "$GW_OUT" \
    --pattern 'legacy port ([0-9]+)' --what "the simulated gateway") || exit 1
  echo "simulated gateway on 127.0.0.1 port $PORT (user $DEMO_USER, logon mechanism QX2)"
  PARAMS='{"host":"127.0.0.1","dbs_port":"'"$PORT"'","sslmode":"DISABLE","logmech":"QX2","user":"'"$DEMO_USER"'","password":"'"$DEMO_PASSWORD"'"}'
fi
# The parameters go through a pipe, not the command line of the host.
printf '%s' "$PARAMS" | /usr/bin/python3 examples/session.py --library "$LIB" --params - --log "${LOG:-0}"
