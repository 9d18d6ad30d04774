#!/usr/bin/env bash
# Run the demo against the given programs and check what both sides said.
#
# Usage: check-demo.sh DEMO_SCRIPT SHOWSETTINGS STUB_SERVICE MODULE
#
# The demo holds the port lock that the tests hold (endpoint.env) whenever
# it gets no private network namespace and uses the host's port as well.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/toolkit.sh"

usage="check-demo.sh DEMO_SCRIPT SHOWSETTINGS STUB_SERVICE MODULE"
case ${1:-} in
-h | --help) help_text "$0" && exit 0 ;;
esac
(($# == 4)) || usage_error "expected 4 arguments, got $#"
demo=$1
module=$4

# Run the demo in a private network namespace where the system allows one,
# started as "bash demo.sh" from its own directory, the way that leaves it
# the least to go on when it starts itself again inside the namespace.
status=0
output=$(cd "$(dirname "$demo")" &&
    SHOWSETTINGS_BIN=$2 STUB_SERVICE_BIN=$3 bash "$(basename "$demo")" --isolated 2>&1) || status=$?
printf '%s\n' "$output"

failed=0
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
