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
