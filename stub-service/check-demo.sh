#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Run the demo against the given programs and check what both sides said.
#
# Usage: check-demo.sh [--port-taken] DEMO_SCRIPT SHOWSETTINGS STUB_SERVICE MODULE
#
#   --port-taken  first have another listener hold the port, in a private
#                 network namespace, and check that the demo then stops,
#                 with and without --isolated (the latter as where it
#                 gets no loopback of its own): it exits 1, never runs
#                 showSettings and nothing connects to the listener.
#                 Where no private network namespace can be had, it is
#                 skipped (status 77): the demo would wait for the port
#                 lock that this check would hold.
#
# The demo holds the port lock that the tests hold (endpoint.env) whenever
# it gets no private network namespace and uses the host's port as well.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/toolkit.sh"

usage="check-demo.sh [--port-taken] DEMO_SCRIPT SHOWSETTINGS STUB_SERVICE MODULE"
port_taken=no
case ${1:-} in
-h | --help) help_text "$0" && exit 0 ;;
--port-taken) port_taken=yes && shift ;;
esac
(($# == 4)) || usage_error "expected 4 arguments, got $#"
demo=$1
module=$4

# run_demo [ARG...]: the demo against the programs given, started as "bash
# demo.sh" from its own directory, the way that leaves it the least to go
# on when it starts itself again inside a namespace; its output in
# $output, its status in $status.
run_demo() {
    status=0
    output=$(cd "$(dirname "$demo")" &&
        SHOWSETTINGS_BIN=$2 STUB_SERVICE_BIN=$3 bash "$(basename "$demo")" "${@:5}" 2>&1) || status=$?
    printf '%s\n' "$output"
}

failed=0
if [[ $port_taken == yes ]]; then
    if ! enter_private_network "$0" --port-taken "$@"; then
        [[ ${SHOWSETTINGS_NETNS:-} == private ]] || { echo "check-demo.sh: no private network namespace here: skipped"; exit 77; }
    fi
    listener_log=$(mktemp "${TMPDIR:-/tmp}/showSettings-listener.XXXXXX")
    trap 'kill "$listener_pid" 2>/dev/null || true; rm -f "$listener_log"' EXIT
    start_other_listener "$listener_log"
    for isolated in no yes; do
        args=("$@")
        [[ $isolated == no ]] || args+=(--isolated)
        run_demo "${args[@]}"
        what="the demo${args[4]:+ ${args[4]}} with the port taken"
        if ((status != 1)); then
            echo "check-demo.sh: $what exited with status $status, not 1" >&2
            failed=1
        fi
        if grep -q 'showSettings exit status' <<<"$output"; then
            echo "check-demo.sh: $what ran showSettings" >&2
            failed=1
        fi
    done
    if grep -q connection "$listener_log"; then
        echo "check-demo.sh: something connected to the listener that held the port" >&2
        failed=1
    fi
    exit "$failed"
fi

# In a private network namespace where the system allows one.
run_demo "$@" --isolated
# The service got exactly the command, as one text frame.
expect_line "$output" -xF "    received text: {\"module\":\"$module\",\"method\":\"showSettings\"}" || failed=1
# showSettings logged its success line with a time stamp, and exited 0.
expect_line "$output" -xE '    [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Команда отправлена' || failed=1
expect_line "$output" -xF 'showSettings exit status: 0' || failed=1
# The service stopped cleanly on SIGTERM.
expect_line "$output" -xF 'The stand-in service exited with status 0.' || failed=1

if ((status != 0)); then
    echo "check-demo.sh: the demo exited with status $status" >&2
    failed=1
fi
exit "$failed"
