#!/usr/bin/env bash
# What each hardening flag of the portable executable costs: builds
# showSettings fully static in several ways from the same source and times
# them against each other, the stand-in service in a private network
# namespace (root, or where unprivileged user namespaces are allowed).
# Besides wall time, which a busy machine makes noisy, it counts what load
# does not change: instructions (callgrind) and page faults.
#
#   bench/hardening.sh [BUILD_DIR]
#
# BUILD_DIR (default ${TMPDIR:-/tmp}/showSettings-hardening-USER) is kept:
# a portable configuration (for the stand-in service) and the variants.
# Needs hyperfine, jq, valgrind, perf and this system's libssl.a and
# libcrypto.a. Settings: HARDENING_ROUNDS (default 5), HARDENING_RUNS
# (default 30).
set -euo pipefail
export LC_NUMERIC=C

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
build=${1:-${TMPDIR:-/tmp}/showSettings-hardening-$(id -un)}
rounds=${HARDENING_ROUNDS:-5}
runs=${HARDENING_RUNS:-30}
say() { printf '== %s\n' "$*" >&2; }
die() { printf 'hardening.sh: %s\n' "$*" >&2; exit 1; }

# The variants, each built from the same source: not position-independent;
# a static PIE; with each hardening flag added in turn, up to the portable
# build (+start: the pre-faulted start); and two for comparison.
variants=(static static-pie +relro +relro+ssp +relro+ssp+fortify +relro+ssp+fortify+relr
    +relro+ssp+fortify+relr+start static-pie+relr static+start)

if [[ ${1:-} != --inner ]]; then
    mkdir -p "$build"
    say "configuring a portable build in $build/cmake"
    cmake -S "$source_dir" -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DSHOWSETTINGS_PORTABLE=ON >"$build/configure.log" || die "configure failed"
    cmake --build "$build/cmake" --target showSettings-stub-service >"$build/build.log" 2>&1 || die "build failed"
    common=(-DBOOST_ASIO_NO_DEPRECATED '-DSHOWSETTINGS_MODULE="org.example.accessory"' -DSHOWSETTINGS_PORTABLE=1
        -DNDEBUG -std=gnu++20 -Os -ffunction-sections -fdata-sections -fno-stack-protector -U_FORTIFY_SOURCE)
    # Objects: not position-independent; PIE; PIE with stack protector;
    # PIE with stack protector and fortified calls.
    declare -A objects=(
        [nopie]="-fno-pie"
        [pie]="-fPIE"
        [pie-ssp]="-fPIE -fstack-protector-strong"
        [pie-ssp-fortify]="-fPIE -fstack-protector-strong -D_FORTIFY_SOURCE=2")
    # Two compilers at a time, no more.
    local_jobs=0
    for o in "${!objects[@]}"; do
        [[ $build/$o.o -nt $source_dir/showSettings/showSettings.cpp ]] && continue
        # shellcheck disable=SC2086
        c++ "${common[@]}" ${objects[$o]} -c "$source_dir/showSettings/showSettings.cpp" -o "$build/$o.o" &
        if ((++local_jobs % 2 == 0)); then wait; fi
    done
    wait
    # The pre-faulted start (showSettings/portable_start.cpp).
    c++ "${common[@]}" -fPIE -c "$source_dir/showSettings/portable_start.cpp" -o "$build/start.o"
    start=("$build/start.o" "-Wl,-e,showsettings_start")
    libs=(/usr/lib/x86_64-linux-gnu/libssl.a /usr/lib/x86_64-linux-gnu/libcrypto.a)
    link() { c++ -Wl,--gc-sections "$@" "${libs[@]}" 2>/dev/null; }
    link -static -no-pie "$build/nopie.o" -o "$build/static"
    link -static-pie "$build/pie.o" -o "$build/static-pie"
    link -static-pie -Wl,-z,relro,-z,now "$build/pie.o" -o "$build/+relro"
    link -static-pie -Wl,-z,relro,-z,now "$build/pie-ssp.o" -o "$build/+relro+ssp"
    link -static-pie -Wl,-z,relro,-z,now "$build/pie-ssp-fortify.o" -o "$build/+relro+ssp+fortify"
    link -static-pie -Wl,-z,relro,-z,now,-z,pack-relative-relocs "$build/pie-ssp-fortify.o" -o "$build/+relro+ssp+fortify+relr"
    link -static-pie -Wl,-z,pack-relative-relocs "$build/pie.o" -o "$build/static-pie+relr"
    link -static-pie -Wl,-z,relro,-z,now,-z,pack-relative-relocs "$build/pie-ssp-fortify.o" "${start[@]}" \
        -o "$build/+relro+ssp+fortify+relr+start"
    link -static -no-pie "$build/nopie.o" "${start[@]}" -o "$build/static+start"
    for v in "${variants[@]}"; do
        printf '%-30s %9d bytes, %s\n' "$v" "$(stat -c %s "$build/$v")" "$(file -b "$build/$v" | cut -d, -f1,4)"
    done >"$build/variants.txt"
    cat "$build/variants.txt" >&2
    if [[ $(id -u) == 0 ]]; then ns=(unshare --net); else ns=(unshare --net --map-root-user); fi
    exec "${ns[@]}" -- "$0" --inner "$build"
fi

build=$2
ip link set lo up
pki=$(mktemp -d)
trap 'kill "$service" 2>/dev/null || true; rm -rf "$pki"' EXIT
(
    cd "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt \
        -subj "/CN=hardening CA" -days 2 2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
        -out server.csr -subj /CN=127.0.0.1 2>/dev/null
    echo subjectAltName=IP:127.0.0.1 >ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext \
        -out server.crt 2>/dev/null
)
"$build/cmake/showSettings-stub-service" --cert "$pki/server.crt" --key "$pki/server.key" >/dev/null 2>&1 &
service=$!
sleep 0.5
export SSL_CERT_FILE=$pki/ca.crt SSL_CERT_DIR=$pki
for v in "${variants[@]}"; do "$build/$v" 2>/dev/null || die "$v does not work"; done
n=${#variants[@]}
for ((r = 0; r < rounds; r++)); do
    names=() cmds=()
    for ((i = 0; i < n; i++)); do
        v=${variants[(i + r) % n]}
        names+=(--command-name "$v") cmds+=("$build/$v")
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
    valgrind --tool=callgrind --callgrind-out-file="$build/callgrind.$v" "$build/$v" >/dev/null 2>&1
    ir[$v]=$(awk '/^(summary|totals):/ { print $2; exit }' "$build/callgrind.$v")
    perf stat -x, -o "$build/faults.$v" -e page-faults:u -r 20 -- "$build/$v" 2>/dev/null
    faults[$v]=$(awk -F, '/page-faults/ { print $1 }' "$build/faults.$v")
done
base=$(jq -r '.results[] | select(.command == "static") | .times[]' "$build"/round*.json | median)
printf '%-30s %10s %9s %12s %9s %8s %9s\n' variant "median ms" "/ static" instructions "/ static" faults "/ static"
for v in "${variants[@]}"; do
    t=$(jq -r --arg n "$v" '.results[] | select(.command == $n) | .times[]' "$build"/round*.json | median)
    awk -v v="$v" -v t="$t" -v b="$base" -v i="${ir[$v]}" -v ib="${ir[static]}" -v f="${faults[$v]}" \
        -v fb="${faults[static]}" 'BEGIN {
            printf "%-30s %10.2f %9.2f %12d %9.3f %8d %9.2f\n", v, t * 1000, t / b, i, i / ib, f, f / fb }'
done
