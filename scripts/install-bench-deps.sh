#!/usr/bin/env bash
# Installs what the benchmarks need beyond scripts/install-deps.sh: the
# PostgreSQL server and libpq for the peer's figure, and valgrind for the
# instruction counts. Optional: CI does not run the benchmarks.
set -euo pipefail
"$(dirname "$0")/install-deps.sh"

PACKAGES=(postgresql libpq-dev valgrind)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
