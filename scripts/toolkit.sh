# SPDX-License-Identifier: Apache-2.0
# The shell toolkit of showSettings' scripts: messages and failure, the
# port lock, the private network namespace, the throwaway certificates and
# the stand-in service. Source it; it defines functions and a few
# variables and runs nothing.
#
# Messages: `say` announces a step (on standard output, "==> " first);
# `fail` and `usage_error` name the script and stop it, with status 1 for
# a failure and 2 for a wrong command line.
# shellcheck shell=bash

# The name that prefixes every failure: the script's own, or what the
# script set before sourcing this file.
script_name=${script_name:-${0##*/}}

# The service's address and port, and the lock that every user of the
# host's port holds while using it: the tests, the demo, the benchmark.
# Defined once, in endpoint.env, for the scripts and for CMake.
source "$(dirname "${BASH_SOURCE[0]}")/../endpoint.env"
host=$SHOWSETTINGS_HOST
port=$SHOWSETTINGS_PORT
port_lock=$SHOWSETTINGS_PORT_LOCK
port_lock_fd=
service_pid=
listener_pid=

say() { printf '\n==> %s\n' "$*"; }
fail() {
    printf '%s: %s\n' "$script_name" "$*" >&2
    exit 1
}
# usage_error MESSAGE: a wrong command line; $usage, if set, follows.
usage_error() {
    printf '%s: %s\n' "$script_name" "$*" >&2
    [[ -z ${usage:-} ]] || printf 'usage: %s\n' "$usage" >&2
    exit 2
}

# port_answers: something listens on $host:$port. ss asks the kernel
# without connecting, which would show in the stand-in's log as a client
# that went away; where ss cannot tell, a connection is tried.
port_answers() {
    if command -v ss >/dev/null && ss -Hltn >/dev/null 2>&1; then
        [[ -n $(ss -Hltn "sport = :$port") ]]
    else
        port_connects
    fi
}
# port_connects: a connection to $host:$port is accepted (ss may not
# see every socket, in some containers).
port_connects() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }

# take_port_lock: hold the port lock until this shell and its children are
# gone, waiting for it if another test, demo or benchmark holds it. The
# file is made readable by all whatever the umask and opened read-only
# without O_CREAT (fs.protected_regular refuses O_CREAT on another user's
# file in /tmp); flock needs no more.
take_port_lock() {
    command -v flock >/dev/null || fail "flock is missing (apt-get install util-linux)"
    if [[ ! -e $port_lock ]]; then
        (umask 022 && set -o noclobber && : >"$port_lock") 2>/dev/null || true
    fi
    exec {port_lock_fd}<"$port_lock" || fail "cannot open the port lock $port_lock"
    if ! flock --nonblock "$port_lock_fd"; then
        say "Waiting for $port_lock: a test, demo or benchmark is using port $port"
        flock "$port_lock_fd" || fail "cannot lock $port_lock"
    fi
}

# enter_private_network [--mount] SCRIPT ARG...: run SCRIPT (this script,
# by its path) again through bash with ARG..., inside a private network
# namespace with its own loopback up, and end with its status;
# SHOWSETTINGS_NETNS is "private" in there. With --mount, in a private
# mount namespace too, whose mounts no one else sees. Root gets the
# namespaces as they are, anyone else through a user namespace. Returns 1
# where none can be had (a chroot, a system that refuses unprivileged user
# namespaces, no unshare or ip) and inside one already.
# shellcheck disable=SC2016 # "$0" and "$@" are the inner shell's
enter_private_network() {
    [[ ${SHOWSETTINGS_NETNS:-} != private ]] || return 1
    command -v unshare >/dev/null && command -v ip >/dev/null || return 1
    local unshare=(unshare --net)
    [[ ${1:-} != --mount ]] || { unshare+=(--mount) && shift; }
    [[ $EUID -eq 0 ]] || unshare+=(--map-root-user)
    "${unshare[@]}" true 2>/dev/null || return 1
    SHOWSETTINGS_NETNS=private exec "${unshare[@]}" -- \
        sh -c 'ip link set lo up && exec bash "$0" "$@"' "$(realpath -- "$1")" "${@:2}"
}

# make_throwaway_pki DIR: a throwaway certificate authority (DIR/ca.crt,
# DIR/ca.key) and a certificate for the service's IP address that it
# issued (DIR/server.crt, DIR/server.key), valid for two days.
make_throwaway_pki() {
    local dir=$1
    command -v openssl >/dev/null || fail "the openssl command is missing (apt-get install openssl)"
    printf '%s\n' 'basicConstraints = critical, CA:FALSE' \
        'keyUsage = critical, digitalSignature, keyEncipherment' \
        'extendedKeyUsage = serverAuth' "subjectAltName = IP:$host" \
        'subjectKeyIdentifier = hash' 'authorityKeyIdentifier = keyid' >"$dir/server.ext"
    if ! {
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 2 -subj "/CN=showSettings throwaway CA" \
            -addext "basicConstraints = critical, CA:TRUE" \
            -addext "keyUsage = critical, keyCertSign, cRLSign" &&
            openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
                -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=$host" &&
            openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
                -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$dir/server.ext" \
                -out "$dir/server.crt"
    } >"$dir/openssl.log" 2>&1; then
        cat "$dir/openssl.log" >&2
        fail "openssl could not make the throwaway certificates (above)"
    fi
}

# start_stub_service PROGRAM PKI_DIR OUT ERR [ARG...]: start the stand-in
# service with PKI_DIR's server certificate and ARG..., its standard
# output appended to OUT and its standard error to ERR, and wait until it
# says that it listens (10 seconds at most). Its process id is in
# $service_pid; where it does not listen, $port_hint, if set, ends the
# failure. Only the stand-in's own word counts: a port that answers
# may be another listener's (the real service, or anyone's), which took
# the port first, and which the caller's program must never be run
# against. The stand-in then cannot listen and ends, and so does this.
start_stub_service() {
    local program=$1 pki=$2 out=$3 err=$4 tries said
    shift 4
    local listening="listening on $host:$port"
    said=$(grep -c -F "$listening" "$err" 2>/dev/null) || said=0
    "$program" --cert "$pki/server.crt" --key "$pki/server.key" "$@" >>"$out" 2>>"$err" &
    service_pid=$!
    for ((tries = 0; tries < 200; tries++)); do
        (($(grep -c -F "$listening" "$err") > said)) && return 0
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$err" >&2
    stop_stub_service || true
    fail "the stand-in service did not listen on $host:$port${port_hint:-}"
}

# stop_stub_service: stop the stand-in service, if it runs, and return its
# exit status (143 when SIGTERM ended it unhandled).
stop_stub_service() {
    local status=0
    [[ -n $service_pid ]] || return 0
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || status=$?
    service_pid=
    return "$status"
}

# start_other_listener LOG: another listener on $host:$port, as the real
# service (or anyone's) would be, which accepts every connection, notes it
# in LOG ("connection") and closes it. Returns once it listens; its
# process id is in $listener_pid.
start_other_listener() {
    local log=$1 tries
    perl -MIO::Socket::INET -e '
        my $server = IO::Socket::INET->new(LocalAddr => $ARGV[0], LocalPort => $ARGV[1],
            Listen => 5, ReuseAddr => 1) or die "cannot listen: $!\n";
        $| = 1;
        print "listening\n";
        while (my $client = $server->accept) { print "connection\n"; close $client }' \
        "$host" "$port" >"$log" &
    listener_pid=$!
    for ((tries = 0; tries < 100; tries++)); do
        [[ ! -s $log ]] || return 0
        kill -0 "$listener_pid" 2>/dev/null || fail "the other listener did not start"
        sleep 0.1
    done
    fail "the other listener did not listen within 10 seconds"
}

# build_identity PROGRAM: what PROGRAM (- for the executable on standard
# input) says of its build, "showSettings version V, module M", found as
# the manual's REPORTING BUGS finds it; once, though a build with
# debugging information holds the string twice.
build_identity() { grep -ao 'showSettings version [^,]*, module [a-z.]*' "$1" | sort -u; }

# expect_line OUTPUT FLAGS PATTERN: a line of OUTPUT matches PATTERN, as
# grep FLAGS says; otherwise say which pattern no line matched and fail.
expect_line() {
    grep -q "$2" -- "$3" <<<"$1" && return 0
    printf '%s: no line of the output matches: %s\n' "$script_name" "$3" >&2
    return 1
}

# own_directory DIR: make DIR (and its parents) if need be, and make sure
# that it is a directory of this user's and not a link, which another
# user could have planted first to read or replace what is built there.
own_directory() {
    mkdir -p -- "$1" || fail "cannot make the directory $1"
    [[ -d $1 && ! -L $1 && -O $1 ]] || fail "$1 is not a directory of $(id -un)'s (a link, or another user's)"
}

# help_text SCRIPT: the comment block at the head of SCRIPT, for --help
# (its licence line left out).
help_text() { sed -n '2,/^set -euo/{/^set -euo/d;/^# SPDX-License-Identifier:/d;s/^# \{0,1\}//;p}' "$1"; }
