#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Run the README's "Try it by hand" block as written, with sh, from the top
# of a scratch tree whose build/ holds the programs just built, and check
# what it did: showSettings logged its success line, the stand-in printed
# the command it received, and no process of the block's is left.
#
# Usage: check-by-hand.sh [--port-taken] README SHOWSETTINGS STUB_SERVICE MODULE
#
#   --port-taken  first have another listener hold the port, and check
#                 that the block then stops: it shows the stand-in's log,
#                 never runs showSettings (nothing connects to the
#                 listener), removes its directory and leaves no process
#
# In a private network namespace where the system allows one; otherwise
# on this machine's loopback, holding the port lock as the tests do.
set -euo pipefail

# shellcheck source=SCRIPTDIR/../scripts/toolkit.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/toolkit.sh"
usage="check-by-hand.sh [--port-taken] README SHOWSETTINGS STUB_SERVICE MODULE"
port_taken=no
case ${1:-} in
-h | --help) help_text "$0" && exit 0 ;;
--port-taken) port_taken=yes && shift ;;
esac
(($# == 4)) || usage_error "4 arguments expected, $# given"
readme=$1 showsettings=$2 stub_service=$3 module=$4
args=("$@")
[[ $port_taken == no ]] || args=(--port-taken "$@")

enter_private_network "$0" "${args[@]}" || [[ ${SHOWSETTINGS_NETNS:-} == private ]] || take_port_lock

# The one sh block under the heading, as the README gives it.
block=$(awk '/^## / { inside = ($0 == "## Try it by hand") }
    inside && /^```/ { if (code) exit; code = 1; next }
    code' "$readme")
[[ -n $block ]] || fail "no sh block under \"## Try it by hand\" in $readme"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/showSettings-by-hand.XXXXXX")

# shellcheck disable=SC2317 # called by the trap
cleanup() {
    [[ -z $listener_pid ]] || kill "$listener_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
mkdir "$scratch/build" "$scratch/tmp"
ln -s "$(realpath -- "$showsettings")" "$scratch/build/showSettings"
ln -s "$(realpath -- "$stub_service")" "$scratch/build/showSettings-stub-service"

# In a session of its own, whose process group tells what the block left
# behind; its output goes to a file, which a leftover cannot hold open.
# Another listener on the port, which notes each connection it accepts.
if [[ $port_taken == yes ]]; then
    port_answers && fail "port $port on $host is in use already"
    start_other_listener "$scratch/listener"
fi

(cd "$scratch" && TMPDIR=$scratch/tmp exec setsid --wait sh -c "$block") >"$scratch/output" 2>&1 &
block_pid=$!
status=0
wait "$block_pid" || status=$?
output=$(<"$scratch/output")
printf '%s\n' "$output"

failed=0
if [[ $port_taken == yes ]]; then
    # The stand-in's log, which says why it did not start, and no line of
    # showSettings's, whose lines begin with the date.
    expect_line "$output" -E "^showSettings-stub-service: .*$port" || failed=1
    if grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} ' <<<"$output"; then
        echo "check-by-hand.sh: showSettings ran, with the port taken" >&2
        failed=1
    fi
    if grep -q connection "$scratch/listener"; then
        echo "check-by-hand.sh: something connected to the listener that held the port" >&2
        failed=1
    fi
    if [[ -n $(ls -A "$scratch/tmp") ]]; then
        echo "check-by-hand.sh: the block left its directory behind" >&2
        failed=1
    fi
else
    expect_line "$output" -xE '[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Команда отправлена' || failed=1
    expect_line "$output" -xF "received text: {\"module\":\"$module\",\"method\":\"showSettings\"}" || failed=1
fi
if ((status != 0)); then
    echo "check-by-hand.sh: the block exited with status $status" >&2
    failed=1
fi
if kill -0 -- "-$block_pid" 2>/dev/null; then
    echo "check-by-hand.sh: the block left processes behind; stopping them" >&2
    kill -KILL -- "-$block_pid" 2>/dev/null || true
    failed=1
fi
exit "$failed"
