#!/usr/bin/env bash
# Installs what is needed, builds the library and runs the main job:
# parse a connection-parameter text and print the record or the error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVT_TESTS=OFF >/dev/null
cmake --build build/release
PARAMS=${1:-'{"host":"gateway.example","user":"guest","password":"secret","sslmode":"verify-full","log":"15"}'}
build/release/bin/cvt-conparams "$PARAMS"
