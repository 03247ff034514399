#!/usr/bin/env bash
# Sets up this machine, builds the agent with its tests and runs the whole test suite.
# An optional argument names another preset (asan, tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
./scripts/setup.sh
./scripts/build.sh "$preset"
ctest --preset "$preset"
