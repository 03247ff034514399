#!/usr/bin/env bash
# New-connection latency through the whole service against the straight path, in a lab of its own
# (scripts/lab.sh, removed on exit, also after a failure).
#
# Each round starts each given service program (veyra-sysext) in the lab's client namespace, waits
# until its tunnel is up, and times connections one after another (connect, 64-byte request,
# 64-byte answer, close; the bench's latency client) from an unprivileged user to an answer server
# in the lab's internet namespace, on the routing policy's bypassed address (its name resolved
# through the agent first, as an application does): every connection takes the transparent proxy,
# the owner lookup, the routing engine's decision and the flow copier. The straight path is the
# same client with the agent's socket mark, which the interception passes. Then the same again
# while another process in the client namespace holds 10,000 descriptors. Rounds interleave the
# programs; the figures are medians. The service's CPU per new flow comes from its /proc stat.
#
# Usage: scripts/lab/new-connection-latency.sh ROUNDS CONNECTIONS PROGRAM [PROGRAM...]   (root)
# Environment: ENROLL_PREFERENCES (name=value words for the lab's enrolment, for example
# EnableTrace=false; the lab turns the trace on), AGENT_CPUS (default 9,10), CLIENT_CPUS (default 11,12), VEYRA_LAB_PREFIX (default
# "ncl" and a number from the pid), PROFILE (a command that attaches to the pid it is given and
# stops on SIGINT, for the first program's first proxied run, for example
# PROFILE="perf record -q -e cpu-clock -F 4999 -g -o /tmp/agent.perf -p" or "strace -c -f -o /tmp/agent.strace -p").
set -euo pipefail

REPO="$(cd "$(dirname "$0")/../.." && pwd)"
ROUNDS="${1:?rounds}"
CONNECTIONS="${2:?connections}"
shift 2
PROGRAMS=("$@")
[ "${#PROGRAMS[@]}" -gt 0 ] || { echo "usage: $0 ROUNDS CONNECTIONS PROGRAM..." >&2; exit 2; }
AGENT_CPUS="${AGENT_CPUS:-9,10}"
CLIENT_CPUS="${CLIENT_CPUS:-11,12}"
PREFIX="${VEYRA_LAB_PREFIX:-ncl$(( $$ % 100000 ))}"
BENCH="$REPO/build/default/bench/providers/transparent_proxy_throughput_bench"
ENROLL="$REPO/build/default/tests/lab/veyra-lab-enroll"
export VEYRA_LAB_DIR
VEYRA_LAB_DIR="$(mktemp -d "/tmp/$PREFIX-lab-$$.XXXXXX")"
LAB_ROOT="$VEYRA_LAB_DIR/root"
BYPASS_ADDR=198.51.100.3
PORT=5300
AGENT_MARK=0x2
SERVER_PID=""
RESULTS="$VEYRA_LAB_DIR/results"
# shellcheck source=scripts/lab/lab-agent.sh
source "$REPO/scripts/lab/lab-agent.sh"
PROFILED=0

cleanup() {
  trap - INT TERM EXIT
  stop_agent
  if [ -n "$SERVER_PID" ]; then exec {SERVER_IN}>&- 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  "$REPO/scripts/lab.sh" down "$PREFIX" >/dev/null 2>&1 || true
  rm -rf "$VEYRA_LAB_DIR"
}
trap cleanup INT TERM EXIT




# The service's CPU time so far, in seconds (all its threads).
agent_cpu() {
  local ticks
  ticks="$(getconf CLK_TCK)"
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$AGENT_PID/stat"
}

# One latency run: prints "p50 p99"; as nobody through the agent, or as root with the agent's mark.
latency() {
  local how="$1" out
  if [ "$how" = straight ]; then
    out="$(in_client taskset -c "$CLIENT_CPUS" "$BENCH" --latency-client "$BYPASS_ADDR" "$CONNECTIONS" "$PORT" "$AGENT_MARK")"
  else
    out="$(in_client setpriv --reuid=nobody --regid=nogroup --clear-groups taskset -c "$CLIENT_CPUS" \
      "$BENCH" --latency-client "$BYPASS_ADDR" "$CONNECTIONS" "$PORT" 0)"
  fi
  awk '{ print $2, $4 }' <<<"$out"
}

