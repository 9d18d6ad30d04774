#!/usr/bin/env bash
# Set up a Debian 12 or 13 machine to build showSettings, build it and run
# the demo.
#
# Usage: sudo ./setup.sh [--deps-only]
#
#   --deps-only  install the packages listed in dependencies.txt and stop
#
# Steps: apt-get update; apt-get satisfy the dependencies in
# dependencies.txt (without recommended packages); configure and build a
# Release in build/; run ./demo.sh --isolated build. Running it again is
# harmless: it installs what is missing and rebuilds what changed.
#
# Run through sudo, it builds and runs the demo as the user who called
# sudo, so build/ stays that user's.
set -euo pipefail

deps_only=no
case "${1:-}" in
"") ;;
--deps-only) deps_only=yes ;;
-h | --help)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
*)
    echo "setup.sh: unknown argument $1 (usage: sudo ./setup.sh [--deps-only])" >&2
    exit 2
    ;;
esac

say() { printf '\n==> %s\n' "$*"; }

cd "$(dirname "$0")"
if [[ $EUID -ne 0 ]]; then
    echo "setup.sh installs packages with apt-get: run it as root (sudo ./setup.sh)" >&2
    exit 1
fi

# Install the build dependencies, listed once in dependencies.txt, one
# dependency a line in Debian's syntax ("libboost-dev (>= 1.81) | ..."):
# apt-get satisfy picks, on each release, what fulfils every line.
mapfile -t dependencies < <(sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' \
    -e '/^$/d' dependencies.txt)
say "Updating the package lists (apt-get update)"
apt-get update
say "Installing the build dependencies: $(printf '%s, ' "${dependencies[@]}" | sed 's/, $//')"
DEBIAN_FRONTEND=noninteractive apt-get satisfy -y --no-install-recommends "${dependencies[@]}"
if [[ $deps_only == yes ]]; then
    say "Done: build dependencies installed"
    exit 0
fi

# Build and run the demo as the user who called sudo, if any.
as_user=()
if [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
    as_user=(runuser -u "$SUDO_USER" --)
fi

say "Configuring a Release build in build/"
generator=()
[[ -f build/CMakeCache.txt ]] || generator=(-G Ninja)
"${as_user[@]}" cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release

say "Building (cmake --build build)"
"${as_user[@]}" cmake --build build

say "Running the demo (./demo.sh --isolated build)"
"${as_user[@]}" ./demo.sh --isolated build

say "All set. Next:"
echo "    ./demo.sh build                        # the demo again, on this machine's loopback"
echo "    ctest --test-dir build --output-on-failure   # the tests"
echo "    ./build-deb.sh                         # the Debian package"
