#!/usr/bin/env bash
# The set-up in one command for a fresh Debian 12, where even make may be missing: installs the missing Debian
# packages (scripts/install-deps.sh, as root), then runs make with the given targets.
#   scripts/build.sh examples     the tool on the bundled sample images
#   scripts/build.sh test         every test
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh
exec make "$@"
