#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What each hardening feature of the portable executable costs: builds
# the portable preset several ways, each feature turned on in turn through
# CMake's cache variables (cmake/portable.cmake), and times the builds
# against each other, the stand-in service in a private network namespace
# (root, or where unprivileged user namespaces are allowed). Besides wall
# time, which a busy machine makes noisy, it counts what load does not
# change: instructions (callgrind) and page faults (perf).
#
#   bench/hardening.sh [BUILD_DIR]
#
# BUILD_DIR (default ~/.cache/showSettings-hardening, or under
# $XDG_CACHE_HOME) is kept:
# one CMake build directory per variant. Settings: HARDENING_ROUNDS
# (default 5), HARDENING_RUNS (default 30).
#
# Needs, besides the build dependencies:
#   apt-get install --no-install-recommends hyperfine jq valgrind linux-perf
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/toolkit.sh"
usage="bench/hardening.sh [BUILD_DIR]"
export LC_NUMERIC=C

rounds=${HARDENING_ROUNDS:-5}
runs=${HARDENING_RUNS:-30}

# The variants: not position-independent; a static PIE; each hardening
# feature added in turn, up to the portable build (+start: the start-up
# tuning, the pre-faulted entry point and heap); and two for comparison.
variants=(static static-pie +relro +relro+ssp +relro+ssp+fortify +relro+ssp+fortify+relr
    +relro+ssp+fortify+relr+start static-pie+relr static+start)
portable=+relro+ssp+fortify+relr+start
# cache_variables VARIANT: the -D options that build VARIANT.
cache_variables() {
    local v=$1 on
    [[ $v == static* && $v != static-pie* ]] && on=OFF || on=ON
    printf '%s\n' "-DSHOWSETTINGS_STATIC_PIE=$on"
    for feature in relro:RELRO ssp:STACK_PROTECTOR fortify:FORTIFY relr:PACKED_RELOCS start:STARTUP_TUNING; do
        [[ $v =~ (^|\+)${feature%%:*}($|\+) ]] && on=ON || on=OFF
        printf '%s\n' "-DSHOWSETTINGS_${feature#*:}=$on"
    done
}

case ${1:-} in
--inner) ;;
-h | --help) help_text "$0" && exit 0 ;;
-*) usage_error "unknown option $1" ;;
*)
    build=$(realpath -m -- "${1:-${XDG_CACHE_HOME:-$HOME/.cache}/showSettings-hardening}")
    for tool in cmake hyperfine jq valgrind perf openssl; do
        command -v "$tool" >/dev/null || fail "$tool is missing"
    done
    own_directory "$build"
    for v in "${variants[@]}"; do
        say "Building $v in $build/$v ($(cache_variables "$v" | paste -sd ' '))"
        mapfile -t options < <(cache_variables "$v")
        targets=(showSettings)
        [[ $v != "$portable" ]] || targets+=(showSettings-stub-service)
        { (cd "$(dirname "${BASH_SOURCE[0]}")/.." && cmake --preset portable -B "$build/$v" -DBUILD_TESTING=OFF "${options[@]}") &&
            cmake --build "$build/$v" --target "${targets[@]}"; } >"$build/$v.log" 2>&1 ||
            { cat "$build/$v.log" >&2; fail "building $v failed (above)"; }
    done
    for v in "${variants[@]}"; do
        printf '%-30s %9d bytes, %s\n' "$v" "$(stat -c %s "$build/$v/showSettings")" \
            "$(file -b "$build/$v/showSettings" | cut -d, -f1,4)"
    done | tee "$build/variants.txt" >&2
    export HARDENING_BUILD=$build
    enter_private_network "$0" --inner || fail "no private network namespace can be made here (unshare --net)"
    ;;
esac

build=$HARDENING_BUILD
pki=$(mktemp -d)
trap 'stop_stub_service || true; rm -rf "$pki"' EXIT
make_throwaway_pki "$pki"
start_stub_service "$build/$portable/showSettings-stub-service" "$pki" /dev/null "$pki/service.err"
export SSL_CERT_FILE=$pki/ca.crt SSL_CERT_DIR=$pki
for v in "${variants[@]}"; do "$build/$v/showSettings" 2>/dev/null || fail "$v does not work"; done
n=${#variants[@]}
for ((r = 0; r < rounds; r++)); do
    names=() cmds=()
    for ((i = 0; i < n; i++)); do
        v=${variants[(i + r) % n]}
        names+=(--command-name "$v") cmds+=("$build/$v/showSettings")
    done
    hyperfine -N --style none --warmup 5 --runs "$runs" "${names[@]}" \
        --export-json "$build/round$r.json" "${cmds[@]}" >/dev/null
    printf '   round %d/%d done\n' $((r + 1)) "$rounds" >&2
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Instructions of one run, and page faults taken (perf's page-faults event,
# mean of 20 runs). Not the minor faults of getrusage(), which count the
# pages the pre-faulted start populates in one call as well.
declare -A ir faults
for v in "${variants[@]}"; do
    valgrind --tool=callgrind --callgrind-out-file="$build/callgrind.$v" "$build/$v/showSettings" >/dev/null 2>&1
    ir[$v]=$(awk '/^(summary|totals):/ { print $2; exit }' "$build/callgrind.$v")
    perf stat -x, -o "$build/faults.$v" -e page-faults:u -r 20 -- "$build/$v/showSettings" 2>/dev/null
    faults[$v]=$(awk -F, '/page-faults/ { print $1 }' "$build/faults.$v")
done
base=$(jq -r '.results[] | select(.command == "static") | .times[]' "$build"/round*.json | median)
echo "| variant | median | / static | instructions | / static | page faults | / static |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
for v in "${variants[@]}"; do
    t=$(jq -r --arg n "$v" '.results[] | select(.command == $n) | .times[]' "$build"/round*.json | median)
    awk -v v="$v" -v t="$t" -v b="$base" -v i="${ir[$v]}" -v ib="${ir[static]}" -v f="${faults[$v]}" \
        -v fb="${faults[static]}" 'BEGIN {
            printf "| %s | %.2f ms | %.2f | %.2f M | %.3f | %d | %.2f |\n", v, t * 1000, t / b, i / 1e6, i / ib, f, f / fb }'
done | tee "$build/summary.md"
