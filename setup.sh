#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set up a Debian 12 or 13 machine to build showSettings, build it and run
# the demo.
#
# Usage: sudo ./setup.sh [--deps-only] [--arch arm64]  (as root without sudo: ./setup.sh)
#        ./setup.sh [--arch arm64]                       (as an ordinary user)
#
#   --deps-only   install the packages listed in dependencies.txt and stop
#   --arch arm64  also build for arm64 (aarch64) on this amd64 machine: add
#                 arm64 as a dpkg architecture, install what
#                 dependencies-arm64.txt lists too (the cross compiler, the
#                 arm64 libraries, qemu-user), and build the portable arm64
#                 executable (the CMake preset portable-arm64) instead of
#                 the Release and the demo
#
# As root: apt-get update; apt-get satisfy the dependencies in
# dependencies.txt (without recommended packages), refusing, before
# anything changes, any plan that would remove or downgrade a package the
# machine has (with --arch, the architecture is added to dpkg's list first,
# as apt cannot plan without it, and a refusal says so); then, as the owner of
# this tree, configure a Release in build/ (the CMake preset release),
# build the program and the stand-in service, and run
# ./demo.sh --isolated build. Whoever runs it as root (sudo, su, a root
# login), nothing in the tree becomes root's unless root owns the tree.
#
# As an ordinary user: installs nothing. With every dependency present it
# builds and runs the demo; otherwise it names what is missing and the
# command an administrator runs, and stops having changed nothing.
#
# Running it again is harmless: it installs what is missing and rebuilds
# what changed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/scripts/toolkit.sh"
usage="sudo ./setup.sh [--deps-only] [--arch arm64]"

deps_only=no
arch=
while (($#)); do
    case "$1" in
    --deps-only) deps_only=yes ;;
    --arch)
        (($# > 1)) || usage_error "--arch needs an architecture (arm64)"
        arch=$2
        shift
        ;;
    --arch=*) arch=${1#--arch=} ;;
    -h | --help)
        help_text "$0"
        exit 0
        ;;
    *) usage_error "unknown argument $1" ;;
    esac
    shift
done
case "$arch" in
"" | "$(dpkg --print-architecture)") arch= ;;
arm64) ;;
*) usage_error "--arch $arch: only arm64 can be built besides this machine's own" ;;
esac

cd "$(dirname "$0")"

