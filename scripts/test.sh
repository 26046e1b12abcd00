#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests under
# ASan and UBSan, those that run threads again under ThreadSanitizer (which
# ones: cmake/ThreadedTests.cmake), the fuzz targets side by side within one
# time budget, and the Python tests of CI's own scripts, the simulated
# gateway and the host. Nothing skips: under CVT_CI=1 a test whose peer or
# program is missing fails, and a stage in which any test skipped fails
# (counted from each GoogleTest program's XML report and from pytest's
# closing line by scripts/skipped-tests.py).
#
# The builds run one after another, each on every core: first the release
# library and the end-to-end harnesses that the Python tests need (the
# longest test stage, so it starts first), then the TSan tree, the rest
# of the ASan tree and the fuzz targets. A test stage starts as soon as the
# builds it needs are done and runs beside the builds that follow (which
# run at a lower priority). Each stage writes its output to
# build/ci/<stage>.log and prints it, with its wall and CPU time, when it
# ends; a failed stage prints its log (or its tail) and the run goes on
# with what does not depend on it. Beside the Python tests runs the check
# that every library source and header compiles on its own (stage alone,
# scripts/compile-alone.py; see below). The run ends with a table of the stages'
# times and then the closing lines of ctest and pytest, and exits non-zero
# if any stage failed.
#
# Knobs (environment):
#   JOBS          parallel jobs for builds and ctest (default: nproc)
#   FUZZ_BUDGET   wall seconds for all fuzz targets together (default 20);
#                 each target gets BUDGET * JOBS / targets seconds, at least 1
#   FUZZ_SECONDS  seconds per fuzz target instead (overrides FUZZ_BUDGET);
#                 both are whole seconds, 1 or more
#   CVT_CCACHE    0 to build without ccache even where it is installed
#                 (default 1)
#   CVT_UNITY     0 to compile the library file by file instead of in
#                 batches (the default here: a build from scratch takes a
#                 fraction of the time; see tests/README.md)
#   BUILD_NICE    niceness of the builds, 0 to 19 (default 10: the tests
#                 beside them come first)
#   PY_WORKERS    processes that run the Python tests side by side (default:
#                 JOBS, at least 2; 1 runs them in one process)
# Each is checked before anything runs: a value it does not take (not a
# whole number, 0 jobs, a switch other than 0 or 1) is refused.
#
# What a user builds and CI does not: the trees here compile the library in
# batches (unity builds), and a batch carries the includes of the files
# before it, while a user's build (CMake's default; scripts/main.sh) and
# the README's main command compile file by file. Rather than build the
# library a fifth time file by file, or build the release tree file by file
# and lose the batches' speed, the stage alone runs the compiler's syntax
# pass (no code is made) over every library source (corvantasql/, marvek/,
# platform/, src/, tools/) with the flags of a file-by-file configure, over
# every header with the flags of a source of its folder, and over every
# library as one batch, which finds two files' file-scope names (anonymous
# namespace, static, constexpr) that a batch of another size would bring
# together. It fails naming each file. A source that the release tree's
# build compiles with nothing before it (the first file of each of its
# batches, about 50 of 273) is left to that build, which fails the run as
# well. The stage starts right after the configure, at the lowest priority
# (nice 19), and takes the cores the builds and tests leave; it costs some
# 850 CPU-seconds of a clean run on 8 cores.
#
# What keeps the run short:
# - Compiling is about three quarters of the CPU, the test programs (g++,
#   ASan+UBSan) the largest part of it. The library compiles in batches
#   (unity builds); test programs carry line tables and names only (-g1;
#   the stack-capture tests keep full debug information); lld links where
#   installed; only the programs that read files from the tree get its path
#   on their command line, so a clone in another folder hits ccache, whose
#   depend mode makes a miss cost no more than a build without it.
# - Test code (the unit tests and harnesses, not the library; not the few
#   programs that link the static libraries) is compiled without the
#   sanitizers' per-access checks (UBSan's null, alignment, pointer-overflow
#   and vptr, ASan's use-after-scope): a third of a test file's compile
#   time (cmake/TestLibrary.cmake says what is kept).
# - The fuzz targets share 20 s of wall (FUZZ_BUDGET): a short run of each
#   over its seeds and corpus, as a smoke test.
# - The Python tests run in several processes with pytest-xdist (every
#   gateway takes its own ports, every file goes to the test's own
#   temporary folder): their wall is about the longest test's (30 s, the
#   100,000-row exports) plus a share of the rest.
# - CTest runs each test program as one test: a process per GoogleTest test
#   costs five times the tests' own CPU (each starts the sanitizers'
#   runtime and loads symbol tables).
# - The TSan tree builds only the library and the tests that run threads.
#
# What a run costs, from a fresh clone with an empty ccache directory
# (2026-12-17, nothing else running): 8 cores, 643 s wall, 5,002
# CPU-seconds; two cores (taskset -c 0,1), 2,002 s (33 min), 3,993
# CPU-seconds. The machine's speed varies from run to run by up to a
# third: the version before this one measured 884 s (and 819 s a second
# time) on 8 cores and 2,217 s on two. Before that version's cuts (the
# test code's sanitizer flags, the stage alone's place and what it leaves
# to the release build, ccache's depend mode, the fuzz budget) the same
# measure was 1,100 s and about 52 min. A warm cache (CI right after a
# session's own builds): about 400 to 600 s on 8 cores. Since the
# failed-allocation sweep takes every seventh N of every call, from an
# offset the commit gives (2026-12-18):
# 8 cores, 715 s, 5,533 CPU-seconds (a header every file includes had
# changed, so ccache missed nearly everywhere); two cores with a warm
# cache, 1,252 s (21 min), 2,481 CPU-seconds. The
# Python stage holds the tests that wait out a silent gateway's Abort reply
# time (10 s a case: the stall table, the closes side by side), which cost
# wall time but little CPU.
# A clean run leaves build/ at 4.0 GB.
set -uo pipefail
if [ $# -ge 1 ]; then
  # No arguments: the knobs are environment variables.
  sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"
  case $1 in -h | --help) exit 0 ;; *) echo "scripts/test.sh takes no arguments (given '$1')" >&2; exit 2 ;; esac