measure() {
  local index="$1" held="$2" before after s a
  s="$(latency straight)"
  before="$(agent_cpu)"
  if [ -n "${PROFILE:-}" ] && [ "$index" = 0 ] && [ "$held" = 0 ] && [ "$PROFILED" = 0 ]; then
    PROFILED=1
    $PROFILE "$AGENT_PID" 2>/dev/null &
    local perf=$!
    sleep 0.5
    a="$(latency agent)"
    kill -INT "$perf"
    wait "$perf" || true
  else
    a="$(latency agent)"
  fi
  after="$(agent_cpu)"
  local cpu
  cpu="$(awk -v b="$before" -v e="$after" -v n="$CONNECTIONS" 'BEGIN { printf "%.1f", (e - b) * 1e6 / (n + 20) }')"
  echo "$index $held $s $a $cpu" >>"$RESULTS"
  echo "program $index, held $held: straight p50/p99 $s, agent p50/p99 $a, agent CPU per flow $cpu us" >&2
}

"$REPO/scripts/lab.sh" up "$PREFIX" >/dev/null
# The answer server on the bypassed address, until its input closes.
exec {SERVER_IN}> >(exec ip netns exec "$PREFIX-inet" taskset -c "$CLIENT_CPUS" "$BENCH" --answer-server "$BYPASS_ADDR" "$PORT" >"$VEYRA_LAB_DIR/answer.out")
SERVER_PID=$!
for _ in $(seq 1 100); do grep -qs ready "$VEYRA_LAB_DIR/answer.out" && break; sleep 0.1; done
grep -qs ready "$VEYRA_LAB_DIR/answer.out" || { echo "FAILED: the answer server did not start" >&2; exit 1; }

for _ in $(seq 1 "$ROUNDS"); do
  for index in "${!PROGRAMS[@]}"; do
    start_agent "${PROGRAMS[$index]}"
    measure "$index" 0
    coproc HOLD { in_client "$BENCH" --hold 10000; }
    read -r line <&"${HOLD[0]}"
    [ "$line" = ready ] || { echo "FAILED: the descriptor holder did not start" >&2; exit 1; }
    measure "$index" 1
    eval "exec ${HOLD[1]}>&-"
    wait "$HOLD_PID" 2>/dev/null || true
    stop_agent
  done
done

echo "medians of $ROUNDS interleaved rounds, $CONNECTIONS connections a run (agent on CPUs $AGENT_CPUS, client and server on $CLIENT_CPUS; load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf "%-8s %-6s %10s %10s %10s %10s %10s %10s %12s\n" program fds "str p50" "str p99" "agent p50" "agent p99" "added p50" "added p99" "CPU/flow us"
for index in "${!PROGRAMS[@]}"; do
  for held in 0 1; do
    awk -v i="$index" -v h="$held" '
      function median(a, n,   k, j, t) { for (k = 1; k <= n; k++) for (j = k + 1; j <= n; j++) if (a[j] < a[k]) { t = a[k]; a[k] = a[j]; a[j] = t }
                                        return a[int((n + 1) / 2)] }
      $1 == i && $2 == h { n++; sp50[n] = $3; sp99[n] = $4; ap50[n] = $5; ap99[n] = $6; d50[n] = $5 - $3; d99[n] = $6 - $4; cpu[n] = $7 }
      END { if (n) printf "%-8s %-6s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %12.1f\n", i, (h ? "10000" : "-"),
              median(sp50, n), median(sp99, n), median(ap50, n), median(ap99, n), median(d50, n), median(d99, n), median(cpu, n) }' "$RESULTS"
  done
done
for index in "${!PROGRAMS[@]}"; do echo "program $index: ${PROGRAMS[$index]}"; done
