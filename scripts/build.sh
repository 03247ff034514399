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
#
# The trees are kept small (CI builds three of them next to its suites on a disk whose free space
# varies): static libraries are thin archives (they name the tree's object files instead of holding
# copies), and the debug information of objects and programs is compressed (-gz in the objects,
# --compress-debug-sections in the programs; both read by gdb, addr2line and llvm-symbolizer). The
# sanitizer presets, whose programs are several times larger, also compile each function and datum
# into a section of its own and link without the unused ones (--gc-sections; AddressSanitizer's
# descriptions of globals go with their globals, -fsanitize-address-globals-dead-stripping), and
# link the test programs as fixed-address executables (-no-pie), which carry none of the dynamic
# relocations a position-independent program needs for each pointer in its data.
jobs="${VEYRA_JOBS:-$(nproc)}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
