#!/usr/bin/env bash
# Configures and builds one preset (default when none is given).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
# ccache: share objects between clones of the project on this machine.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs="${VEYRA_JOBS:-$(nproc)}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
