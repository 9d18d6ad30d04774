#!/usr/bin/env bash
# Benchmark showSettings against bench/baseline.c, a minimal C client that
# does the same steps on raw OpenSSL, and (when npm can install it) against
# wscat, a general-purpose WebSocket client.
#
#   bench/run.sh [--profile]
#
# It builds both clients, makes a trust store like a Debian system's (the
# Mozilla roots plus a throwaway service CA, as a hashed directory and as a
# bundle file, exported as SSL_CERT_DIR and SSL_CERT_FILE), and, inside a
# private network namespace where one can be had, starts a TLS WebSocket
# service on 127.0.0.1:13579 (the project's stand-in), once as it is
# (TCP_NODELAY) and once leaving Nagle's algorithm on (--nagle), as many
# services do. Against each it measures:
#   - wall time: hyperfine rounds, the order of the clients alternating
#     from round to round; medians over all runs and the median of the
#     per-round ratios; then interleaved pairs (program and baseline back
#     to back, random order) and the median of the per-pair ratios;
#   - peak RSS and page faults: /usr/bin/time over repeated alternating
#     runs, median (on a VM a page fault can cost tens of microseconds);
# and once, against the first:
#   - instructions: callgrind's total Ir for one run of each;
#   - the program's time to fail when nothing is listening.
# With --profile it also writes strace, ltrace, perf stat, LD_DEBUG and
# callgrind_annotate output for both clients to the results directory.
#
# Settings (environment):
#   BENCH_BUILD_DIR  build directory, kept between runs
#                    (default: ${TMPDIR:-/tmp}/showSettings-bench)
#   BENCH_OUT        results directory, new or empty
#                    (default: $BENCH_BUILD_DIR/results, emptied first)
#   BENCH_ROUNDS     hyperfine rounds (default 5)
#   BENCH_RUNS       timed runs per client per round (default 40)
#   BENCH_WARMUP     warm-up runs per client per round (default 10)
#   BENCH_PAIRS      interleaved program/baseline pairs (default 100)
#   BENCH_RSS_RUNS   runs per client for peak RSS (default 30)
#   BENCH_WSCAT      auto | 0 (default auto: try npm install wscat)
#   BENCH_WSCAT_RUNS timed wscat runs per round (default 10)
#   BENCH_NETNS      auto | 0 (default auto: private network namespace)
#   BENCH_MODES      service modes to time against (default "nodelay nagle":
#                    the stand-in with TCP_NODELAY, then with --nagle)
#   BENCH_PIN        1: service on the first CPU, clients on the second
#                    (default 0)
#   BENCH_PROGRAM    time this showSettings executable instead of building
#                    one (e.g. an older build, to compare versions)
#
# Requires: cmake, ninja, a C compiler, OpenSSL 3 headers, openssl, hyperfine,
# jq, valgrind, GNU time; strace, ltrace and perf for --profile.
set -euo pipefail
export LC_NUMERIC=C  # a dot in $EPOCHREALTIME and in awk's numbers

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
build=${BENCH_BUILD_DIR:-${TMPDIR:-/tmp}/showSettings-bench}
out=${BENCH_OUT:-$build/results}
rounds=${BENCH_ROUNDS:-5}
runs=${BENCH_RUNS:-40}
warmup=${BENCH_WARMUP:-10}
rss_runs=${BENCH_RSS_RUNS:-30}
pairs=${BENCH_PAIRS:-100}
wscat_choice=${BENCH_WSCAT:-auto}
wscat_runs=${BENCH_WSCAT_RUNS:-10}
netns_choice=${BENCH_NETNS:-auto}
modes=${BENCH_MODES:-nodelay nagle}
pin=${BENCH_PIN:-0}
port=13579
payload='{"module":"org.example.accessory","method":"showSettings"}'
success_line='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Команда отправлена$'

profile=0
stage=outer
for arg in "$@"; do
    case $arg in
        --profile) profile=1 ;;
        --inner) stage=inner ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown argument: $arg" >&2; exit 2 ;;
    esac
done

say() { printf '== %s\n' "$*" >&2; }
die() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }

