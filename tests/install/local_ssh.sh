#!/usr/bin/env bash
# Stand-in for ssh(1) in parallel_remote_test.sh, so that GNU parallel's --sshlogin recipes run without another
# machine: takes ssh's form `[OPTIONS] HOST [--] COMMAND...`, ignores the options and the host, and runs the
# command here with $LOCAL_SSH_HOME as the "remote" home directory and $LOCAL_SSH_PATH first on PATH.
set -euo pipefail
while [[ $# -gt 0 && $1 == -* ]]; do
  case $1 in
    -[bcDEeFIiJLlmOoPpQRSWw]) shift 2 ;;  # options that take a value
    *) shift ;;
  esac
done
shift  # the host
[[ ${1:-} == -- ]] && shift
cd "$LOCAL_SSH_HOME"
HOME=$LOCAL_SSH_HOME PATH="$LOCAL_SSH_PATH:$PATH" exec bash -c "$*"
