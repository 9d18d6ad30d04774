#!/usr/bin/env bash
# Show showSettings at work against a stand-in for the local service.
#
# Usage: ./demo.sh [--isolated] [BUILD_DIR]
#
#   BUILD_DIR   where showSettings and showSettings-stub-service were built
#               (default: build)
#   --isolated  run in a private network namespace, so that a service
#               already listening on port 13579 is neither in the way nor
#               touched; falls back to the host's loopback where that is
#               not possible
#
# SHOWSETTINGS_BIN and STUB_SERVICE_BIN, when set, name the two programs
# instead of BUILD_DIR. On this machine's loopback the demo holds the lock
# file that the tests hold there (SHOWSETTINGS_PORT_LOCK, default
# /tmp/showSettings-port-13579.lock), waiting for it if need be.
#
# The demo makes a throwaway certificate authority and a certificate for
# 127.0.0.1 in a temporary directory, starts the stand-in with them, runs
# showSettings trusting only that authority, prints what both sides said,
# stops the stand-in and removes the temporary directory. It exits 0 when
# the command went through, 1 when it did not, 2 when it could not start.
set -euo pipefail

port=13579
isolated=no
build_dir=build
while (($#)); do
    case "$1" in
    --isolated) isolated=yes ;;
    -h | --help)
        sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
        exit 0
        ;;
    -*)
        echo "demo.sh: unknown option $1 (usage: ./demo.sh [--isolated] [BUILD_DIR])" >&2
        exit 2
        ;;
    *) build_dir=$1 ;;
    esac
    shift
done

say() { printf '\n==> %s\n' "$*"; }
fail() {
    printf 'demo.sh: %s\n' "$*" >&2
    exit 2
}

# Re-run this script in a private network namespace with its own loopback,
# by its full path and through bash, however it was started ("bash demo.sh"
# gives a bare $0 that exec would look up in PATH).
# shellcheck disable=SC2016 # "$0" and "$@" are the inner shell's
if [[ $isolated == yes && ${SHOWSETTINGS_DEMO_NETNS:-} != inside ]]; then
    self=$(realpath -- "${BASH_SOURCE[0]}")
    if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
        say "unshare or ip is missing: using this machine's loopback instead of a private one"
    elif [[ $EUID -eq 0 ]] && unshare --net true 2>/dev/null; then
        say "Entering a private network namespace (own loopback, port $port free there)"
        SHOWSETTINGS_DEMO_NETNS=inside exec unshare --net \
            sh -c 'ip link set lo up && exec bash "$0" "$@"' "$self" "$build_dir"
    elif unshare --net --map-root-user true 2>/dev/null; then
        say "Entering a private network namespace (own loopback, port $port free there)"
        SHOWSETTINGS_DEMO_NETNS=inside exec unshare --net --map-root-user \
            sh -c 'ip link set lo up && exec bash "$0" "$@"' "$self" "$build_dir"
    else
        say "No private network namespace allowed here: using this machine's loopback"
    fi
fi

# On this machine's loopback, port 13579 is shared with the tests (and any
# other demo or benchmark, of any user): hold their lock while using it.
# The file is made readable by all whatever the umask and opened read-only
# without O_CREAT (fs.protected_regular refuses O_CREAT on another user's
# file in /tmp); flock needs no more. Children inherit the descriptor, so
# the lock is held until the demo and its stand-in service are gone.
port_lock=${SHOWSETTINGS_PORT_LOCK:-/tmp/showSettings-port-$port.lock}
take_port_lock() {
    if [[ ! -e $port_lock ]]; then
        (umask 022 && set -o noclobber && : >"$port_lock") 2>/dev/null || true
    fi
    exec {lock_fd}<"$port_lock" || fail "cannot open the port lock $port_lock"
    if ! flock --nonblock "$lock_fd"; then
        say "Waiting for $port_lock: a test, demo or benchmark is using port $port"
        flock "$lock_fd" || fail "cannot lock $port_lock"
    fi
}
if [[ ${SHOWSETTINGS_DEMO_NETNS:-} != inside ]]; then
    command -v flock >/dev/null || fail "flock is missing (apt-get install util-linux)"
    take_port_lock
fi

showsettings=${SHOWSETTINGS_BIN:-$build_dir/showSettings}
stub_service=${STUB_SERVICE_BIN:-$build_dir/showSettings-stub-service}
[[ -x $showsettings ]] || fail "$showsettings not found: build first (cmake -S . -B $build_dir -G Ninja && cmake --build $build_dir)"
[[ -x $stub_service ]] || fail "$stub_service not found: build first (cmake -S . -B $build_dir -G Ninja && cmake --build $build_dir)"
command -v openssl >/dev/null || fail "the openssl command is missing (apt-get install openssl)"

