#!/usr/bin/env bash
# Bulk throughput through the whole service's transparent proxy against the straight path, in a lab
# of its own (scripts/lab.sh, removed on exit, also after a failure).
#
# Each round starts each given service program (veyra-sysext) in the lab's client namespace, waits
# until its tunnel is up, and runs iperf3 uploads as an unprivileged user to iperf3 servers in the
# lab's internet namespace, on the routing policy's bypassed address (its name resolved through the
# agent first, as an application does): each flow takes the service's interception and whatever it
# decides (the kernel's pass, or the transparent proxy and the flow copier). Then the service stops
# (its interception goes with it) and the same uploads run straight. Flows are spread over several
# iperf3 processes (an iperf3 sends from one thread), each with its own server. Rounds interleave the
# programs and the paths (every second round in the reverse order); the figures are medians, and the
# per-round ratios to the straight path of the same round follow them.
#
# With STRAIGHT_NFT set, each round also runs the uploads straight with an nftables ruleset of its
# own in the client namespace (path "nft", as the straight path, no service): STRAIGHT_NFT=conntrack
# loads a table that only makes the kernel's connection tracking run (an output chain with
# `ct mark 0x100 return`), any other value is a file with an nftables script. The tables it made
# are removed after each run. This tells the cost of the kernel's own work apart from the service's.
#
# Usage: scripts/lab/proxy-throughput.sh ROUNDS SECONDS PROGRAM [PROGRAM...]   (root)
# Environment: FLOWS (flow counts, default "1 32"), PROCESSES (iperf3 processes for a count above
# one, default 4), AGENT_CPUS (default 1-4), CLIENT_CPUS (default 5-8), SERVER_CPUS (default 9-12),
# ENROLL_PREFERENCES (name=value words for the lab's enrolment, for example EnableTrace=false),
# VEYRA_LAB_PREFIX (default "thr" and a number from the pid), STRAIGHT_NFT (above).
set -euo pipefail

REPO="$(cd "$(dirname "$0")/../.." && pwd)"
ROUNDS="${1:?rounds}"
SECONDS_EACH="${2:?seconds}"
shift 2
PROGRAMS=("$@")
[ "${#PROGRAMS[@]}" -gt 0 ] || { echo "usage: $0 ROUNDS SECONDS PROGRAM..." >&2; exit 2; }
read -r -a FLOW_COUNTS <<<"${FLOWS:-1 32}"
PROCESSES="${PROCESSES:-4}"
AGENT_CPUS="${AGENT_CPUS:-1-4}"
CLIENT_CPUS="${CLIENT_CPUS:-5-8}"
SERVER_CPUS="${SERVER_CPUS:-9-12}"
PREFIX="${VEYRA_LAB_PREFIX:-thr$(( $$ % 100000 ))}"
ENROLL="$REPO/build/default/tests/lab/veyra-lab-enroll"
export VEYRA_LAB_DIR
VEYRA_LAB_DIR="$(mktemp -d "/tmp/$PREFIX-lab-$$.XXXXXX")"
LAB_ROOT="$VEYRA_LAB_DIR/root"
BYPASS_ADDR=198.51.100.3
FIRST_PORT=5301
SERVER_PIDS=()
RESULTS="$VEYRA_LAB_DIR/results"
STRAIGHT_NFT="${STRAIGHT_NFT:-}"
if [ -n "$STRAIGHT_NFT" ] && [ "$STRAIGHT_NFT" != conntrack ] && [ ! -r "$STRAIGHT_NFT" ]; then
  echo "FAILED: STRAIGHT_NFT is neither \"conntrack\" nor a readable file: $STRAIGHT_NFT" >&2
  exit 2
fi
# shellcheck source=scripts/lab/lab-agent.sh
source "$REPO/scripts/lab/lab-agent.sh"
command -v iperf3 >/dev/null || { echo "FAILED: iperf3 is missing (scripts/setup.sh installs it)" >&2; exit 1; }

