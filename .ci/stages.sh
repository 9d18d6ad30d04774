# SPDX-License-Identifier: Apache-2.0
# Stages for the CI scripts: each is announced, timed, and listed with its
# time at the end; a failing stage is named. Source this file, then
# `stage NAME COMMAND [ARG...]` for each stage and `stages_summary` last.
# shellcheck shell=bash

stage_times=()
stage_running=

# stage NAME COMMAND [ARG...]: run COMMAND as the stage called NAME.
stage() {
    local name=$1 start=$SECONDS
    shift
    printf '\n======== %s\n' "$name"
    stage_running=$name
    "$@"
    stage_running=
    local took=$((SECONDS - start))
    stage_times+=("$(printf '%4dm%02ds  %s' $((took / 60)) $((took % 60)) "$name")")
    printf '======== %s: done in %dm%02ds\n' "$name" $((took / 60)) $((took % 60))
}

# stages_summary [TITLE]: list the stages run so far and their times, and
# the stage that was running if the script is exiting from within one.
stages_summary() {
    printf '\n======== %s\n' "${1:-Stage times}"
    if ((${#stage_times[@]})); then
        printf '%s\n' "${stage_times[@]}"
    fi
    if [[ -n $stage_running ]]; then
        printf '  FAILED  %s\n' "$stage_running"
    fi
}

# expect_waits_for_lock LOCK NOT_STARTED COMMAND [ARG...]: COMMAND waits
# for LOCK while another process holds it, and does its work once it is
# free. Holds LOCK, starts COMMAND (without the descriptor), waits until
# a process blocks on LOCK (a waiter on the file in /proc/locks; 20
# minutes at most, COMMAND may build first), checks NOT_STARTED (a
# command, true while COMMAND's work has not begun), frees LOCK, and
# expects COMMAND to succeed.
expect_waits_for_lock() {
    local lock=$1 not_started=$2 fd pid inode i status=0 what
    shift 2
    what="'$*'" && what=${what:0:100}
    [[ -e $lock ]] || (umask 022 && : >"$lock")
    exec {fd}<"$lock"
    flock "$fd"
    inode=$(stat -c %i "$lock")
    "$@" {fd}<&- &
    pid=$!
    for ((i = 0; i < 1200; i++)); do
        awk -v inode="$inode" '$2 == "->" && $7 ~ ":" inode "$" { found = 1 } END { exit !found }' /proc/locks && break
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" || status=$?
            echo "expect_waits_for_lock: $what ended (status $status) without waiting for $lock, which was held" >&2
            return 1
        fi
        sleep 1
    done
    ((i < 1200)) || { echo "expect_waits_for_lock: $what did not wait for $lock within 20 minutes" >&2; kill "$pid"; return 1; }
    if ! "$not_started"; then
        echo "expect_waits_for_lock: $what began its work while $lock was held" >&2
        kill "$pid"
        return 1
    fi
    echo "$what waits for $lock while it is held, its work not begun; freeing the lock."
    exec {fd}<&-
    wait "$pid" || { status=$? && echo "expect_waits_for_lock: $what failed (status $status) once $lock was free" >&2 && return 1; }
}

# expect_werror BUILD_DIR: the CMake build in BUILD_DIR treated warnings as
# errors (SHOWSETTINGS_WERROR), as every build CI makes must.
expect_werror() {
    grep -qx 'SHOWSETTINGS_WERROR:BOOL=ON' "$1/CMakeCache.txt" ||
        { echo "$1 was not configured with SHOWSETTINGS_WERROR=ON: its warnings do not fail CI" >&2; return 1; }
    echo "$1: warnings are errors (SHOWSETTINGS_WERROR=ON)."
}