fi
# Every knob is checked before anything is installed or built: a value
# that is not one the knob takes is refused with one line, never read as
# another (a fuzz time that is not whole seconds would reach libFuzzer as
# no limit at all; a job count that is not a number would fail every
# build after all four trees were configured).
knob_refused() {
  sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"
  echo "scripts/test.sh: $1" >&2
  exit 2
}
# whole_knob NAME LEAST MOST WHAT: NAME, when set, is a whole number from
# LEAST to MOST.
whole_knob() {
  local name=$1 least=$2 most=$3 what=$4
  [ -n "${!name+set}" ] || return 0
  local value=${!name}
  if ! [[ $value =~ ^[0-9]{1,9}$ ]] || [ $((10#$value)) -lt "$least" ] || [ $((10#$value)) -gt "$most" ]; then
    knob_refused "$name is '$value': give $what"
  fi
}
# switch_knob NAME: 1 or 0, when set.
switch_knob() {
  local name=$1
  [ -n "${!name+set}" ] || return 0
  case ${!name} in 0 | 1) ;; *) knob_refused "$1 is '${!name}': give 1 (on) or 0 (off)" ;; esac
}
for knob in FUZZ_SECONDS FUZZ_BUDGET; do
  whole_knob $knob 1 999999999 "a whole number of seconds, 1 or more"
done
whole_knob JOBS 1 4096 "a whole number of jobs, 1 or more"
whole_knob PY_WORKERS 1 4096 "a whole number of processes, 1 or more"
whole_knob BUILD_NICE 0 19 "a niceness from 0 to 19"
switch_knob CVT_UNITY
switch_knob CVT_CCACHE
cd "$(dirname "$0")/.."
ROOT=$PWD
scripts/install-deps.sh || { echo "installing dependencies failed"; exit 1; }

JOBS=${JOBS:-$(nproc)}

# A run needs room: its trees leave build/ at about 4 GB, and the tests
# write their gateways' databases, certificates and logs to the temporary
# folder. Short of room, a run fails in places that say nothing of the
# cause (a trace test finds its log empty, a report is cut off), so it
# stops here instead, naming the folder and what is free.
NEED_KB=$((6 * 1024 * 1024))
for dir in "$ROOT" "${TMPDIR:-/tmp}"; do
  free_kb=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
  if [ -n "$free_kb" ] && [ "$free_kb" -lt "$NEED_KB" ]; then
    echo "scripts/test.sh: only $((free_kb / 1024)) MB free under $dir; a run needs about $((NEED_KB / 1024 / 1024)) GB" >&2
    exit 1
  fi
done
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Nothing skips here: a test whose real peer (MIT's KDC, Chromium,
# python3-gssapi, libnss_wrapper) or program is missing fails instead (the
# install step above brings them all), and a stage in which any test
# skipped fails (ctest_run, pytest_run).
export CVT_CI=1
CI_DIR=$ROOT/build/ci
rm -rf "$CI_DIR"
mkdir -p "$CI_DIR"
RUN_START=$(date +%s.%N)

# A compiler cache speeds up a rebuild only if its directory outlives the
# clone, so it is used when it is there and the result never depends on it.
CMAKE_LAUNCHER=()
if [ "${CVT_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  CMAKE_LAUNCHER=(-DCVT_CCACHE=ON)
fi

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

# Stage bookkeeping: each stage leaves NAME.start, NAME.end and NAME.rc.
STAGES=()
stage_begin() { STAGES+=("$1"); now >"$CI_DIR/$1.start"; }
stage_end() { echo "$2" >"$CI_DIR/$1.rc"; now >"$CI_DIR/$1.end"; }
stage_rc() { cat "$CI_DIR/$1.rc" 2>/dev/null || echo 1; }
stage_time() { secs "$(cat "$CI_DIR/$1.start")" "$(cat "$CI_DIR/$1.end")"; }
stage_ok() { [ "$(stage_rc "$1")" = 0 ]; }
# CPU seconds (user + system) of a stage's processes, from the `times` of
# the subshell that ran them (NAME.times: its own line, then its children's).
stage_cpu() {
  [ -f "$CI_DIR/$1.times" ] || { echo -; return; }
  awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } }
       END { printf "%.0f", t }' "$CI_DIR/$1.times"
}

# Runs a stage's command with its output to NAME.log.
run_stage() {
  local name=$1
  shift
  stage_begin "$name"
  (
    "$@" >"$CI_DIR/$name.log" 2>&1
    rc=$?
    times >"$CI_DIR/$name.times"
    exit $rc
  )
  stage_end "$name" $?
}

# The same in the background; the stage is listed here, in this shell.
BG=()
run_stage_bg() {
  local name=$1 how=$2
  shift 2
  STAGES+=("$name")
  (
    now >"$CI_DIR/$name.start"
    "$@" >"$CI_DIR/$name.log" 2>&1
    rc=$?
    times >"$CI_DIR/$name.times"
    stage_end "$name" $rc
  ) &
  BG+=("$!:$name:$how")
}

# Marks a stage skipped because one it needs failed.
skip_stage() {
  stage_begin "$1"
  echo "skipped: $2 failed" >"$CI_DIR/$1.log"
  touch "$CI_DIR/$1.skipped"
  stage_end "$1" 1
}

# Prints a finished stage: its header and wall time, then its log, whole or
# up to its closing lines (ctest's, which are kept for the end), or only its
# tail for a failed build.
report_stage() {
  local name=$1 how=$2 log=$CI_DIR/$1.log status=ok
  stage_ok "$name" || status=FAILED
  echo "== $name: $status in $(stage_time "$name") s, $(stage_cpu "$name") s of CPU"
  case $how in
    build)
      if stage_ok "$name"; then
        echo "   $(grep -c 'warning:' "$log") warnings; log in build/ci/$name.log"
      else
        tail -n 120 "$log"
      fi
      ;;
    ctest)
      # Everything before ctest's closing lines; those come at the end.
      awk '/^[0-9]+% tests passed/ { exit } { print }' "$log"
      ;;
    whole) cat "$log" ;;
  esac
}

