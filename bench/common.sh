# SPDX-License-Identifier: Apache-2.0
# What bench/run.sh and bench/profile.sh share: their settings, building
# the clients, the trust store, and the stage that runs in a private
# network namespace. Source it from either; it runs nothing.
# shellcheck shell=bash

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
source "$source_dir/scripts/toolkit.sh"
export LC_NUMERIC=C # a dot in $EPOCHREALTIME and in awk's numbers

# The build directory is kept between runs, in the user's own cache, not in
# a shared /tmp where another user can name it first.
build=${BENCH_BUILD_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/showSettings-bench}
out=${BENCH_OUT:-$build/${results_name:-results}}
netns_choice=${BENCH_NETNS:-auto}
portable_choice=${BENCH_PORTABLE:-1}
# What the benchmark needs besides the build dependencies, and what the
# profile adds: each as one line for apt-get install.
bench_packages="hyperfine jq valgrind time gnuplot-nox"
# shellcheck disable=SC2034 # bench/profile.sh's
profile_packages="strace ltrace linux-perf"

# take_arguments "$@": bench/run.sh and bench/profile.sh take no argument
# but --help (and --inner, their own stage in the namespace).
take_arguments() {
    case ${1:-} in
    "" | --inner) ;;
    -h | --help) help_text "$0" && exit 0 ;;
    *) usage_error "unknown argument $1" ;;
    esac
}

# configure_and_build PRESET DIR TARGETS [-DVAR=VALUE...]: TARGETS (say
# "showSettings showSettings-stub-service") of CMake's configure preset
# PRESET, built in DIR; the log in DIR.log.
configure_and_build() {
    local preset=$1 dir=$2 targets
    read -ra targets <<<"$3"
    shift 3
    { (cd "$source_dir" && cmake --preset "$preset" -B "$dir" -DBUILD_TESTING=OFF "$@") &&
        cmake --build "$dir" --target "${targets[@]}"; } >"$dir.log" 2>&1 ||
        { cat "$dir.log" >&2; fail "building the $preset preset in $dir failed (above)"; }
}