cleanup() {
  trap - INT TERM EXIT
  stop_agent
  for pid in "${SERVER_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  "$REPO/scripts/lab.sh" down "$PREFIX" >/dev/null 2>&1 || true
  rm -rf "$VEYRA_LAB_DIR"
}
trap cleanup INT TERM EXIT
# The interception is gone once the service has stopped: the straight runs see none of it.
expect_no_interception() {
  if in_client nft list table inet veyra_tproxy >/dev/null 2>&1; then
    echo "FAILED: the interception outlived the service" >&2
    exit 1
  fi
}

# One run of FLOWS flows: prints the received Gbit/s summed over the iperf3 processes.
upload() {
  local flows="$1" how="$2" processes=1 pids=() outs=() p
  [ "$flows" -gt 1 ] && processes="$PROCESSES"
  [ "$processes" -gt "$flows" ] && processes="$flows"
  for p in $(seq 0 $((processes - 1))); do
    local streams=$(( flows / processes + (p < flows % processes ? 1 : 0) ))
    local out="$VEYRA_LAB_DIR/iperf-$p.json"
    outs+=("$out")
    if [ "$how" != agent ]; then
      in_client taskset -c "$CLIENT_CPUS" iperf3 -c "$BYPASS_ADDR" -p $((FIRST_PORT + p)) -P "$streams" -t "$SECONDS_EACH" -J >"$out" &
    else
      in_client setpriv --reuid=nobody --regid=nogroup --clear-groups taskset -c "$CLIENT_CPUS" \
        iperf3 -c "$BYPASS_ADDR" -p $((FIRST_PORT + p)) -P "$streams" -t "$SECONDS_EACH" -J >"$out" &
    fi
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || { echo "FAILED: an iperf3 client failed ($how, $flows flows)" >&2; exit 1; }; done
  python3 - "${outs[@]}" <<'EOF'
import json, sys
total = 0.0
for name in sys.argv[1:]:
    with open(name) as f:
        total += json.load(f)["end"]["sum_received"]["bits_per_second"]
print(f"{total / 1e9:.3f}")
EOF
}

# The service's CPU time so far, in seconds (all its threads).
agent_cpu() {
  local ticks
  ticks="$(getconf CLK_TCK)"
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$AGENT_PID/stat"
}

# Every flow count of a round, one path; through the service also its CPU meanwhile (% of a core).
upload_all() {
  local round="$1" index="$2" how="$3" flows gbit before after cpu=0
  for flows in "${FLOW_COUNTS[@]}"; do
    [ "$how" = agent ] && before="$(agent_cpu)"
    gbit="$(upload "$flows" "$how")"
    if [ "$how" = agent ]; then
      after="$(agent_cpu)"
      cpu="$(awk -v b="$before" -v e="$after" -v s="$SECONDS_EACH" 'BEGIN { printf "%.1f", (e - b) * 100 / s }')"
    fi
    echo "$index $flows $how $gbit $cpu" >>"$RESULTS"
    echo "round $round, program $index, $flows flows, $how: $gbit Gbit/s (service CPU $cpu %)" >&2
  done
}

# The straight path with STRAIGHT_NFT's ruleset in the client namespace, removed afterwards.
upload_all_nft() {
  local round="$1" index="$2" before table
  before="$(in_client nft list tables)"
  if [ "$STRAIGHT_NFT" = conntrack ]; then
    in_client nft -f - <<'EOF'
table inet veyra_lab_conntrack {
  chain output {
    type filter hook output priority filter; policy accept;
    ct mark 0x100 return
  }
}
EOF
  else
    in_client nft -f "$STRAIGHT_NFT"
  fi
  upload_all "$round" "$index" nft
  while read -r table; do
    if [ -n "$table" ] && ! grep -qxF "$table" <<<"$before"; then in_client nft delete table "${table#table }"; fi
  done <<<"$(in_client nft list tables)"
}

