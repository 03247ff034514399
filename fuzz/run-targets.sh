#!/bin/bash
# Fixed-time libFuzzer runs of the fuzz build's targets, a few at once, each in a working corpus
# of its own seeded from the target's seed corpus (which stays untouched). Prints one line per
# target: executions, coverage (cov), features (ft), and the crash file if one was found.
#
#   fuzz/run-targets.sh [-d build/fuzz] [-t seconds] [-j parallel] [-o outdir] [target ...]
#
# Without target names every target of the build runs. Targets may also be added while it runs:
# each line appended to <outdir>/queue names one more target; while <outdir>/queue.open exists
# the script waits for more lines instead of ending.
set -u
build=build/fuzz
seconds=600
jobs=4
out=
while getopts "d:t:j:o:" opt; do
  case $opt in
    d) build=$OPTARG ;;
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
out=${out:-$build/fuzz-runs}
mkdir -p "$out"
queue=$out/queue
if [ $# -gt 0 ]; then
  printf '%s\n' "$@" >>"$queue"
elif [ ! -e "$queue.open" ]; then
  find "$build/fuzz" -name '*.corpus' -printf '%f\n' | sed 's/\.corpus$//' | sort >>"$queue"
fi

binary_of() { find "$build/fuzz" -type f -name "$1" -perm -u+x | head -1; }

run_one() {
  local name=$1 binary dir seeds
  binary=$(binary_of "$name")
  dir=$out/$name
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -z "$binary" ]; then
    echo "$name: no binary" >"$dir/result"
    return
  fi
  seeds=$(cat "${binary}.corpus")
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    -close_fd_mask=1 "$dir/corpus" "$seeds" >"$dir/log" 2>&1
  local rc=$?
  local done execs cov ft crash
  done=$(grep -E '^#[0-9]+' "$dir/log" | tail -1)
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$dir/log" | grep -oE '[0-9]+$')
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done")
  crash=$(ls "$dir/artifacts" 2>/dev/null | head -1)
  echo "$name rc=$rc execs=${execs:-?} cov=${cov:-?} ft=${ft:-?} ${crash:+crash=$dir/artifacts/$crash}" \
    | tee "$dir/result"
}

started=0
while true; do
  total=$(grep -c . "$queue")
  if [ "$started" -ge "$total" ]; then
    if [ -e "$queue.open" ]; then
      sleep 5
      continue
    fi
    [ -z "$(jobs -rp)" ] && break
    wait -n
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  started=$((started + 1))
  name=$(sed -n "${started}p" "$queue")
  run_one "$name" &
done
