#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Check the code with clang-tidy: the checks that .clang-tidy enables
# (each one left out says why there), over every C++ file of the program
# (showSettings/), the stand-in service (stub-service/) and the tests
# (tests/), each as the build compiles it, and over our own headers they
# include; not over the libraries' headers. Changes nothing; fails on any
# finding. The style itself is scripts/check-style.sh's.
#
# Usage: scripts/check-tidy.sh
#
# The compile commands come from the CMake preset tidy (build-tidy/),
# where the seccomp filter's generated header, which the program
# includes, is built first (cmake --build --preset tidy); clang-tidy runs
# on every CPU (run-clang-tidy). CI runs it with Debian 12's clang-tidy 14:
# other versions have other checks. Needs clang-tidy (apt-get install
# --no-install-recommends clang-tidy) and the build dependencies.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/toolkit.sh"
usage="scripts/check-tidy.sh"
case ${1:-} in
"") ;;
-h | --help) help_text "$0" && exit 0 ;;
*) usage_error "unknown argument $1" ;;
esac
cd "$(dirname "$0")/.."
for tool in clang-tidy run-clang-tidy cmake ninja; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing (apt-get install --no-install-recommends clang-tidy; sudo ./setup.sh --deps-only)"
done

say "Compile commands in build-tidy/ (cmake --preset tidy), the generated header built"
cmake --preset tidy >/dev/null && cmake --build --preset tidy

say "clang-tidy $(clang-tidy --version | grep -o '[0-9][0-9.]*' | head -n 1) over showSettings/, stub-service/ and tests/"
# Only the count of each file's warnings, most of them in the libraries'
# headers and not shown, is left out.
status=0
run-clang-tidy -quiet -p build-tidy "^$PWD/(showSettings|stub-service|tests)/" 2>&1 |
    grep -v '^[0-9]* warnings\{0,1\} generated\.$' || status=${PIPESTATUS[0]}
((status == 0)) || fail "clang-tidy's findings are above"
say "clang-tidy: no findings"
