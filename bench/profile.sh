#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Profile the clients bench/run.sh times (showSettings, the portable
# executable, the baseline) against the stand-in service: for each, the
# system calls (strace), the library calls (ltrace), perf stat, the
# dynamic loader's start-up time (LD_DEBUG=statistics) and where the
# instructions go (callgrind, by function and by shared object); and a
# summary of the files each reads and how much of them.
#
#   bench/profile.sh
#
# Builds as bench/run.sh does, in the same build directory, and takes
# the same BENCH_BUILD_DIR, BENCH_NETNS, BENCH_PROGRAM and BENCH_PORTABLE;
# writes to BENCH_OUT (default: $BENCH_BUILD_DIR/profile, emptied first).
# A tool that is missing is named, and its output left out.
#
# Needs, besides bench/run.sh's packages:
#   apt-get install --no-install-recommends strace ltrace linux-perf
set -euo pipefail
results_name=profile
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
usage="bench/profile.sh"

take_arguments "$@"

if [[ ${1:-} != --inner ]]; then
    prepare_clients
    enter_bench_network "$0"
fi

inner_stage_setup
declare -A client_cmd=([program]=$program [portable]=$portable [baseline]=$baseline)
clients=(program)
[[ -n $portable ]] && clients+=(portable)
clients+=(baseline)
for tool in strace ltrace perf valgrind callgrind_annotate; do
    command -v "$tool" >/dev/null ||
        say "$tool is not installed (apt-get install $profile_packages): its output is left out"
done
has() { command -v "$1" >/dev/null; }

# shellcheck disable=SC2119 # the service takes no argument of ours here
start_service
for c in "${clients[@]}"; do
    cmd=${client_cmd[$c]}
    say "Profiling $c ($cmd)"
    if has strace; then
        strace -f -c -o "$out/strace-c.$c.txt" "$cmd" >/dev/null 2>&1 || true
        strace -f -r -T -y -s 64 -o "$out/strace-r.$c.txt" "$cmd" >/dev/null 2>&1 || true
    fi
    has ltrace && { ltrace -c -o "$out/ltrace-c.$c.txt" "$cmd" >/dev/null 2>&1 || true; }
    has perf && { perf stat -r 30 -o "$out/perf-stat.$c.txt" "$cmd" >/dev/null 2>&1 || true; }
    for ((i = 0; i < 5; i++)); do
        LD_DEBUG=statistics "$cmd" 2>&1 >/dev/null | grep 'startup time in dynamic loader' || true
    done >"$out/ld-startup.$c.txt"
    if has valgrind; then
        valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$c.out" "$cmd" >/dev/null 2>&1 || true
    fi
    if has callgrind_annotate && [[ -s $out/callgrind.$c.out ]]; then
        callgrind_annotate --inclusive=yes "$out/callgrind.$c.out" >"$out/callgrind-inclusive.$c.txt" 2>/dev/null || true
        callgrind_annotate "$out/callgrind.$c.out" >"$out/callgrind-self.$c.txt" 2>/dev/null || true
        # Self instructions by shared object.
        callgrind_annotate --threshold=100 "$out/callgrind.$c.out" 2>/dev/null |
            awk '/^ *[0-9,]+ \(/ && /\[/ { v = $1; gsub(",", "", v); o = $NF; gsub(/[][]/, "", o); s[o] += v }
                 END { for (k in s) printf "%12d %s\n", s[k], k }' | sort -rn >"$out/callgrind-by-object.$c.txt" || true
    fi
    # The system calls, and the files read with how many bytes each
    # (strace -y names the file behind each descriptor).
    [[ -s $out/strace-r.$c.txt ]] && awk '
        / (open|openat)\(/ && !/ENOENT/ { opened++ }
        match($0, / read\([0-9]+<[^>]*>/) {
            f = substr($0, RSTART + 6, RLENGTH - 6); sub(/^[0-9]+</, "", f); sub(/>$/, "", f)
            n = $0; sub(/.*\) += /, "", n); sub(/ .*/, "", n); if (n + 0 > 0) bytes[f] += n
        }
        { calls++ }
        END {
            printf "%d syscalls, %d files opened; bytes read per file:\n", calls, opened
            for (f in bytes) printf "%10d %s\n", bytes[f], f
        }' "$out/strace-r.$c.txt" >"$out/files.$c.txt"
done
stop_stub_service || fail "the stand-in service ended with status $?"

for c in "${clients[@]}"; do
    echo "-- $c: $(head -n 1 "$out/files.$c.txt" 2>/dev/null)"
    tail -n +2 "$out/files.$c.txt" 2>/dev/null | sort -rn | head -n 6
    echo "   dynamic loader start-up (cycles, 5 runs): $(awk '{ printf "%s ", $(NF - 1) }' "$out/ld-startup.$c.txt")"
    [[ -s $out/perf-stat.$c.txt ]] && grep -E 'task-clock|page-faults|elapsed' "$out/perf-stat.$c.txt" | sed 's/^ */   /'
    echo "   self instructions by object:"
    head -n 5 "$out/callgrind-by-object.$c.txt" 2>/dev/null | sed 's/^/   /'
done | tee "$out/summary.txt"
say "Profile in $out"