# prepare_clients: build what is timed (the program, the portable
# executable, the baseline, the stand-in service), make the trust store,
# and export all of it as BENCH_* for the stage in the namespace.
prepare_clients() {
    local tool program portable module targets
    for tool in cmake ninja cc openssl hyperfine jq valgrind /usr/bin/time gnuplot; do
        command -v "$tool" >/dev/null ||
            fail "$tool is missing (apt-get install --no-install-recommends $bench_packages)"
    done
    own_directory "$build"
    if [[ -n ${BENCH_OUT:-} ]]; then
        [[ ! -e $out || -z $(ls -A "$out") ]] || fail "BENCH_OUT=$out is not empty"
    else
        rm -rf "$out"
    fi
    mkdir -p "$out"

    # The module the program names: the one in the message a given
    # executable carries, which the other clients then send too.
    if [[ -n ${BENCH_PROGRAM:-} ]]; then
        program=$(readlink -f "$BENCH_PROGRAM")
        [[ -x $program ]] || fail "BENCH_PROGRAM=$BENCH_PROGRAM is not an executable"
        module=$(grep -aoE '\{"module":"[a-z.]+","method":"showSettings"\}' "$program" | head -n 1 |
            sed 's/{"module":"\([^"]*\)".*/\1/') ||
            fail "BENCH_PROGRAM=$BENCH_PROGRAM carries no showSettings message: is it showSettings?"
        [[ -n $module ]] || fail "BENCH_PROGRAM=$BENCH_PROGRAM carries no showSettings message: is it showSettings?"
        say "Timing the given program $program (module $module)"
    else
        module=org.example.accessory
    fi
    say "Building the release preset in $build/release"
    targets="showSettings-stub-service showSettings"
    [[ -z ${BENCH_PROGRAM:-} ]] || targets=showSettings-stub-service
    configure_and_build release "$build/release" "$targets" -DSHOWSETTINGS_MODULE="$module"
    if [[ -z ${BENCH_PROGRAM:-} ]]; then
        program=$build/release/showSettings
        BENCH_PROGRAM_DESC="$program ($(git -C "$source_dir" describe --always --dirty 2>/dev/null || echo 'no git'))"
    else
        BENCH_PROGRAM_DESC=$program
    fi
    case $portable_choice in
    0) portable= ;;
    1)
        say "Building the portable showSettings (the portable preset) in $build/portable"
        configure_and_build portable "$build/portable" showSettings -DSHOWSETTINGS_MODULE="$module"
        portable=$build/portable/showSettings
        ;;
    *)
        portable=$(readlink -f "$portable_choice")
        [[ -x $portable ]] || fail "BENCH_PORTABLE=$portable_choice is not an executable"
        grep -aqF "{\"module\":\"$module\"," "$portable" ||
            fail "BENCH_PORTABLE=$portable_choice does not name the module $module, as the program does"
        ;;
    esac
    say "Building the baseline for the module $module"
    cc -O2 -Wall -Wextra -Werror -DMODULE="\"$module\"" -DHOST="\"$host\"" -DPORT="$port" -DPEER="\"$host:$port\"" -o "$build/baseline" "$bench_dir/baseline.c" -lssl -lcrypto

    # A trust store like a Debian system's: the Mozilla roots and the
    # service's throwaway CA, as a hashed directory and as a bundle.
    say "Making the trust store and the service's certificate in $build/pki"
    local pki=$build/pki mozilla=(/usr/share/ca-certificates/mozilla/*.crt)
    [[ -e ${mozilla[0]} ]] || fail "no /usr/share/ca-certificates/mozilla/*.crt (apt-get install ca-certificates)"
    rm -rf "$pki" && mkdir -p "$pki/certs"
    make_throwaway_pki "$pki"
    cp "${mozilla[@]}" "$pki/certs/"
    cp "$pki/ca.crt" "$pki/certs/showSettings_throwaway_CA.crt"
    openssl rehash "$pki/certs"
    cat "$pki"/certs/*.crt >"$pki/ca-certificates.crt"

    export BENCH_PROGRAM_BIN=$program BENCH_PORTABLE_BIN=$portable BENCH_BASELINE_BIN=$build/baseline
    export BENCH_SERVICE_BIN=$build/release/showSettings-stub-service BENCH_PKI=$pki BENCH_OUT_DIR=$out
    export BENCH_MODULE=$module BENCH_PROGRAM_DESC
}

# enter_bench_network SCRIPT ARG...: go on in a private network and mount
# namespace (SCRIPT runs again there with --inner ARG...), or, where there
# is none or BENCH_NETNS=0, here on the host's loopback under the port
# lock. BENCH_NETWORK says which.
enter_bench_network() {
    if [[ $netns_choice != 0 ]]; then
        export BENCH_NETWORK="private network namespace"
        enter_private_network --mount "$1" --inner "${@:2}" || true
    fi
    say "No private network namespace: using the host's loopback, under $port_lock"
    export BENCH_NETWORK="host loopback, under the port lock"
    take_port_lock
}

# inner_stage_setup: the variables the inner stage works with, the trust
# store exported, the service stopped and the trust store removed on exit.
# shellcheck disable=SC2034 # used by the scripts that source this file
inner_stage_setup() {
    program=$BENCH_PROGRAM_BIN portable=$BENCH_PORTABLE_BIN baseline=$BENCH_BASELINE_BIN
    pki=$BENCH_PKI out=$BENCH_OUT_DIR module=$BENCH_MODULE
    payload="{\"module\":\"$module\",\"method\":\"showSettings\"}"
    export SSL_CERT_FILE=$pki/ca-certificates.crt SSL_CERT_DIR=$pki/certs NODE_EXTRA_CA_CERTS=$pki/ca.crt
    trap 'stop_stub_service || true; rm -rf "$pki"' EXIT
    trap 'exit 130' INT TERM
    : >>"$out/service.out"
    : >>"$out/service.err"
}

# start_service [ARG...]: the stand-in service, with ARG..., listening.
start_service() { start_stub_service "$BENCH_SERVICE_BIN" "$pki" "$out/service.out" "$out/service.err" "$@"; }

# Median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