# One program's paths of a round.
run_paths() {
  local round="$1" index="$2" path
  local paths=(agent straight)
  [ -n "$STRAIGHT_NFT" ] && paths+=(nft)
  if [ $((round % 2)) -eq 0 ]; then
    local reversed=()
    for path in "${paths[@]}"; do reversed=("$path" "${reversed[@]}"); done
    paths=("${reversed[@]}")
  fi
  for path in "${paths[@]}"; do
    case "$path" in
      agent)
        start_agent "${PROGRAMS[$index]}"
        upload_all "$round" "$index" agent
        stop_agent
        expect_no_interception
        ;;
      straight) upload_all "$round" "$index" straight ;;
      nft) upload_all_nft "$round" "$index" ;;
    esac
  done
}

"$REPO/scripts/lab.sh" up "$PREFIX" >/dev/null
for p in $(seq 0 $((PROCESSES - 1))); do
  ip netns exec "$PREFIX-inet" taskset -c "$SERVER_CPUS" iperf3 -s -B "$BYPASS_ADDR" -p $((FIRST_PORT + p)) >/dev/null 2>&1 &
  SERVER_PIDS+=($!)
done
sleep 0.5

for round in $(seq 1 "$ROUNDS"); do
  for index in "${!PROGRAMS[@]}"; do run_paths "$round" "$index"; done
done

echo "medians of $ROUNDS interleaved rounds of $SECONDS_EACH s (agent on CPUs $AGENT_CPUS, clients on $CLIENT_CPUS, servers on $SERVER_CPUS; load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf "%-8s %6s %14s %14s %8s %12s %14s %8s\n" program flows "straight Gb/s" "agent Gb/s" ratio "agent CPU %" "nft Gb/s" ratio
for index in "${!PROGRAMS[@]}"; do
  for flows in "${FLOW_COUNTS[@]}"; do
    awk -v i="$index" -v f="$flows" '
      function median(a, n,   k, j, t) { for (k = 1; k <= n; k++) for (j = k + 1; j <= n; j++) if (a[j] < a[k]) { t = a[k]; a[k] = a[j]; a[j] = t }
                                        return a[int((n + 1) / 2)] }
      $1 == i && $2 == f && $3 == "straight" { ns++; s[ns] = $4 }
      $1 == i && $2 == f && $3 == "agent" { na++; a[na] = $4; c[na] = $5 }
      $1 == i && $2 == f && $3 == "nft" { nn++; t[nn] = $4 }
      END { if (ns && na) { ms = median(s, ns); ma = median(a, na); mc = median(c, na)
              printf "%-8s %6s %14.2f %14.2f %8.2f %12.1f", i, f, ms, ma, (ms > 0 ? ma / ms : 0), mc
              if (nn) { mt = median(t, nn); printf " %14.2f %8.2f", mt, (ms > 0 ? mt / ms : 0) }
              printf "\n" } }' "$RESULTS"
  done
done
echo "per-round ratios to the straight path of the same round (agent, then nft):"
for index in "${!PROGRAMS[@]}"; do
  for flows in "${FLOW_COUNTS[@]}"; do
    awk -v i="$index" -v f="$flows" '
      $1 == i && $2 == f { n[$3]++; v[$3, n[$3]] = $4 }
      END { printf "program %s, %s flows: agent", i, f
            for (r = 1; r <= n["straight"]; r++) printf " %.2f", (v["straight", r] > 0 ? v["agent", r] / v["straight", r] : 0)
            if (n["nft"]) { printf "; nft"; for (r = 1; r <= n["straight"]; r++) printf " %.2f", (v["straight", r] > 0 ? v["nft", r] / v["straight", r] : 0) }
            printf "\n" }' "$RESULTS"
  done
done
for index in "${!PROGRAMS[@]}"; do echo "program $index: ${PROGRAMS[$index]}"; done
