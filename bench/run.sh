#!/usr/bin/env bash
# Benchmark showSettings, as built for the package (dynamic) and as the
# portable executable (SHOWSETTINGS_PORTABLE, fully static), against
# bench/baseline.c, a minimal C client that does the same steps on raw
# OpenSSL, and (when npm can install it) against wscat, a general-purpose
# WebSocket client.
#
#   bench/run.sh [--profile]
#
# It builds the clients, makes a trust store like a Debian system's (the
# Mozilla roots plus a throwaway service CA, as a hashed directory and as a
# bundle file, exported as SSL_CERT_DIR and SSL_CERT_FILE), and, inside a
# private network namespace where one can be had, starts a TLS WebSocket
# service on 127.0.0.1:13579 (the project's stand-in), once as it is
# (TCP_NODELAY) and once leaving Nagle's algorithm on (--nagle), as many
# services do. Against each it measures:
#   - wall time: hyperfine rounds, the order of the clients rotating
#     from round to round; medians over all runs and the median of the
#     per-round ratios; then interleaved pairs (each build and the baseline
#     back to back, in random order) and the median of the per-pair ratios;
#   - peak RSS and minor faults: /usr/bin/time over repeated alternating
#     runs, median (minor faults count the pages populated in one call
#     too, not only the page faults taken; --profile's perf stat counts
#     those alone);
# and once, against the first:
#   - instructions: callgrind's total Ir for one run of each;
#   - the program's time to fail when nothing is listening.
# With --profile it also writes strace, ltrace, perf stat, LD_DEBUG and
# callgrind_annotate output for each client to the results directory, and
# says which of those tools it did not find.
#
# Settings (environment):
#   BENCH_BUILD_DIR  build directory, kept between runs
#                    (default: ${TMPDIR:-/tmp}/showSettings-bench-USER)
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
#                    one (e.g. an older build, to compare versions); any name
#   BENCH_PORTABLE   1 | 0 (default 1: also build and time the portable
#                    executable), or the path of a portable executable
#   BENCH_PORT_LOCK  the lock held while the host's port 13579 is used
#                    (default /tmp/showSettings-port-13579.lock, as the tests)
#
# Requires: cmake, ninja, a C compiler, OpenSSL 3 headers, openssl, hyperfine,
# jq, valgrind, GNU time; strace, ltrace and perf for --profile.
set -euo pipefail
export LC_NUMERIC=C  # a dot in $EPOCHREALTIME and in awk's numbers

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
# One build directory per user: another user's is not writable.
build=${BENCH_BUILD_DIR:-${TMPDIR:-/tmp}/showSettings-bench-$(id -un)}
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
portable_choice=${BENCH_PORTABLE:-1}
port_lock=${BENCH_PORT_LOCK:-/tmp/showSettings-port-13579.lock}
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

    portable=
    case $portable_choice in
        0) ;;
        1)
            say "building the portable showSettings in $build/portable"
            { cmake -S "$source_dir" -B "$build/portable" -G Ninja -DCMAKE_BUILD_TYPE=Release \
                -DBUILD_TESTING=OFF -DSHOWSETTINGS_PORTABLE=ON &&
                cmake --build "$build/portable" --target showSettings; } >"$build/portable-build.log" 2>&1 ||
                { cat "$build/portable-build.log" >&2; die "building the portable showSettings failed"; }
            portable=$build/portable/showSettings
            ;;
        *)
            portable=$(readlink -f "$portable_choice")
            [[ -x $portable ]] || die "BENCH_PORTABLE=$portable_choice is not an executable"
            ;;
    esac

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

    export BENCH_PROGRAM=$program BENCH_PORTABLE_BIN=$portable BENCH_BASELINE=$build/baseline BENCH_WSCAT_BIN=$wscat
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
portable=$BENCH_PORTABLE_BIN
baseline=$BENCH_BASELINE
wscat=$BENCH_WSCAT_BIN
pki=$BENCH_PKI
out=$BENCH_OUT_DIR

if [[ $BENCH_NETNS_USED != none* ]]; then
    ip link set lo up
