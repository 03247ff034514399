#!/usr/bin/env bash
# Configures and builds one preset (default when none is given).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
# ccache shares objects between clones of the project on this machine: the presets' compiler
# launcher sets CCACHE_BASEDIR to the source root, hash_dir off and the sloppiness the precompiled
# headers need, so that this holds for `cmake --build` called directly too (except for what clang
# compiles with a precompiled header, the sanitizer presets' libraries and test programs: clang is
# handed the header by its absolute path, and the header holds the paths of the clone that made it,
# so another clone compiles them again). CCACHE_DISABLE=1 in the environment still turns it off.
jobs="${VEYRA_JOBS:-$(nproc)}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