# Median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# ---------------------------------------------------------------------------
# Outer stage: everything that may need the host's network or is slow to redo.
if [[ $stage == outer ]]; then
    for tool in cmake ninja cc openssl hyperfine jq valgrind /usr/bin/time; do
        command -v "$tool" >/dev/null || die "$tool is needed"
    done
    if [[ -n ${BENCH_OUT:-} ]]; then
        [[ ! -e $out || -z $(ls -A "$out") ]] || die "BENCH_OUT=$out is not empty"
    else
        rm -rf "$out"
    fi
    mkdir -p "$build" "$out"

    say "building showSettings (Release) in $build/cmake"
    cmake -S "$source_dir" -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF >"$build/cmake-configure.log" ||
        { cat "$build/cmake-configure.log" >&2; die "cmake configure failed"; }
    if [[ -n ${BENCH_PROGRAM:-} ]]; then
        program=$(readlink -f "$BENCH_PROGRAM")
        [[ -x $program ]] || die "BENCH_PROGRAM=$BENCH_PROGRAM is not an executable"
        say "timing the given program $program"
    else
        cmake --build "$build/cmake" --target showSettings >"$build/cmake-build.log" 2>&1 ||
            { cat "$build/cmake-build.log" >&2; die "build failed"; }
        program=$build/cmake/showSettings
    fi
    program_desc=$program
    [[ -z ${BENCH_PROGRAM:-} ]] &&
        program_desc+=" ($(git -C "$source_dir" describe --always --dirty 2>/dev/null || echo 'no git'))"

    say "building the baseline and the stand-in service"
    cc -O2 -Wall -Wextra -Werror -o "$build/baseline" "$bench_dir/baseline.c" -lssl -lcrypto
    cmake --build "$build/cmake" --target showSettings-stub-service >>"$build/cmake-build.log" 2>&1 ||
        { cat "$build/cmake-build.log" >&2; die "building the stand-in service failed"; }
    service_cmd=$build/cmake/showSettings-stub-service
    service_name="showSettings-stub-service (the project's stand-in)"

    say "making the trust store and the service's certificate"
    pki=$(mktemp -d "${TMPDIR:-/tmp}/showSettings-bench-pki.XXXXXX")
    trap 'rm -rf "$pki"' EXIT
    mozilla=(/usr/share/ca-certificates/mozilla/*.crt)
    [[ -e ${mozilla[0]} ]] || die "no /usr/share/ca-certificates/mozilla/*.crt (package ca-certificates)"
    (
        cd "$pki"
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
        openssl req -x509 -new -key ca.key -subj "/CN=showSettings benchmark CA" -days 2 \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
            -out ca.crt 2>/dev/null
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key 2>/dev/null
        openssl req -new -key server.key -subj "/CN=127.0.0.1" -out server.csr 2>/dev/null
        printf '%s\n' subjectAltName=IP:127.0.0.1 basicConstraints=critical,CA:FALSE \
            keyUsage=critical,digitalSignature extendedKeyUsage=serverAuth >server.ext
        openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
            -extfile server.ext -out server.crt 2>/dev/null
        mkdir certs
        cp "${mozilla[@]}" certs/
        cp ca.crt certs/showSettings_benchmark_CA.crt
        openssl rehash certs
        cat certs/*.crt >ca-certificates.crt
    )
    anchors=$(grep -c 'BEGIN CERTIFICATE' "$pki/ca-certificates.crt")

    wscat=
    if [[ $wscat_choice != 0 ]] && command -v npm >/dev/null && command -v node >/dev/null; then
        if [[ ! -x $build/npm/node_modules/.bin/wscat ]]; then
            say "installing wscat from npm into $build/npm"
            npm install --no-audit --no-fund --no-save --prefix "$build/npm" wscat \
                >"$build/npm.log" 2>&1 || say "npm install wscat failed: wscat skipped"
        fi
        [[ -x $build/npm/node_modules/.bin/wscat ]] && wscat=$build/npm/node_modules/.bin/wscat
    fi

    export BENCH_PROGRAM=$program BENCH_BASELINE=$build/baseline BENCH_WSCAT_BIN=$wscat
    export BENCH_SERVICE_CMD=$service_cmd BENCH_SERVICE_NAME=$service_name BENCH_PKI=$pki
    export BENCH_ANCHORS=$anchors BENCH_OUT_DIR=$out BENCH_PROGRAM_DESC=$program_desc
    inner_args=(--inner)
    [[ $profile == 1 ]] && inner_args+=(--profile)

    netns=none
    if [[ $netns_choice != 0 ]]; then
        if [[ $(id -u) == 0 ]] && unshare --net true 2>/dev/null; then
            netns="unshare --net"
        elif unshare --net --map-root-user true 2>/dev/null; then
            netns="unshare --net --map-root-user"
        fi
    fi
    if [[ $netns != none ]]; then
        say "entering a private network namespace ($netns)"
        BENCH_NETNS_USED=$netns $netns -- "$0" "${inner_args[@]}"
    else
        say "no private network namespace: using the host's loopback"
        BENCH_NETNS_USED="none (host loopback)" "$0" "${inner_args[@]}"
    fi
    say "results in $out"
    exit 0
fi

# ---------------------------------------------------------------------------
# Inner stage: the service and the measurements.
program=$BENCH_PROGRAM
baseline=$BENCH_BASELINE
wscat=$BENCH_WSCAT_BIN
pki=$BENCH_PKI
out=$BENCH_OUT_DIR

if [[ $BENCH_NETNS_USED != none* ]]; then
    ip link set lo up
fi
port_open && die "something already listens on 127.0.0.1:$port"

export SSL_CERT_FILE=$pki/ca-certificates.crt SSL_CERT_DIR=$pki/certs
export NODE_EXTRA_CA_CERTS=$pki/ca.crt

service_pin=() client_pin=()
if [[ $pin == 1 ]] && (($(nproc) >= 2)); then
    service_pin=(taskset -c 0) client_pin=(taskset -c 1)
fi

service_pid=
hold_fd=
stop_service() {
    if [[ -n $service_pid ]]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
        service_pid=
    fi
}
cleanup() {
    stop_service
    [[ -n $hold_fd ]] && exec {hold_fd}>&- || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_service [ARGS...]: start the stand-in with extra arguments and wait
# until it listens.
start_service() {
    "${service_pin[@]}" "$BENCH_SERVICE_CMD" --cert "$pki/server.crt" --key "$pki/server.key" "$@" \
        >>"$out/service.out" 2>>"$out/service.err" &
    service_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        port_open && return 0
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$out/service.err" >&2
    die "the service did not start listening on 127.0.0.1:$port"
}

# wscat reads standard input and quits as soon as it ends, before it has
# even connected; hand it a FIFO that this script keeps open.
if [[ -n $wscat ]]; then
    mkfifo "$pki/stdin"
    exec {hold_fd}<>"$pki/stdin"
    cat >"$pki/wscat" <<EOF
#!/bin/sh
exec node '$wscat' -c wss://127.0.0.1:$port -w 0 -x '$payload' <'$pki/stdin'
EOF
    chmod +x "$pki/wscat"
fi

# One run of a client: exit 0, the success line, the message delivered.
# Says what is wrong and returns 1 otherwise.
check_client() {
    local name=$1 before after status=0
    shift
    before=$(wc -l <"$out/service.out")
    "$@" 2>"$out/check.$name.err" >/dev/null || status=$?
    sleep 0.1
    after=$(wc -l <"$out/service.out")
    if ((status != 0)); then
        say "$name exited with $status: $(cat "$out/check.$name.err")"
        return 1
    fi
    if [[ $name != wscat ]] && ! grep -Eq "$success_line" "$out/check.$name.err"; then
        say "$name did not log the success line: $(cat "$out/check.$name.err")"
        return 1
    fi
    if ((after <= before)); then
        say "the service got no message from $name"
        return 1
    fi
}

ms() { awk '{ printf "%.2f", $1 * 1000 }'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-26s %12s %12s %12s %10s\n' "$@"; }
declare -A client_cmd=([program]=$program [baseline]=$baseline [wscat]=$pki/wscat)

# measure MODE SERVICE_ARGS...: time the clients against the service
# started with SERVICE_ARGS; results in $out/MODE, the summary's rows in
# $out/MODE/rows.txt.
measure() {
    local mode=$1 mo=$out/$1 r order f c cmd first i t0 t1
    shift
    mkdir -p "$mo"
    start_service "$@"
    say "service mode $mode: $BENCH_SERVICE_NAME $*"
    check_client program "$program" || die "showSettings does not work against the service"
    check_client baseline "$baseline" || die "the baseline does not work against the service"
    local use_wscat=$wscat
    if [[ -n $use_wscat ]] && ! check_client wscat "$pki/wscat"; then
        say "wscat skipped"
        use_wscat=
    fi
    grep -qF "$payload" "$out/service.out" || say "note: the service's output does not show the payload verbatim"

    # Wall time: hyperfine rounds, the order alternating.
    local load_before
    load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
    say "$mode: $rounds rounds of $runs runs (+$warmup warm-up) per client"
    for ((r = 1; r <= rounds; r++)); do
        if ((r % 2)); then order=("$program" "$baseline"); else order=("$baseline" "$program"); fi
        "${client_pin[@]}" hyperfine -N --style none --warmup "$warmup" --runs "$runs" \
            --command-name "$(basename "${order[0]}")" --command-name "$(basename "${order[1]}")" \
            --export-json "$mo/round$r.json" "${order[@]}" >/dev/null
        if [[ -n $use_wscat ]]; then
            "${client_pin[@]}" hyperfine -N --style none --warmup 2 --runs "$wscat_runs" \
                --command-name wscat --export-json "$mo/round$r.wscat.json" "$pki/wscat" >/dev/null
        fi
        printf '   round %d/%d done\n' "$r" "$rounds" >&2
    done

    # All times (seconds) of one command over all rounds, one a line.
    times_of() { jq -r --arg n "$1" '.results[] | select(.command == $n) | .times[]' "$mo"/round*.json; }
    local t_program t_baseline round_ratios ratio_rounds ratio_min ratio_max
    t_program=$(times_of showSettings | median)
    t_baseline=$(times_of baseline | median)
    # Per-round ratio of the medians, then their median, min and max.
    round_ratios=$(for f in "$mo"/round[0-9].json "$mo"/round[0-9][0-9].json; do
        [[ -e $f ]] || continue
        jq -r '[.results[] | {key: .command, value: .median}] | from_entries | .showSettings / .baseline' "$f"
    done)
    ratio_rounds=$(median <<<"$round_ratios" | awk '{ printf "%.2f", $1 }')
    ratio_min=$(sort -g <<<"$round_ratios" | head -n 1 | awk '{ printf "%.2f", $1 }')
    ratio_max=$(sort -g <<<"$round_ratios" | tail -n 1 | awk '{ printf "%.2f", $1 }')
    # Runs slower than 35 ms: a stall behind a delayed ACK shows here.
    slow_of() { times_of "$1" | awk '$1 > 0.035 { n++ } END { printf "%d/%d", n, NR }'; }
    # CPU time: median over rounds of hyperfine's mean user and system time.
    cpu_of() { jq -r --arg n "$1" '.results[] | select(.command == $n) | (.user + .system)' "$mo"/round*.json | median | ms; }
    local cpu_program cpu_baseline t_wscat=nan cpu_wscat=nan
    cpu_program=$(cpu_of showSettings)
    cpu_baseline=$(cpu_of baseline)
    if [[ -n $use_wscat ]]; then
        t_wscat=$(jq -r '.results[].times[]' "$mo"/round*.wscat.json | median)
        cpu_wscat=$(jq -r '.results[] | (.user + .system)' "$mo"/round*.wscat.json | median | ms)
    fi

    # Interleaved pairs: each pair runs both clients back to back, in random
    # order, so load from elsewhere hits both alike; the median of the
    # per-pair ratios is the steadiest figure on a busy machine.
    say "$mode: $pairs interleaved pairs"
    : >"$mo/pairs.txt"
    for ((i = 0; i < pairs; i++)); do
        if ((RANDOM % 2)); then first=program; else first=baseline; fi
        for c in $first $([[ $first == program ]] && echo baseline || echo program); do
            cmd=${client_cmd[$c]}
            t0=$EPOCHREALTIME
            "${client_pin[@]}" "$cmd" >/dev/null 2>&1 || die "$c failed during the interleaved runs"
            t1=$EPOCHREALTIME
            printf -v "pair_$c" '%s' "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')"
        done
        echo "$pair_program $pair_baseline" >>"$mo/pairs.txt"
    done
    local pair_ratio
    pair_ratio=$(awk '{ print $1 / $2 }' "$mo/pairs.txt" | median | awk '{ printf "%.2f", $1 }')

    # Peak RSS and page faults: /usr/bin/time over alternating runs.
    say "$mode: peak RSS, $rss_runs alternating runs per client"
    local rss_clients=(program baseline)
    [[ -n $use_wscat ]] && rss_clients+=(wscat)
    for ((i = 0; i < rss_runs; i++)); do
        for c in "${rss_clients[@]}"; do
            [[ $c == wscat ]] && ((i >= 10)) && continue
            /usr/bin/time -f '%M %R' -a -o "$mo/rss.$c" "${client_cmd[$c]}" >/dev/null 2>&1
        done
    done
    # Peak RSS (KiB) and minor page faults: column 1 or 2 of rss.NAME.
    rss_median() { awk -v k="$2" '{ print $k }' "$mo/rss.$1" | median; }
    local rss_program rss_baseline faults_program faults_baseline rss_wscat=- faults_wscat=-
    rss_program=$(rss_median program 1) faults_program=$(rss_median program 2)
    rss_baseline=$(rss_median baseline 1) faults_baseline=$(rss_median baseline 2)
    [[ -n $use_wscat ]] && rss_wscat=$(rss_median wscat 1) faults_wscat=$(rss_median wscat 2)
    stop_service

    {
        echo "service $mode: $BENCH_SERVICE_NAME $*"
        echo "  load $load_before before timing, $(cut -d ' ' -f 1-3 /proc/loadavg) after"
        row "  wall, median (ms)" "$(ms <<<"$t_program")" "$(ms <<<"$t_baseline")" \
            "$([[ $t_wscat == nan ]] && echo - || ms <<<"$t_wscat")" "$(ratio_of "$t_program" "$t_baseline")"
        row "    per-round ratio, median" "" "" "" "$ratio_rounds"
        row "    per-round ratio, range" "" "" "" "$ratio_min-$ratio_max"
        row "    interleaved pairs, median" "" "" "" "$pair_ratio"
        row "    runs over 35 ms" "$(slow_of showSettings)" "$(slow_of baseline)" "" ""
        row "  CPU user+sys (ms)" "$cpu_program" "$cpu_baseline" \
            "$([[ $cpu_wscat == nan ]] && echo - || echo "$cpu_wscat")" "$(ratio_of "$cpu_program" "$cpu_baseline")"
        row "  peak RSS, median (KiB)" "$rss_program" "$rss_baseline" "$rss_wscat" "$(ratio_of "$rss_program" "$rss_baseline")"
        row "  page faults, median" "$faults_program" "$faults_baseline" "$faults_wscat" \
            "$(ratio_of "$faults_program" "$faults_baseline")"
    } >"$mo/rows.txt"
}

: >"$out/service.out"
: >"$out/service.err"
for mode in $modes; do
    case $mode in
        nodelay) measure nodelay ;;
        nagle) measure nagle --nagle ;;
        *) die "unknown service mode $mode (BENCH_MODES: nodelay, nagle)" ;;
    esac
done

# --- instructions ------------------------------------------------------------
start_service
say "callgrind: one run per client"
ir_of() {
    local name=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$name.out" "$@" \
        >/dev/null 2>"$out/callgrind.$name.log"
    awk '/^(summary|totals):/ { print $2; exit }' "$out/callgrind.$name.out"
}
ir_program=$(ir_of program "$program")
ir_baseline=$(ir_of baseline "$baseline")

# --- profile -----------------------------------------------------------------
if [[ $profile == 1 ]]; then
    p=$out/profile
    say "profile: strace, ltrace, perf stat, LD_DEBUG, callgrind_annotate in $p"
    mkdir -p "$p"
    for c in program baseline; do
        cmd=${client_cmd[$c]}
        strace -f -c -o "$p/strace-c.$c.txt" "$cmd" >/dev/null 2>&1 || true
        strace -f -r -T -y -s 64 -o "$p/strace-r.$c.txt" "$cmd" >/dev/null 2>&1 || true
        if command -v ltrace >/dev/null; then
            ltrace -c -o "$p/ltrace-c.$c.txt" "$cmd" >/dev/null 2>&1 || true
        fi
        if command -v perf >/dev/null; then
            perf stat -r 30 -o "$p/perf-stat.$c.txt" "$cmd" >/dev/null 2>&1 || true
        fi
        for ((i = 0; i < 5; i++)); do
            LD_DEBUG=statistics "$cmd" 2>&1 >/dev/null | grep 'startup time in dynamic loader' || true
        done >"$p/ld-startup.$c.txt"
        LD_DEBUG=statistics "$cmd" 2>"$p/ld-debug-statistics.$c.txt" >/dev/null || true
        if command -v callgrind_annotate >/dev/null; then
            callgrind_annotate --inclusive=yes "$out/callgrind.$c.out" >"$p/callgrind-inclusive.$c.txt" 2>/dev/null || true
            callgrind_annotate "$out/callgrind.$c.out" >"$p/callgrind-self.$c.txt" 2>/dev/null || true
            # Self Ir by shared object: where the instructions are spent.
            callgrind_annotate --threshold=100 "$out/callgrind.$c.out" 2>/dev/null |
                awk '/^ *[0-9,]+ \(/ && /\[/ { v = $1; gsub(",", "", v); o = $NF; gsub(/[][]/, "", o); s[o] += v }
                     END { for (k in s) printf "%12d %s\n", s[k], k }' | sort -rn >"$p/callgrind-by-object.$c.txt" || true
        fi
        # Syscalls, and the files read with how many bytes each (strace -y
        # names the file behind each descriptor).
        awk '
            / (open|openat)\(/ && !/ENOENT/ { opened++ }
            match($0, / read\([0-9]+<[^>]*>/) {
                f = substr($0, RSTART + 6, RLENGTH - 6); sub(/^[0-9]+</, "", f); sub(/>$/, "", f)
                n = $0; sub(/.*\) += /, "", n); sub(/ .*/, "", n); if (n + 0 > 0) bytes[f] += n
            }
            { calls++ }
            END {
                printf "%d syscalls, %d files opened; bytes read per file:\n", calls, opened
                for (f in bytes) printf "%10d %s\n", bytes[f], f
            }' "$p/strace-r.$c.txt" >"$p/files.$c.txt" 2>/dev/null || true
    done
    {
        echo "profile ($p):"
        for c in program baseline; do
            echo "-- $c: $(head -n 1 "$p/files.$c.txt")"
            tail -n +2 "$p/files.$c.txt" | sort -rn | head -n 6
            echo "   dynamic loader startup (cycles, 5 runs): $(awk '{ printf "%s ", $(NF - 1) }' "$p/ld-startup.$c.txt")"
            [[ -s $p/perf-stat.$c.txt ]] && grep -E 'task-clock|page-faults|elapsed' "$p/perf-stat.$c.txt" | sed 's/^ */   /'
            echo "   self Ir by object:"
            head -n 5 "$p/callgrind-by-object.$c.txt" | sed 's/^/   /'
        done
    } | tee "$p/summary.txt" >&2