else
    # The host's port 13579: hold the lock the tests and the demo hold
    # there (tests/main.cpp), taken the same way: a file readable by all
    # whatever the umask, opened read-only and without O_CREAT.
    if [[ ! -e $port_lock ]]; then
        (umask 022 && set -o noclobber && : >"$port_lock") 2>/dev/null || true
    fi
    exec {lock_fd}<"$port_lock" || die "cannot open the lock file $port_lock"
    if ! flock --nonblock "$lock_fd"; then
        say "waiting for $port_lock: a test or the demo holds port $port"
        flock "$lock_fd"
    fi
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
# Shared libraries an executable loads: 0 for a static one.
shared_libraries() { { ldd "$1" 2>/dev/null || true; } | grep -c '=>' || true; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-28s %12s %12s %12s %10s %9s %9s\n' "$@"; }
# The clients by role; the role names them in every result file, whatever
# the executables are called.
declare -A client_cmd=([program]=$program [portable]=$portable [baseline]=$baseline [wscat]=$pki/wscat)
builds=(program)
[[ -n $portable ]] && builds+=(portable)
clients=("${builds[@]}" baseline)

# measure MODE SERVICE_ARGS...: time the clients against the service
# started with SERVICE_ARGS; results in $out/MODE, the summary's rows in
# $out/MODE/rows.txt.
measure() {
    local mode=$1 mo=$out/$1 r f c cmd i t0 t1
    shift
    mkdir -p "$mo"
    start_service "$@"
    say "service mode $mode: $BENCH_SERVICE_NAME $*"
    check_client program "$program" || die "showSettings does not work against the service"
    if [[ -n $portable ]]; then
        check_client portable "$portable" || die "the portable showSettings does not work against the service"
    fi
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
    local n=${#clients[@]} names cmds
    for ((r = 1; r <= rounds; r++)); do
        # Rotate the order: each client goes first in turn.
        names=() cmds=()
        for ((i = 0; i < n; i++)); do
            c=${clients[(i + r - 1) % n]}
            names+=(--command-name "$c") cmds+=("${client_cmd[$c]}")
        done
        "${client_pin[@]}" hyperfine -N --style none --warmup "$warmup" --runs "$runs" \
            "${names[@]}" --export-json "$mo/round$r.json" "${cmds[@]}" >/dev/null
        if [[ -n $use_wscat ]]; then
            "${client_pin[@]}" hyperfine -N --style none --warmup 2 --runs "$wscat_runs" \
                --command-name wscat --export-json "$mo/round$r.wscat.json" "$pki/wscat" >/dev/null
        fi
        printf '   round %d/%d done\n' "$r" "$rounds" >&2
    done

    # All times (seconds) of one client over all rounds, one a line.
    times_of() { jq -r --arg n "$1" '.results[] | select(.command == $n) | .times[]' "$mo"/round*.json; }
    # Runs slower than 35 ms: a stall behind a delayed ACK shows here.
    slow_of() { times_of "$1" | awk '$1 > 0.035 { n++ } END { printf "%d/%d", n, NR }'; }
    # CPU time: median over rounds of hyperfine's mean user and system time.
    cpu_of() { jq -r --arg n "$1" '.results[] | select(.command == $n) | (.user + .system)' "$mo"/round*.json | median | ms; }
    # Per-round ratios of a build's median to the baseline's, one a line.
    round_ratios_of() {
        local f
        for f in "$mo"/round[0-9].json "$mo"/round[0-9][0-9].json; do
            [[ -e $f ]] || continue
            jq -r --arg n "$1" '[.results[] | {key: .command, value: .median}] | from_entries | .[$n] / .baseline' "$f"
        done
    }
    local -A t cpu
    for c in "${clients[@]}"; do
        t[$c]=$(times_of "$c" | median)
        cpu[$c]=$(cpu_of "$c")
    done
    local t_wscat=nan cpu_wscat=nan
    if [[ -n $use_wscat ]]; then
        t_wscat=$(jq -r '.results[].times[]' "$mo"/round*.wscat.json | median)
        cpu_wscat=$(jq -r '.results[] | (.user + .system)' "$mo"/round*.wscat.json | median | ms)
    fi

    # Interleaved pairs: each build and the baseline back to back, in random
    # order, so load from elsewhere hits them alike; the median of the
    # per-pair ratios is the steadiest figure on a busy machine.
    say "$mode: $pairs interleaved pairs"
    : >"$mo/pairs.txt"
    local -A took
    for ((i = 0; i < pairs; i++)); do
        for c in $(printf '%s\n' "${clients[@]}" | shuf); do
            cmd=${client_cmd[$c]}
            t0=$EPOCHREALTIME
            "${client_pin[@]}" "$cmd" >/dev/null 2>&1 || die "$c failed during the interleaved runs"
            t1=$EPOCHREALTIME
            took[$c]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
        done
        for c in "${clients[@]}"; do printf '%s ' "${took[$c]}"; done >>"$mo/pairs.txt"
        echo >>"$mo/pairs.txt"
    done
    # Median of the per-pair ratios of the client in column $1 to the
    # baseline, in the last column.
    pair_ratio_of() { awk -v k="$1" '{ print $k / $NF }' "$mo/pairs.txt" | median | awk '{ printf "%.2f", $1 }'; }

    # Peak RSS and minor faults: /usr/bin/time over alternating runs.
    say "$mode: peak RSS, $rss_runs alternating runs per client"
    local rss_clients=("${clients[@]}")
    [[ -n $use_wscat ]] && rss_clients+=(wscat)
    for ((i = 0; i < rss_runs; i++)); do
        for c in "${rss_clients[@]}"; do
            [[ $c == wscat ]] && ((i >= 10)) && continue
            /usr/bin/time -f '%M %R' -a -o "$mo/rss.$c" "${client_cmd[$c]}" >/dev/null 2>&1
        done
    done
    # Peak RSS (KiB) and minor page faults: column 1 or 2 of rss.NAME.
    rss_median() { awk -v k="$2" '{ print $k }' "$mo/rss.$1" | median; }
    local -A rss faults
    for c in "${rss_clients[@]}"; do
        rss[$c]=$(rss_median "$c" 1) faults[$c]=$(rss_median "$c" 2)
    done
    stop_service

    # A row of figures: showSettings, portable, baseline, wscat, and the
    # ratios of both builds to the baseline.
    figures() {
        local label=$1 format=$2 p=$3 q=$4 b=$5 w=$6
        row "$label" "$($format "$p")" "$([[ -n $portable ]] && $format "$q" || echo -)" "$($format "$b")" \
            "$([[ $w == nan || $w == - ]] && echo - || $format "$w")" "$(ratio_of "$p" "$b")" \
            "$([[ -n $portable ]] && ratio_of "$q" "$b" || echo -)"
    }
    as_ms() { ms <<<"$1"; }
    as_is() { echo "$1"; }
    # Per-round ratios: median and range.
    local rr_program rr_portable=
    rr_program=$(round_ratios_of program)
    [[ -n $portable ]] && rr_portable=$(round_ratios_of portable)
    round_median() { [[ -n $1 ]] && median <<<"$1" | awk '{ printf "%.2f", $1 }' || echo -; }
    round_range() { [[ -n $1 ]] && sort -g <<<"$1" | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.2f-%.2f", a, b }' || echo -; }
    {
        echo "service $mode: $BENCH_SERVICE_NAME $*"
        echo "  load $load_before before timing, $(cut -d ' ' -f 1-3 /proc/loadavg) after"
        figures "  wall, median (ms)" as_ms "${t[program]}" "${t[portable]:-}" "${t[baseline]}" "$t_wscat"
        row "    per-round ratio, median" "" "" "" "" "$(round_median "$rr_program")" "$(round_median "$rr_portable")"
        row "    per-round ratio, range" "" "" "" "" "$(round_range "$rr_program")" "$(round_range "$rr_portable")"
        row "    interleaved pairs, median" "" "" "" "" "$(pair_ratio_of 1)" \
            "$([[ -n $portable ]] && pair_ratio_of 2 || echo -)"
        row "    runs over 35 ms" "$(slow_of program)" "$([[ -n $portable ]] && slow_of portable || echo -)" \
            "$(slow_of baseline)" "" "" ""
        figures "  CPU user+sys (ms)" as_is "${cpu[program]}" "${cpu[portable]:-}" "${cpu[baseline]}" "$cpu_wscat"
        figures "  peak RSS, median (KiB)" as_is "${rss[program]}" "${rss[portable]:-}" "${rss[baseline]}" "${rss[wscat]:--}"
        figures "  minor faults, median" as_is "${faults[program]}" "${faults[portable]:-}" "${faults[baseline]}" "${faults[wscat]:--}"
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
    # --vgdb=no: a confined showSettings cannot remove valgrind's gdb pipes.
    valgrind --tool=callgrind --vgdb=no --callgrind-out-file="$out/callgrind.$name.out" "$@" \
        >/dev/null 2>"$out/callgrind.$name.log"
    awk '/^(summary|totals):/ { print $2; exit }' "$out/callgrind.$name.out"
}
declare -A ir
for c in "${clients[@]}"; do
    ir[$c]=$(ir_of "$c" "${client_cmd[$c]}")
done

# --- profile -----------------------------------------------------------------
if [[ $profile == 1 ]]; then
    p=$out/profile
    say "profile: strace, ltrace, perf stat, LD_DEBUG, callgrind_annotate in $p"
    mkdir -p "$p"
    for tool in strace ltrace perf callgrind_annotate; do
        command -v "$tool" >/dev/null || say "profile: $tool is not installed: its output is left out"
    done
    for c in "${clients[@]}"; do
        cmd=${client_cmd[$c]}
        if command -v strace >/dev/null; then
            strace -f -c -o "$p/strace-c.$c.txt" "$cmd" >/dev/null 2>&1 || true
            strace -f -r -T -y -s 64 -o "$p/strace-r.$c.txt" "$cmd" >/dev/null 2>&1 || true
        fi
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
        for c in "${clients[@]}"; do
            echo "-- $c: $(head -n 1 "$p/files.$c.txt" 2>/dev/null)"
            tail -n +2 "$p/files.$c.txt" 2>/dev/null | sort -rn | head -n 6
            echo "   dynamic loader startup (cycles, 5 runs): $(awk '{ printf "%s ", $(NF - 1) }' "$p/ld-startup.$c.txt")"
            [[ -s $p/perf-stat.$c.txt ]] && grep -E 'task-clock|page-faults|elapsed' "$p/perf-stat.$c.txt" | sed 's/^ */   /'
            echo "   self Ir by object:"
            head -n 5 "$p/callgrind-by-object.$c.txt" 2>/dev/null | sed 's/^/   /'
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
# Every client exits 1 here, by design: -i lets hyperfine time them anyway.
names=() cmds=()
for c in "${clients[@]}"; do names+=(--command-name "$c") cmds+=("${client_cmd[$c]}"); done
"${client_pin[@]}" hyperfine -N -i --style none --warmup 5 --runs 100 \
    "${names[@]}" --export-json "$out/refused.json" "${cmds[@]}" >/dev/null 2>"$out/refused.hyperfine.err"
declare -A t_refused
for c in "${clients[@]}"; do
    t_refused[$c]=$(jq -r --arg n "$c" '.results[] | select(.command == $n) | .times[]' "$out/refused.json" | median)
done

# --- summary -----------------------------------------------------------------
{
    echo
    echo "showSettings benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(uname -r)"
    echo "program:  $BENCH_PROGRAM_DESC; $(shared_libraries "$program") shared libraries"
    [[ -n $portable ]] && echo "portable: $portable; $(shared_libraries "$portable") shared libraries"
    echo "network:  $BENCH_NETNS_USED; pinning: $([[ ${#client_pin[@]} -gt 0 ]] && echo 'service CPU 0, clients CPU 1' || echo none)"
    echo "trust:    $BENCH_ANCHORS anchors; SSL_CERT_FILE bundle $(stat -c %s "$SSL_CERT_FILE") bytes, SSL_CERT_DIR hashed"
    echo "runs:     per service mode $rounds rounds x $runs per client, order rotating, $pairs pairs;" \
        "wscat: $([[ -n $wscat ]] && echo "$rounds x $wscat_runs" || echo "not run")"
    echo
    row "" showSettings portable baseline wscat ratio "portable"
    for mode in $modes; do
        cat "$out/$mode/rows.txt"
    done
    row "instructions (Ir)" "${ir[program]}" "${ir[portable]:--}" "${ir[baseline]}" - \
        "$(ratio_of "${ir[program]}" "${ir[baseline]}")" \
        "$([[ -n $portable ]] && ratio_of "${ir[portable]}" "${ir[baseline]}" || echo -)"
    row "refused, median (ms)" "$(ms <<<"${t_refused[program]}")" \
        "$([[ -n $portable ]] && ms <<<"${t_refused[portable]}" || echo -)" "$(ms <<<"${t_refused[baseline]}")" - \
        "$(ratio_of "${t_refused[program]}" "${t_refused[baseline]}")" \
        "$([[ -n $portable ]] && ratio_of "${t_refused[portable]}" "${t_refused[baseline]}" || echo -)"
    echo
    echo "ratio = showSettings / baseline, portable = the portable showSettings / baseline;"
    echo "service nodelay sets TCP_NODELAY, nagle leaves Nagle's algorithm on;"
    echo "minor faults (getrusage) count pages populated in one call as well as page faults"
} | tee "$out/summary.txt"
