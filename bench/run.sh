#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark showSettings, as built for the package (dynamic) and as the
# portable executable (fully static), against bench/baseline.c, a minimal
# C client that does the same steps on raw OpenSSL, and (where npm can
# install it) against wscat, a general-purpose WebSocket client.
#
#   bench/run.sh
#
# It builds the clients through the CMake presets, makes a trust store
# like a Debian system's (the Mozilla roots plus a throwaway service CA,
# as a hashed directory and as a bundle), and, inside a private network
# namespace where one can be had (else on the host's loopback, under the
# port lock the tests hold), starts the stand-in service on
# 127.0.0.1:13579, once with TCP_NODELAY ("nodelay") and once leaving
# Nagle's algorithm on ("nagle"), as many services do; and, where the
# namespace is private, once more with TCP_NODELAY, the clients trusting
# the system's own store as Debian lays it out, with no SSL_CERT_FILE or
# SSL_CERT_DIR ("system"). Against each:
#   - wall time: hyperfine rounds, the order of the clients rotating from
#     round to round; the median of all runs, the median and range of the
#     per-round ratios; interleaved pairs (each build and the baseline
#     back to back, in random order) and the median of their ratios;
#   - CPU time, peak RSS and minor faults (GNU time, alternating runs);
# and once: callgrind's instruction count for one run of each client, and
# the time to fail when nothing listens.
#
# Results, in the results directory: summary.md, a Markdown table for
# bench/README.md (also printed); runtimes.svg, the distribution of each
# client's run time against each service mode; hyperfine's JSON and
# Markdown exports of each round. bench/profile.sh profiles the clients.
#
# Settings (environment):
#   BENCH_BUILD_DIR  build directory, kept between runs
#                    (default: ~/.cache/showSettings-bench, or under
#                    $XDG_CACHE_HOME)
#   BENCH_OUT        results directory, new or empty
#                    (default: $BENCH_BUILD_DIR/results, emptied first)
#   BENCH_ROUNDS     hyperfine rounds (default 5)
#   BENCH_RUNS       timed runs per client per round (default 40); a
#                    quarter as many warm-up runs, and as many runs for
#                    peak RSS
#   BENCH_PAIRS      interleaved program/baseline pairs (default 100)
#   BENCH_MODES      service modes (default "nodelay nagle system")
#   BENCH_WSCAT      auto | 0 (default auto: try npm install wscat)
#   BENCH_NETNS      auto | 0 (default auto: a private network namespace)
#   BENCH_PROGRAM    time this showSettings executable instead of building
#                    one (an older build, say); the other clients send the
#                    module it names
#   BENCH_PORTABLE   1 | 0 (default 1: also build and time the portable
#                    executable), or the path of a portable executable
#
# Needs, besides the build dependencies:
#   apt-get install --no-install-recommends hyperfine jq valgrind time gnuplot-nox
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
usage="bench/run.sh"

rounds=${BENCH_ROUNDS:-5}
runs=${BENCH_RUNS:-40}
warmup=$(((runs + 3) / 4))
pairs=${BENCH_PAIRS:-100}
modes=${BENCH_MODES:-nodelay nagle system}
wscat_choice=${BENCH_WSCAT:-auto}

take_arguments "$@"

# ---------------------------------------------------------------------------
# On the host: build, make the trust store, install wscat.
if [[ ${1:-} != --inner ]]; then
    prepare_clients
    wscat=
    if [[ $wscat_choice != 0 ]] && command -v npm >/dev/null && command -v node >/dev/null; then
        if [[ ! -x $build/npm/node_modules/.bin/wscat ]]; then
            say "Installing wscat from npm into $build/npm"
            npm install --no-audit --no-fund --no-save --prefix "$build/npm" wscat \
                >"$build/npm.log" 2>&1 || say "npm install wscat failed: wscat skipped"
        fi
        [[ -x $build/npm/node_modules/.bin/wscat ]] && wscat=$build/npm/node_modules/.bin/wscat
    fi
    export BENCH_WSCAT_BIN=$wscat
    enter_bench_network "$0"
fi