# Is anything listening on 127.0.0.1:13579 already? Ask ss, then try to
# connect: ss may not see every socket (containers, say).
port_taken() {
    if command -v ss >/dev/null && [[ -n $(ss -Hltn "sport = :$port" 2>/dev/null) ]]; then
        return 0
    fi
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}
say "Checking that port $port on 127.0.0.1 is free"
if port_taken; then
    fail "port $port is already in use, probably by the real service: stop it first, or run ./demo.sh --isolated"
fi
echo "Port $port is free."

# Clean up on every exit: stop the stand-in, remove the temporary files.
work=$(mktemp -d "${TMPDIR:-/tmp}/showSettings-demo.XXXXXX")
stub_pid=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    if [[ -n $stub_pid ]] && kill -0 "$stub_pid" 2>/dev/null; then
        kill -TERM "$stub_pid" 2>/dev/null || true
        wait "$stub_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Make a throwaway CA and a server certificate for IP 127.0.0.1 signed by it.
say "Making a throwaway certificate authority and a certificate for 127.0.0.1 (in $work)"
cat >"$work/server.ext" <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
if ! {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout "$work/ca.key" -out "$work/ca.crt" -days 1 \
        -subj "/CN=showSettings demo CA" \
        -addext "keyUsage = critical, keyCertSign, cRLSign" &&
        openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout "$work/server.key" -out "$work/server.csr" \
            -subj "/CN=127.0.0.1" &&
        openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
            -set_serial "0x$(openssl rand -hex 8)" -days 1 -extfile "$work/server.ext" \
            -out "$work/server.crt"
} >"$work/openssl.log" 2>&1; then
    cat "$work/openssl.log" >&2
    fail "openssl could not make the certificates"
fi
echo "CA certificate:     $work/ca.crt ($(openssl x509 -in "$work/ca.crt" -noout -subject))"
echo "Server certificate: $work/server.crt ($(openssl x509 -in "$work/server.crt" -noout -ext subjectAltName | tail -n 1 | sed 's/^ *//'))"

# Start the stand-in and wait until it listens.
say "Starting the stand-in service: $stub_service --cert server.crt --key server.key"
"$stub_service" --cert "$work/server.crt" --key "$work/server.key" \
    >"$work/service.out" 2>"$work/service.err" &
stub_pid=$!
for ((tries = 0; tries < 100; tries++)); do
    grep -q 'listening on' "$work/service.err" && break
    if ! kill -0 "$stub_pid" 2>/dev/null; then
        cat "$work/service.err" >&2
        if grep -q 'in use' "$work/service.err"; then
            fail "port $port is already in use, probably by the real service: stop it first, or run ./demo.sh --isolated"
        fi
        fail "the stand-in service did not start"
    fi
    sleep 0.1
done
grep -q 'listening on' "$work/service.err" || fail "the stand-in service did not listen within 10 seconds"
echo "The stand-in service (pid $stub_pid) listens on 127.0.0.1:$port."

# Run showSettings, trusting only the throwaway CA.
say "Running showSettings with SSL_CERT_FILE=ca.crt and an empty SSL_CERT_DIR (the system's CAs are not used)"
mkdir "$work/no-certs"
status=0
SSL_CERT_FILE="$work/ca.crt" SSL_CERT_DIR="$work/no-certs" \
    "$showsettings" 2>"$work/showSettings.err" >"$work/showSettings.out" || status=$?

# Stop the stand-in so that everything it printed is in its files.
say "Stopping the stand-in service (SIGTERM)"
kill -TERM "$stub_pid"
service_status=0
wait "$stub_pid" || service_status=$?
stub_pid=
echo "The stand-in service exited with status $service_status."

# Show both sides.
say "showSettings wrote to standard error:"
sed 's/^/    /' "$work/showSettings.err"
if [[ -s $work/showSettings.out ]]; then
    echo "showSettings also wrote to standard output (it should not):"
    sed 's/^/    /' "$work/showSettings.out"
fi
echo "showSettings exit status: $status"

say "The stand-in service received:"
if [[ -s $work/service.out ]]; then
    sed 's/^/    /' "$work/service.out"
else
    echo "    (nothing)"
fi
say "The stand-in service's log (standard error):"
sed 's/^/    /' "$work/service.err"

# Judge the run.
if [[ $status -eq 0 && -s $work/service.out && $service_status -eq 0 ]]; then
    say "Done: the command went through. Temporary files removed."
    exit 0
fi
say "The command did not go through; see the lines above. Temporary files removed."
exit 1