# ctest's closing lines: from its "N% tests passed" line to the end.
closing_lines() { awk '/^[0-9]+% tests passed/ { p = 1 } p { print }' "$1"; }

# Each tree compiles the library in batches (a unity build), unless asked
# not to: a developer's build keeps one object per file.
UNITY=(-DCVT_UNITY=ON)
[ "${CVT_UNITY:-1}" != 0 ] || UNITY=(-DCVT_UNITY=OFF)

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -Wno-dev "${CMAKE_LAUNCHER[@]}" "${UNITY[@]}" "$@"
}

# build DIR [TARGET...]: the given targets, or all of them.
build() {
  local dir=$1 targets=()
  shift
  [ $# -gt 0 ] && targets=(--target "$@")
  nice -n "${BUILD_NICE:-10}" cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

# The programs the Python tests run: the end-to-end harnesses of the ASan
# tree (the release library is the other half), and the freed-block watch
# and the failing allocator that the secret tests and the failed-allocation
# sweep preload into a host of the release library.
E2E_HARNESSES=(cvt_wire_harness cvt_logon_harness cvt_request_harness cvt_upload_harness cvt_sql_harness
  cvt_freed_watch cvt_alloc_fault)

# ctest over a tree, then the tests that skipped, counted from the XML
# report each GoogleTest program writes (ctest shows a passing program's
# output, where a skip is seen, to no one): one skip fails the stage.
ctest_run() {
  local dir=$1 reports=$CI_DIR/gtest-${1##*/}
  shift
  mkdir -p "$reports"
  GTEST_OUTPUT=xml:$reports/ ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"
  local rc=$?
  scripts/skipped-tests.py gtest "$reports" || rc=1
  return $rc
}

tsan_run() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_run build/tsan
}

# The fuzz targets, JOBS at a time, each for its share of the budget.
fuzz_all() {
  local targets=() f
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] && targets+=("$f")
  done
  if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz target was built"
    return 1
  fi
  local seconds=${FUZZ_SECONDS:-}
  if [ -z "$seconds" ]; then
    seconds=$(( ${FUZZ_BUDGET:-20} * JOBS / ${#targets[@]} ))
    [ "$seconds" -ge 1 ] || seconds=1
  fi
  echo "${#targets[@]} targets, $JOBS at a time, ${seconds} s each"
  printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} scripts/fuzz-one.sh {} "$seconds"
}

# Every library source compiled on its own, as a user's plain build does
# (CMake's default, and scripts/main.sh's), every header on its own, and
# every library as one batch, to find two files' file-scope names that a
# batch of any size could bring together: syntax only, from the compile
# commands of two trees that are configured and never built
# (scripts/compile-alone.py says what each check covers and misses).
alone_check() {
  local each=$ROOT/build/alone batched=$ROOT/build/alone-batch rc=0
  configure "$each" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVT_TESTS=OFF -DCVT_UNITY=OFF >"$CI_DIR/configure-alone.out" 2>&1 &
  local a=$!
  configure "$batched" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVT_TESTS=OFF -DCVT_UNITY=ON -DCVT_UNITY_BATCH=0 \
    >"$CI_DIR/configure-alone-batch.out" 2>&1 &
  local b=$!
  wait $a || rc=1
  wait $b || rc=1
  if [ $rc != 0 ]; then
    cat "$CI_DIR"/configure-alone*.out
    return 1
  fi
  # The release tree's build (this run's) compiles the first file of each
  # of its batches with nothing before it: those are not checked again.
  nice -n "$ALONE_NICE" scripts/compile-alone.py "$each" "$batched" --built "$ROOT/build/release" --jobs "$JOBS"
}

pytest_run() {
  local dirs=() d
  for d in tests/ci tests/gateway tests/e2e; do
    compgen -G "$d/test_*.py" >/dev/null && dirs+=("$d")
  done
  if [ ${#dirs[@]} -eq 0 ]; then
    echo "no Python tests"
    return 0
  fi
  # The tests are independent (every gateway listens on a port of its own,
  # every file goes to the test's own temporary folder), so they run in
  # several processes when pytest-xdist is there; the longest ones wait on
  # the gateway and the harness in turn, so a process per core pays.
  local workers=${PY_WORKERS:-$JOBS} xdist=()
  [ "$workers" -ge 2 ] || [ -n "${PY_WORKERS:-}" ] || workers=2
  if [ "$workers" -gt 1 ] && /usr/bin/python3 -c 'import xdist' 2>/dev/null; then
    xdist=(-n "$workers")
  fi
  # -rs lists every skip with its reason, and the closing line counts them:
  # one skip fails the stage. A test file that cannot be collected (under
  # CI a missing peer fails at its top) fails the run without stopping the
  # other files.
  CVT_BUILD_DIR=$ROOT/build/release /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider \
    --continue-on-collection-errors "${xdist[@]}" "${dirs[@]}" 2>&1 | tee "$CI_DIR/pytest.out"
  local rc=${PIPESTATUS[0]}
  scripts/skipped-tests.py pytest "$CI_DIR/pytest.out" || rc=1
  return $rc
}

# --- configure the four builds at once -----------------------------------
configure_all() {
  configure build/asan -DCMAKE_BUILD_TYPE=Debug -DCVT_SANITIZE=ON >"$CI_DIR/configure-asan.out" 2>&1 &
  local a=$!
  configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DCVT_TSAN=ON >"$CI_DIR/configure-tsan.out" 2>&1 &
  local t=$!
  # With the benchmark programs: CI runs each one only to see it refuse a
  # mistake (tests/ci/test_documented_commands.py), never to measure.
  configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVT_TESTS=OFF -DCVT_BENCH=ON \
    >"$CI_DIR/configure-release.out" 2>&1 &
  local r=$!
  CC=clang-14 CXX=clang++-14 configure build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCVT_SANITIZE=ON -DCVT_FUZZ=ON \
    -DCVT_TESTS=OFF >"$CI_DIR/configure-fuzz.out" 2>&1 &
  local f=$!
  local rc=0 p
  for p in $a $t $r $f; do wait "$p" || rc=1; done
  cat "$CI_DIR"/configure-*.out
  return $rc
}

run_stage configure configure_all
report_stage configure build
if ! stage_ok configure; then
  cat "$CI_DIR/configure.log"
  exit 1
fi

# --- builds in the foreground, tests beside them ---------------------------
# The check that every file compiles on its own needs no build: it starts
# first, at the lowest priority, and takes the cores that the first two
# builds leave idle (their links, their longest batches) and then whatever
# the builds and tests leave.
ALONE_NICE=19
run_stage_bg alone whole alone_check
# The Python tests are the longest stage: the release library and the
# harnesses they run are built first, so that they start early.
run_stage build-release build build/release
report_stage build-release build
run_stage build-e2e build build/asan "${E2E_HARNESSES[@]}"
report_stage build-e2e build
if stage_ok build-release && stage_ok build-e2e; then
  run_stage_bg python python pytest_run
else
  skip_stage python "build-release or build-e2e"
fi

# The TSan tree next: its longest test (bulkfill_compose_test, about five
# minutes on one core) then runs beside the rest of the ASan tree and the
# fuzz build, instead of setting the end of the run.
run_stage build-tsan build build/tsan
report_stage build-tsan build
if stage_ok build-tsan; then
  run_stage_bg unit-tsan ctest tsan_run
else
  skip_stage unit-tsan build-tsan
fi

run_stage build-asan build build/asan
report_stage build-asan build
if stage_ok build-asan; then
  run_stage_bg unit-asan ctest ctest_run build/asan
else
  skip_stage unit-asan build-asan
fi

run_stage build-fuzz build build/fuzz
report_stage build-fuzz build
if stage_ok build-fuzz; then
  run_stage_bg fuzz whole fuzz_all
else
  skip_stage fuzz build-fuzz
fi

# --- the test stages, reported as they end ----------------------------------
for entry in "${BG[@]}"; do
  IFS=: read -r pid name how <<<"$entry"
  wait "$pid"
  # The Python tests' output ends the run (its closing line is read).
  if [ "$how" = python ]; then
    echo "== python: $(stage_ok python && echo ok || echo FAILED) in $(stage_time python) s," \
      "$(stage_cpu python) s of CPU (output at the end)"
  else
    report_stage "$name" "$how"
  fi
done

# --- summary -----------------------------------------------------------------
RUN_END=$(now)
FAILED=0
echo
echo "== summary (seconds: start after the start of the run, wall, CPU)"
printf '   %-14s %8s %8s %8s  %s\n' stage started took cpu result
CPU_TOTAL=0
for name in "${STAGES[@]}"; do
  result=ok
  stage_ok "$name" || { result=FAILED; FAILED=1; }
  [ -f "$CI_DIR/$name.skipped" ] && result=skipped
  cpu=$(stage_cpu "$name")
  [[ $cpu =~ ^[0-9]+$ ]] && CPU_TOTAL=$((CPU_TOTAL + cpu))
  printf '   %-14s %8s %8s %8s  %s\n' "$name" "$(secs "$RUN_START" "$(cat "$CI_DIR/$name.start")")" \
    "$(stage_time "$name")" "$cpu" "$result"
done
printf '   %-14s %8s %8s %8s  %s\n' total 0 "$(secs "$RUN_START" "$RUN_END")" "$CPU_TOTAL" \
  "$([ $FAILED = 0 ] && echo ok || echo FAILED) ($JOBS jobs, load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "   disk: $(df -Pk "$ROOT" | awk 'NR == 2 { printf "%d MB", $4 / 1024 }') free under $ROOT, build/ holds $(du -sm "$ROOT/build" | cut -f1) MB"

# --- the runners' closing lines last ------------------------------------------
for name in unit-asan unit-tsan; do
  if [ -f "$CI_DIR/$name.log" ] && grep -q '^[0-9]\+% tests passed' "$CI_DIR/$name.log"; then
    echo
    echo "== $name"
    closing_lines "$CI_DIR/$name.log"
    # Each test program is one ctest test: name the failed tests within.
    grep -E '^\[  FAILED  \] [A-Za-z_][A-Za-z_0-9]*[./]' "$CI_DIR/$name.log" | grep -v ' ms)$' | sort -u
  fi
done
echo
echo "== python"
cat "$CI_DIR/python.log"
exit $FAILED