# ---------------------------------------------------------------------------
# The service and the measurements, in the namespace or under the lock.
inner_stage_setup
wscat=$BENCH_WSCAT_BIN
success_line='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Команда отправлена$'

# wscat reads standard input and quits as soon as it ends, before it has
# even connected: hand it a FIFO that this script keeps open.
if [[ -n $wscat ]]; then
    mkfifo "$pki/stdin"
    # shellcheck disable=SC2034 # held open, never read
    exec {hold_fd}<>"$pki/stdin"
    printf '#!/bin/sh\nexec node %q -c wss://127.0.0.1:%s -w 0 -x %q <%q\n' \
        "$wscat" "$port" "$payload" "$pki/stdin" >"$pki/wscat"
    chmod +x "$pki/wscat"
fi

# The clients by role; the role names them in every result file.
declare -A client_cmd=([program]=$program [portable]=$portable [baseline]=$baseline [wscat]=$pki/wscat)
builds=(program)
[[ -n $portable ]] && builds+=(portable)
clients=("${builds[@]}" baseline)

# check_client NAME: one run of the client exits 0, logs the success line
# (wscat logs none) and delivers the message.
check_client() {
    local name=$1 before status=0
    before=$(grep -cF "$payload" "$out/service.out" || true)
    "${client_cmd[$name]}" 2>"$out/check.$name.err" >/dev/null || status=$?
    sleep 0.1 # the service prints the message once the client has gone
    ((status == 0)) || { say "$name exited with $status: $(cat "$out/check.$name.err")" && return 1; }
    if [[ $name != wscat ]] && ! grep -Eq "$success_line" "$out/check.$name.err"; then
        say "$name did not log the success line: $(cat "$out/check.$name.err")" && return 1
    fi
    (($(grep -cF "$payload" "$out/service.out") > before)) ||
        { say "the service did not get $payload from $name" && return 1; }
}

