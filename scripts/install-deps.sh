#!/usr/bin/env bash
# Installs what building and testing need, from Debian 12's packages, and
# any further packages named as arguments; installs nothing when all are
# there already.
#
#   scripts/install-deps.sh [PACKAGE...]
set -euo pipefail
usage() { sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; }
for arg in "$@"; do
  case $arg in -h | --help) usage; exit 0 ;; esac
done
# A package's name, before apt-get sees it: an option or a mistyped word
# would reach apt-get install as one of its own.
for arg in "$@"; do
  if ! [[ $arg =~ ^[a-z0-9][a-z0-9+.-]+$ ]]; then
    usage
    echo "scripts/install-deps.sh: '$arg' is not a Debian package's name" >&2
    exit 2
  fi
done

PACKAGES=(
  build-essential g++ cmake pkg-config ninja-build
  libgtest-dev libgmock-dev googletest
  libssl-dev openssl
  nlohmann-json3-dev libre2-dev libcurl4-openssl-dev libgmp-dev libdw-dev
  clang-14 libclang-rt-14-dev lld
  python3 python3-pytest python3-cryptography python3-cryptography-vectors
  libnss-wrapper
  # Kerberos: a loopback KDC for the Kerberos mechanism's tests, and a test acceptor.
  krb5-kdc krb5-admin-server krb5-user python3-gssapi
  # Browser logon's tests: a headless browser and a second client.
  chromium curl
  # CI time: the Python tests in several processes; a compiler cache, which
  # speeds up a rebuild on the same machine (not a first build).
  python3-pytest-xdist ccache
  "$@"
)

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
