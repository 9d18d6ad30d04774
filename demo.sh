#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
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
# file that the tests hold there (/tmp/showSettings-port-13579.lock,
# endpoint.env), waiting for it if need be, and
# stops if something else listens on the port.
#
# The demo makes a throwaway certificate authority and a certificate for
# 127.0.0.1 in a temporary directory, starts the stand-in with them, runs
# showSettings trusting only that authority, prints what both sides said,
# stops the stand-in and removes the temporary directory. It exits 0 when
# the command went through, 1 when it did not or could not start, 2 on a
# wrong command line.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/scripts/toolkit.sh"
usage="./demo.sh [--isolated] [BUILD_DIR]"

isolated=no
build_dir=build
while (($#)); do
    case "$1" in
    --isolated) isolated=yes ;;
    -h | --help)
        help_text "$0"
        exit 0
        ;;
    -*) usage_error "unknown option $1" ;;
    *) build_dir=$1 ;;
    esac
    shift
done

# A private network namespace, with its own loopback, where one can be had.
if [[ $isolated == yes ]]; then
    enter_private_network "$0" "$build_dir" ||
        [[ ${SHOWSETTINGS_NETNS:-} == private ]] ||
        say "No private network namespace here: using this machine's loopback"
fi
[[ ${SHOWSETTINGS_NETNS:-} != private ]] ||
    say "In a private network namespace: its own loopback, port $port free there"
# On this machine's loopback, port 13579 is shared with the tests (and any
# other demo or benchmark, of any user): hold their lock while using it.
# Children inherit the descriptor, so the lock is held until the demo and
# its stand-in service are gone.
[[ ${SHOWSETTINGS_NETNS:-} == private ]] || take_port_lock

showsettings=${SHOWSETTINGS_BIN:-$build_dir/showSettings}
stub_service=${STUB_SERVICE_BIN:-$build_dir/showSettings-stub-service}
for program in "$showsettings" "$stub_service"; do
    [[ -x $program ]] || fail "$program not found: build first (cmake --preset release && cmake --build --preset release)"
done

# Where the port is taken (probably by the real service), the stand-in
# cannot listen and the demo stops there, saying why (start_stub_service).
port_hint=": if the port is in use, probably by the real service, stop it"
[[ ${SHOWSETTINGS_NETNS:-} == private ]] ||
    port_hint+=", or run the demo with a loopback of its own: $0 --isolated $build_dir"

# Clean up on every exit: stop the stand-in, remove the temporary files.
work=$(mktemp -d "${TMPDIR:-/tmp}/showSettings-demo.XXXXXX")
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    stop_stub_service || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "Making a throwaway certificate authority and a certificate for 127.0.0.1 (in $work)"
make_throwaway_pki "$work"
echo "CA certificate:     $work/ca.crt ($(openssl x509 -in "$work/ca.crt" -noout -subject))"
echo "Server certificate: $work/server.crt ($(openssl x509 -in "$work/server.crt" -noout -ext subjectAltName | tail -n 1 | sed 's/^ *//'))"

say "Starting the stand-in service: $stub_service --cert server.crt --key server.key"
start_stub_service "$stub_service" "$work" "$work/service.out" "$work/service.err"
echo "The stand-in service (pid $service_pid) listens on $host:$port."

# Run showSettings, trusting only the throwaway CA.
say "Running showSettings with SSL_CERT_FILE=ca.crt and an empty SSL_CERT_DIR (the system's CAs are not used)"
mkdir "$work/no-certs"
status=0
SSL_CERT_FILE="$work/ca.crt" SSL_CERT_DIR="$work/no-certs" \
    "$showsettings" 2>"$work/showSettings.err" >"$work/showSettings.out" || status=$?

# Stop the stand-in so that everything it printed is in its files.
say "Stopping the stand-in service (SIGTERM)"
service_status=0
stop_stub_service || service_status=$?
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