# measure MODE [SERVICE_ARG...]: time the clients against the service
# started with SERVICE_ARG...; results in $out/MODE.
measure() {
    local mode=$1 mo=$out/$1 r i c t0 t1 names cmds n=${#clients[@]}
    shift
    mkdir -p "$mo"
    start_service "$@"
    say "Service mode $mode: showSettings-stub-service $*"
    for c in "${clients[@]}"; do check_client "$c" || fail "$c does not work against the service"; done
    local timed=("${clients[@]}")
    if [[ -n $wscat ]]; then
        if check_client wscat; then timed+=(wscat); else say "wscat skipped"; fi
    fi
    cut -d ' ' -f 1-3 /proc/loadavg >"$mo/load-before"

    say "$mode: $rounds rounds of $runs runs (+$warmup warm-up) per client"
    for ((r = 1; r <= rounds; r++)); do
        # Each client goes first in turn.
        names=() cmds=()
        for ((i = 0; i < n; i++)); do
            c=${clients[(i + r - 1) % n]}
            names+=(--command-name "$c") cmds+=("${client_cmd[$c]}")
        done
        hyperfine -N --style none --warmup "$warmup" --runs "$runs" "${names[@]}" \
            --export-json "$mo/round$r.json" --export-markdown "$mo/round$r.md" "${cmds[@]}" >/dev/null
        if [[ " ${timed[*]} " == *" wscat "* ]]; then
            hyperfine -N --style none --warmup 2 --runs "$(((runs + 3) / 4))" --command-name wscat \
                --export-json "$mo/round$r.wscat.json" "$pki/wscat" >/dev/null
        fi
        printf '   round %d/%d done\n' "$r" "$rounds" >&2
    done

    # Interleaved pairs: each build and the baseline back to back, in
    # random order, so load from elsewhere hits them alike. hyperfine
    # times commands one after another, not interleaved, so the shell
    # times these; seconds, one line a pair, the baseline last.
    say "$mode: $pairs interleaved pairs"
    local -A took
    for ((i = 0; i < pairs; i++)); do
        for c in $(printf '%s\n' "${clients[@]}" | shuf); do
            t0=$EPOCHREALTIME
            "${client_cmd[$c]}" >/dev/null 2>&1 || fail "$c failed during the interleaved runs"
            t1=$EPOCHREALTIME
            took[$c]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
        done
        for c in "${clients[@]}"; do printf '%s ' "${took[$c]}"; done
        echo
    done >"$mo/pairs.txt"

    # Peak RSS (KiB) and minor faults: GNU time over alternating runs.
    say "$mode: peak RSS, $runs alternating runs per client"
    for ((i = 0; i < runs; i++)); do
        for c in "${timed[@]}"; do
            [[ $c == wscat ]] && ((i >= 10)) && continue
            /usr/bin/time -f '%M %R' -a -o "$mo/rss.$c" "${client_cmd[$c]}" >/dev/null 2>&1
        done
    done
    cut -d ' ' -f 1-3 /proc/loadavg >"$mo/load-after"
    stop_service_checked
}

# stop_service_checked: stop the service; it must end cleanly.
stop_service_checked() { stop_stub_service || fail "the stand-in service ended with status $?"; }

# with_system_trust_store COMMAND...: COMMAND with the clients trusting
# the system's own store, /etc/ssl/certs as Debian lays it out (a link
# per root into /usr/share/ca-certificates, a hash link to each, the
# bundle ca-certificates.crt), which OpenSSL reaches through its
# /usr/lib/ssl links, with no SSL_CERT_FILE or SSL_CERT_DIR. The service's
# CA joins a copy of it as update-ca-certificates adds a local CA, and the
# copy is mounted over /etc/ssl/certs in this private mount namespace only.
with_system_trust_store() {
    local certs=$pki/system-certs local_ca=$pki/local-ca/showSettings_throwaway_CA.crt status=0
    [[ -f /etc/ssl/certs/ca-certificates.crt ]] ||
        fail "no /etc/ssl/certs/ca-certificates.crt (apt-get install ca-certificates)"
    mkdir -p "$pki/local-ca" && cp "$pki/ca.crt" "$local_ca"
    # Links as links; ownership is not kept, which an ordinary user cannot.
    cp -R /etc/ssl/certs "$certs"
    ln -s "$local_ca" "$certs/showSettings_throwaway_CA.pem"
    # Its hash link, as update-ca-certificates makes them (the warning that
    # the bundle holds more than one certificate is expected).
    openssl rehash "$certs" 2>/dev/null
    cat "$local_ca" >>"$certs/ca-certificates.crt"
    mount --bind "$certs" /etc/ssl/certs
    system_anchors=$(grep -c 'BEGIN CERTIFICATE' /etc/ssl/certs/ca-certificates.crt)
    local file=$SSL_CERT_FILE dir=$SSL_CERT_DIR
    unset SSL_CERT_FILE SSL_CERT_DIR
    "$@" || status=$?
    export SSL_CERT_FILE=$file SSL_CERT_DIR=$dir
    umount /etc/ssl/certs
    return "$status"
}

measured=()
for mode in $modes; do
    case $mode in
    nodelay) measure nodelay ;;
    nagle) measure nagle --nagle ;;
    system)
        if [[ ${SHOWSETTINGS_NETNS:-} != private ]]; then
            say "system: skipped: the system's trust store is taken over only in a private mount namespace"
            continue
        fi
        with_system_trust_store measure system
        ;;
    *) fail "unknown service mode $mode (BENCH_MODES: nodelay, nagle, system)" ;;
    esac
    measured+=("$mode")
done

say "callgrind: one run per client"
start_service
for c in "${clients[@]}"; do
    # --vgdb=no: a confined showSettings cannot remove valgrind's gdb pipes.
    valgrind --tool=callgrind --vgdb=no --callgrind-out-file="$out/callgrind.$c.out" "${client_cmd[$c]}" \
        >/dev/null 2>"$out/callgrind.$c.log"
done
stop_service_checked

say "Nothing listening on 127.0.0.1:$port: how long a refused run takes"
status=0
"$program" 2>"$out/refused.err" || status=$?
if ((status != 1)) || ! grep -q 'dial error:' "$out/refused.err"; then
    say "note: with nothing listening the program exited $status: $(cat "$out/refused.err")"
