#!/usr/bin/env bash
# Sets up this machine, builds the agent and runs its service program in the foreground.
# The data directory lies under $VEYRA_ROOT (empty: the real file system).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh default
exec ./build/default/apps/veyra-sysext/veyra-sysext "$@"
