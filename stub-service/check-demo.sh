#!/usr/bin/env bash
# Run the demo against the given programs and check what both sides said.
#
# Usage: check-demo.sh DEMO_SCRIPT SHOWSETTINGS STUB_SERVICE MODULE PORT_LOCK
#
# PORT_LOCK is the lock file that the tests hold while they use the host's
# port 13579 (tests/main.cpp); the demo holds it too, for where it gets no
# private network namespace and uses the host's port as well.
set -euo pipefail

usage="usage: check-demo.sh DEMO_SCRIPT SHOWSETTINGS STUB_SERVICE MODULE PORT_LOCK"
if (($# != 5)); then
    echo "$usage" >&2
    exit 2
fi
demo=$1
module=$4
port_lock=$5

# Take the lock as the tests do: make the file readable by all whatever
# the umask, open it read-only and without O_CREAT (fs.protected_regular
# refuses O_CREAT on another user's file in /tmp), then flock it. Children
# inherit the descriptor, so the lock is held until the demo and its
# stand-in service are gone.
if [[ ! -e $port_lock ]]; then
    (umask 022 && set -o noclobber && : >"$port_lock") 2>/dev/null || true
fi
if ! exec {lock_fd}<"$port_lock"; then
    echo "check-demo.sh: cannot open the lock file $port_lock" >&2
    exit 1
fi
if ! flock --nonblock "$lock_fd"; then
    echo "check-demo.sh: waiting for $port_lock: another test holds port 13579"
    flock "$lock_fd"
fi

# Run the demo in a private network namespace where the system allows one.
status=0
output=$(SHOWSETTINGS_BIN=$2 STUB_SERVICE_BIN=$3 "$demo" --isolated 2>&1) || status=$?
printf '%s\n' "$output"

failed=0
# expect FLAGS PATTERN: one line of the output matches, as grep FLAGS says.
expect() {
    if ! grep -q "$1" -- "$2" <<<"$output"; then
        echo "check-demo.sh: no line of the demo's output matches: $2" >&2
        failed=1
    fi
}
# The service got exactly the command, as one text frame.
expect -xF "    received text: {\"module\":\"$module\",\"method\":\"showSettings\"}"
# showSettings logged its success line with a time stamp, and exited 0.
expect -xE '    [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Команда отправлена'
expect -xF 'showSettings exit status: 0'
# The service stopped cleanly on SIGTERM.
expect -xF 'The stand-in service exited with status 0.'

if ((status != 0)); then
    echo "check-demo.sh: the demo exited with status $status" >&2
    failed=1
fi
exit "$failed"