fi
# Every client exits 1 here, by design: -i lets hyperfine time them anyway.
names=() cmds=()
for c in "${clients[@]}"; do names+=(--command-name "$c") cmds+=("${client_cmd[$c]}"); done
hyperfine -N -i --style none --warmup 5 --runs 100 "${names[@]}" \
    --export-json "$out/refused.json" "${cmds[@]}" >/dev/null 2>"$out/refused.hyperfine.err"

# ---------------------------------------------------------------------------
# The summary, from hyperfine's JSON exports and the files above.
# run_times MODE CLIENT: every timed run's wall time (seconds), one a line.
run_times() { jq -r --arg n "$2" '.results[] | select(.command == $n) | .times[]' "$out/$1"/round*.json; }
ms() { awk '{ printf "%.2f", $1 * 1000 }'; }
ratio() { [[ -n $1 && -n $2 ]] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }' || echo; }
# row LABEL CELL...: one row of the table.
row() { printf '| %s |' "$1" && shift && printf ' %s |' "$@" && echo; }
# figures LABEL VALUE_OF: a row of the clients' values and the builds'
# ratios to the baseline; VALUE_OF CLIENT prints a client's value.
figures() {
    local label=$1 value_of=$2 c v cells=() ratios=() base
    base=$($value_of baseline)
    for c in program portable baseline wscat; do
        v=
        [[ -n ${client_cmd[$c]} && ($c != wscat || -n $wscat) ]] && v=$($value_of "$c" 2>/dev/null || true)
        [[ $v != *nan* ]] || v=
        cells+=("${v:-–}")
    done
    for c in program portable; do
        v=
        [[ -n ${client_cmd[$c]} ]] && v=$($value_of "$c")
        ratios+=("$([[ -n $v ]] && ratio "$v" "$base" || echo –)")
    done
    row "$label" "${cells[@]}" "${ratios[@]}"
}
round_ratios() { # MODE CLIENT: the per-round ratios of CLIENT's median to the baseline's
    local f
    for f in "$out/$1"/round[0-9]*.json; do
        [[ $f == *wscat* ]] || jq -r --arg n "$2" \
            '[.results[] | {key: .command, value: .median}] | from_entries | .[$n] / .baseline' "$f"
    done
}
{
    echo "showSettings benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, Linux $(uname -r)," \
        "$(. /etc/os-release && echo "$PRETTY_NAME")"
    echo
    echo "- program: $BENCH_PROGRAM_DESC (module $module)"
    [[ -z $portable ]] || echo "- portable: $portable"
    echo "- network: $BENCH_NETWORK; trust store: $(grep -c 'BEGIN CERTIFICATE' "$SSL_CERT_FILE") anchors"
    echo "- per service mode: $rounds rounds of $runs runs per client, the order rotating; $pairs interleaved pairs"
    echo
    row "" showSettings portable baseline wscat "showSettings / baseline" "portable / baseline"
    row "---" "---:" "---:" "---:" "---:" "---:" "---:"
    for mode in "${measured[@]}"; do
        mo=$out/$mode
        row "**service $mode** (load $(cat "$mo/load-before") before, $(cat "$mo/load-after") after)" "" "" "" "" "" ""
        wall() { if [[ $1 == wscat ]]; then jq -r '.results[].times[]' "$mo"/round*.wscat.json; else run_times "$mode" "$1"; fi | median | ms; }
        figures "wall time, median (ms)" wall
        per_round() {
            local rr
            rr=$(round_ratios "$mode" "$1")
            [[ -n $rr ]] && median <<<"$rr" | awk '{ printf "%.2f", $1 }' &&
                sort -g <<<"$rr" | awk 'NR == 1 { a = $1 } { b = $1 } END { printf " (%.2f–%.2f)", a, b }'
        }
        pair() { awk -v k="$1" '{ print $k / $NF }' "$mo/pairs.txt" | median | awk '{ printf "%.2f", $1 }'; }
        row "per-round ratio, median (range)" "" "" "" "" "$(per_round program)" \
            "$([[ -n $portable ]] && per_round portable || echo –)"
        row "interleaved pairs, median ratio" "" "" "" "" "$(pair 1)" "$([[ -n $portable ]] && pair 2 || echo –)"
        slow() { run_times "$mode" "$1" | awk '$1 > 0.035 { n++ } END { printf "%d of %d", n, NR }'; }
        row "runs over 35 ms" "$(slow program)" "$([[ -n $portable ]] && slow portable || echo –)" "$(slow baseline)" "" "" ""
        cpu() { if [[ $1 == wscat ]]; then cat "$mo"/round*.wscat.json; else cat "$mo"/round*[0-9].json; fi |
            jq -r --arg n "$1" '.results[] | select(.command == $n) | (.user + .system)' | median | ms; }
        figures "CPU user + system, median (ms)" cpu
        rss() { awk '{ print $1 }' "$mo/rss.$1" | median; }
        figures "peak RSS, median (KiB)" rss
        faults() { awk '{ print $2 }' "$mo/rss.$1" | median; }
        figures "minor faults, median" faults
    done
    row "**once**" "" "" "" "" "" ""
    ir() { [[ $1 != wscat ]] && awk '/^(summary|totals):/ { printf "%.2f", $2 / 1e6; exit }' "$out/callgrind.$1.out"; }
    figures "instructions, one run (callgrind, millions)" ir
    refused() { [[ $1 != wscat ]] && jq -r --arg n "$1" '.results[] | select(.command == $n) | .times[]' "$out/refused.json" | median | ms; }
    figures "nothing listening, median (ms)" refused
    echo
    echo "nodelay: the stand-in service with TCP_NODELAY; nagle: leaving Nagle's algorithm on."
    if [[ " ${measured[*]} " == *" system "* ]]; then
        echo "system: as nodelay, the clients trusting the system's own store (no SSL_CERT_FILE or" \
            "SSL_CERT_DIR; $system_anchors anchors, the service's CA added as a local one)."
        # A run against the system's store stays within 1.10 times the
        # baseline, which does the same steps with the least work. Judged
        # on the interleaved pairs: each program run and its baseline run
        # back to back, so load from elsewhere, which on a shared machine
        # moves a round's ratio by a tenth either way, hits both alike.
        limit=$(awk '{ print $1 / $NF }' "$out/system/pairs.txt" | median |
            awk '{ r = sprintf("%.2f", $1); printf "%s (%s)", r, r + 0 <= 1.10 ? "within 1.10" : "over 1.10" }')
        echo "Against the system's own store, showSettings / baseline, interleaved pairs' median:" \
            "$limit; per-round median: $(round_ratios system program | median | awk '{ printf "%.2f", $1 }')."
    fi
    echo "Minor faults (getrusage) count the pages populated in one call as well as the faults taken."
} >"$out/summary.md"