fi

# --- nothing listening -------------------------------------------------------
stop_service
port_open && die "the service is still listening"
say "timing: nothing listening on 127.0.0.1:$port"
status=0
"$program" 2>"$out/refused.err" || status=$?
((status == 1)) && grep -q 'dial error:' "$out/refused.err" ||
    say "note: with nothing listening the program exited $status: $(cat "$out/refused.err")"
"${client_pin[@]}" hyperfine -N -i --style none --warmup 5 --runs 100 \
    --command-name showSettings --command-name baseline \
    --export-json "$out/refused.json" "$program" "$baseline" >/dev/null
t_refused_program=$(jq -r '.results[] | select(.command == "showSettings") | .times[]' "$out/refused.json" | median)
t_refused_baseline=$(jq -r '.results[] | select(.command == "baseline") | .times[]' "$out/refused.json" | median)

# --- summary -----------------------------------------------------------------
{
    echo
    echo "showSettings benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(uname -r)"
    echo "program:  $BENCH_PROGRAM_DESC; $(ldd "$program" | grep -c '=>') shared libraries"
    echo "network:  $BENCH_NETNS_USED; pinning: $([[ ${#client_pin[@]} -gt 0 ]] && echo 'service CPU 0, clients CPU 1' || echo none)"
    echo "trust:    $BENCH_ANCHORS anchors; SSL_CERT_FILE bundle $(stat -c %s "$SSL_CERT_FILE") bytes, SSL_CERT_DIR hashed"
    echo "runs:     per service mode $rounds rounds x $runs per client, order alternating, $pairs pairs;" \
        "wscat: $([[ -n $wscat ]] && echo "$rounds x $wscat_runs" || echo "not run")"
    echo
    row "" showSettings baseline wscat ratio
    for mode in $modes; do
        cat "$out/$mode/rows.txt"
    done
    row "instructions (Ir)" "$ir_program" "$ir_baseline" - "$(ratio_of "$ir_program" "$ir_baseline")"
    row "refused, median (ms)" "$(ms <<<"$t_refused_program")" "$(ms <<<"$t_refused_baseline")" - \
        "$(ratio_of "$t_refused_program" "$t_refused_baseline")"
    echo
    echo "ratio = showSettings / baseline; service nodelay sets TCP_NODELAY, nagle leaves Nagle's algorithm on"
} | tee "$out/summary.txt"