# The build dependencies, listed once in dependencies.txt, one dependency a
# line in Debian's syntax ("libboost-dev (>= 1.74) | ..."): apt-get satisfy
# picks, on each release, what fulfils every line, and takes a line as
# fulfilled by any of its alternatives already installed.
mapfile -t dependencies < <(sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' \
    -e '/^$/d' dependencies.txt ${arch:+"dependencies-$arch.txt"})
satisfy=(apt-get satisfy --no-install-recommends)

# Without root: install nothing, and go on only if nothing is missing.
# apt-get's simulation needs no root and tells what a real run would do.
if [[ $EUID -ne 0 ]]; then
    say "Checking the build dependencies (not root: installing nothing)"
    admin_command="sudo ./setup.sh --deps-only${arch:+ --arch $arch}   (or, as root: su -c './setup.sh --deps-only${arch:+ --arch $arch}')"
    if [[ -n $arch ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        fail "$arch is not an architecture dpkg installs packages for here. Nothing was changed. Ask an administrator to run, in $PWD:
    $admin_command"
    fi
    if ! plan=$(LC_ALL=C "${satisfy[@]}" --simulate "${dependencies[@]}" 2>&1); then
        printf '%s\n' "$plan" >&2
        fail "the build dependencies are not all installed, and apt-get cannot tell which are missing (above). Ask an administrator to run, in $PWD:
    $admin_command"
    fi
    if grep -q '^Inst ' <<<"$plan"; then
        # Name the lines of dependencies.txt that are not met, not every
        # package that installing them would bring.
        missing=()
        for dependency in "${dependencies[@]}"; do
            if LC_ALL=C "${satisfy[@]}" --simulate "$dependency" 2>/dev/null |
                grep -q '^Inst '; then
                missing+=("$dependency")
            fi
        done
        fail "missing build dependencies: $(printf '%s, ' "${missing[@]}" | sed 's/, $//').
Nothing was changed. Ask an administrator to install them by running, in $PWD:
    $admin_command
then run ./setup.sh again."
    fi
    echo "Every build dependency is installed; this run installs nothing."
    if [[ $deps_only == yes ]]; then
        say "Done: nothing to install"
        exit 0
    fi
else
    # Packages of another architecture: dpkg must know it first, before
    # apt can plan their installation (this adds to dpkg's list and removes
    # nothing). Should the plan then be refused, that change is named.
    unchanged="nothing was changed"
    if [[ -n $arch ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        say "Adding $arch as an architecture dpkg installs packages for (dpkg --add-architecture $arch)"
        dpkg --add-architecture "$arch"
        unchanged="nothing was changed but dpkg's list of architectures, to which $arch was added (dpkg --remove-architecture $arch takes it away)"
    fi
    say "Updating the package lists (apt-get update)"
    apt-get update
    say "Installing the build dependencies: $(printf '%s, ' "${dependencies[@]}" | sed 's/, $//')"
    # Never take away what the machine has: apt's plan is simulated first, and
    # if it removes or downgrades any package, setup.sh names them and stops
    # before anything changes. --no-remove (and -y, which refuses downgrades)
    # hold apt to that in the real run too.
    if ! plan=$(LC_ALL=C "${satisfy[@]}" --simulate "${dependencies[@]}" 2>&1); then
        printf '%s\n' "$plan" >&2
        fail "apt-get cannot install the build dependencies (see above); $unchanged"
    fi
    # The plan's lines: "Inst PKG (NEW ...)", "Inst PKG [INSTALLED] (NEW ...)"
    # where PKG is replaced, "Remv PKG [INSTALLED]".
    installs=" $(awk '$1 == "Inst" { printf "%s ", $2 }' <<<"$plan")"
    only_conflicts=(--no-depends --no-pre-depends --no-recommends --no-suggests --no-enhances --no-replaces)
    taken=()
    while read -r action package installed new; do
        if [[ $action == Remv ]]; then
            # What it conflicts with (either way) among the packages to install.
            with=$({
                apt-cache depends "${only_conflicts[@]}" "$package"
                apt-cache rdepends "${only_conflicts[@]}" "$package"
            } 2>/dev/null | sed -n 's/^ *\(Conflicts: \|Breaks: \)\{0,1\}<\{0,1\}\([^ >]*\)>\{0,1\}$/\2/p' |
                while read -r other; do
                    if [[ $installs == *" $other "* ]]; then echo "$other"; fi
                done | sort -u | paste -sd ' ')
            taken+=("$package $installed: would be removed${with:+ (it conflicts with $with)}")
        elif dpkg --compare-versions "$new" lt "$installed"; then
            taken+=("$package $installed: would be downgraded to $new")
        fi
    done < <(awk '{ gsub(/[][()]/, "") }
        $1 == "Remv" { print "Remv", $2, $3 }
        $1 == "Inst" && NF > 3 && $4 ~ /^[0-9]/ { print "Inst", $2, $3, $4 }' <<<"$plan")
    if ((${#taken[@]})); then
        {
            echo "setup.sh: stopped; $unchanged."
            echo "To install the build dependencies, apt would take away packages this machine has:"
            printf '    %s\n' "${taken[@]}"
            echo "setup.sh never removes or downgrades a package. Either install yourself one of"
            echo "the alternatives dependencies.txt accepts that fits with what you have, or, if"
            echo "you no longer need the packages named above, remove them yourself"
            echo "(apt-get remove ...); then run ./setup.sh again."
        } >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive "${satisfy[@]}" -y --no-remove "${dependencies[@]}"
    if [[ $deps_only == yes ]]; then
        say "Done: build dependencies installed"
        exit 0
    fi
fi

# Build and run the demo as the owner of this tree, so that root (through
# sudo, su or a root login) leaves nothing of its own in someone's clone.
as_owner=()
owner=$(stat -c %U .)
if [[ $EUID -eq 0 && $owner != root ]]; then
    [[ $owner != UNKNOWN ]] || fail "this tree belongs to user id $(stat -c %u .), which has no name here: run ./setup.sh as its owner"
    as_owner=(runuser -u "$owner" --)
    echo "Building as $owner, the owner of $PWD."
    if [[ -d build && -n $(find build -user root -print -quit) ]]; then
        fail "build/ holds files of root's from an earlier run, which $owner cannot change: remove build/ (rm -rf build) and run ./setup.sh again"
    fi
fi

if [[ -n $arch ]]; then
    say "Configuring the portable $arch build in build-portable-$arch/ (cmake --preset portable-$arch)"
    "${as_owner[@]}" cmake --preset "portable-$arch"
    say "Building (cmake --build --preset portable-$arch)"
    "${as_owner[@]}" cmake --build --preset "portable-$arch"
    say "All set. Next, as in docs/packaging.md:"
    echo "    ctest --preset portable-$arch     # the tests, under qemu-user"
    echo "    ./build-deb.sh --arch $arch       # the $arch Debian package"
    exit 0
fi

say "Configuring a Release build in build/ (cmake --preset release)"
"${as_owner[@]}" cmake --preset release

# The program and the stand-in the demo needs; the tests are built by the
# README's second command, when they are run.
say "Building showSettings and the stand-in service (cmake --build --preset release --target showSettings showSettings-stub-service)"
"${as_owner[@]}" cmake --build --preset release --target showSettings showSettings-stub-service

say "Running the demo (./demo.sh --isolated build)"
"${as_owner[@]}" ./demo.sh --isolated build

say "All set. Next, as in the README:"
echo "    cmake --build --preset release && ctest --preset release   # build the tests and run them"
echo "    ./demo.sh build                                            # the demo again, on this machine's loopback"
echo "    ./build-deb.sh                                             # the Debian package"