# The plot: each client's run times against each service mode.
say "Plotting the run times to $out/runtimes.svg"
plot=() tics=() x=0
for mode in "${measured[@]}"; do
    for c in "${clients[@]}" wscat; do
        if [[ $c != wscat ]]; then
            run_times "$mode" "$c" | awk '{ print $1 * 1000 }' >"$out/$mode/times.$c"
        elif compgen -G "$out/$mode/round*.wscat.json" >/dev/null; then
            jq -r '.results[].times[]' "$out/$mode"/round*.wscat.json | awk '{ print $1 * 1000 }' >"$out/$mode/times.$c"
        else
            continue
        fi
        x=$((x + 1))
        plot+=("'$out/$mode/times.$c' using ($x):1 notitle")
        tics+=("\"${c/program/showSettings}\\n$mode\" $x")
    done
done
gnuplot <<EOF
set terminal svg size $((200 + 90 * x)),480 dynamic font "sans,11"
set output '$out/runtimes.svg'
set title "showSettings: wall time of a run, $(date -u '+%Y-%m-%d')"
set ylabel "ms"
set style data boxplot
set style boxplot outliers pointtype 7
set pointsize 0.3
set style fill solid 0.25 border -1
set boxwidth 0.6
set xtics ($(IFS=,; echo "${tics[*]}"))
set xrange [0.3:$x.7]
set grid ytics
set bmargin 5
set yrange [0:*]
plot $(IFS=,; echo "${plot[*]}")
EOF
cat "$out/summary.md"
say "Results in $out"
