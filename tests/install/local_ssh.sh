#!/usr/bin/env bash
# Stand-in for ssh(1) in parallel_remote_test.sh, so that GNU parallel's --sshlogin recipes run without another
# machine: takes ssh's form `[OPTIONS] HOST [--] COMMAND...`, ignores the options and the host, and runs the
# command here with $LOCAL_SSH_HOME as the "remote" home directory and $LOCAL_SSH_PATH first on PATH. Like sshd,
# it sets SHELL to the login shell (bash here): parallel's remote worker runs each job with $SHELL, and a caller's
# environment (CI's, say) may have none.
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
login_shell=$(command -v bash)
HOME=$LOCAL_SSH_HOME SHELL=$login_shell PATH="$LOCAL_SSH_PATH:$PATH" exec "$login_shell" -c "$*"
