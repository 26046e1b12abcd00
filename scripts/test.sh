#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UBSan, and runs
# every test: unit tests, the concurrency tests again under ThreadSanitizer,
# the fuzz targets briefly, and the Python tests of the simulated gateway
# and the host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

JOBS=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== unit tests (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVT_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== concurrency tests (ThreadSanitizer)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCVT_TSAN=ON >/dev/null
cmake --build build/tsan -j "$JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan --output-on-failure -j "$JOBS"

echo "== shared library (release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVT_TESTS=OFF >/dev/null
cmake --build build/release -j "$JOBS"

echo "== fuzz targets (clang 14, libFuzzer + ASan)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCVT_SANITIZE=ON -DCVT_FUZZ=ON -DCVT_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$JOBS"
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=build/fuzz/corpus-$name
  mkdir -p "$corpus"
  seeds=tests/fuzz/seeds/$name
  [ -d "$seeds" ] || seeds=""
  echo "-- $name (${FUZZ_SECONDS}s)"
  log=build/fuzz/$name.log
  if ! "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 -artifact_prefix=build/fuzz/ \
       "$corpus" $seeds >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz target $name failed"
    exit 1
  fi
  grep -E "^Done [0-9]+ runs" "$log" || true
done

PYTEST_DIRS=()
for d in tests/gateway tests/e2e; do
  compgen -G "$d/test_*.py" >/dev/null && PYTEST_DIRS+=("$d")
done
if [ ${#PYTEST_DIRS[@]} -gt 0 ]; then
  echo "== Python tests (simulated gateway, host)"
  CVT_BUILD_DIR=$PWD/build/release /usr/bin/python3 -m pytest -q -p no:cacheprovider "${PYTEST_DIRS[@]}"
fi
echo "== all tests passed"
