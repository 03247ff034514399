#!/usr/bin/env bash
# New-connection and name-lookup latency through the whole service against the straight path (the
# service stopped), in a lab of its own (scripts/lab.sh, removed on exit, also after a failure).
#
# Each round, for each given service program (veyra-sysext): first the straight path, with no
# service running in the lab's client namespace; then the stock OpenVPN 2.6 client started there
# against the same datapod (the lab's datapod emulator, the one the service uses), with a route for
# the answer server's address through its tunnel, and the connection kinds through it (the
# reference for the tunnel's own share: the datapod emulator's work is on both); then the program
# started there (waiting until its tunnel is up) and the same again through it. Each time, as an
# unprivileged user:
#   conn-known  connections one after another from one process (connect, 64-byte request, 64-byte
#               answer, close) to an answer server in the lab's internet namespace, tunnelled: every
#               connection takes the transparent proxy, the owner lookup, the routing engine's
#               decision, the flow copier and the tunnel to the datapod emulator;
#   conn-new    one such connection from each of many new processes (as curl, git and scripts make
#               them), each timing its own first connection;
#   conn-paced  conn-known with PACED_PAUSE_US (default 2000) slept between two connections: a
#               known process whose connections come as far apart as the new processes' of
#               conn-new do, so that the service is as idle before each (what conn-new costs over
#               it is the new process's own share; what conn-paced costs over conn-known, the idle
#               service's);
#   dns-known   getaddrinfo of a name (the lab's bypassed one), again and again in one process
#               (each lookup a new UDP flow through the service);
#   dns-new     the first getaddrinfo of each of many new processes;
#   conn-busy   conn-known under a moderate load: BUSY_STREAMS more processes (default 4) each making
#               such connections to the same server over the same path, one after another with
#               BUSY_PAUSE_US (default 2000) between them, while the measured process makes its own.
#   execs       EXECS programs (default 2000; /bin/true) started one after another, none of them
#               making a socket: what every program started on the machine costs the service (its
#               CPU "per flow" is per program; the figures are the loop's time per program).
# Then all four again while EXTRA_PROCESSES more processes hold EXTRA_DESCRIPTORS descriptors
# between them (started here, stopped by their pids; EXTRA_PROCESSES=0 leaves this out). Rounds
# interleave the programs; the figures are medians. The service's (and the stock client's) CPU per
# flow comes from its /proc stat; under conn-busy the flows counted are the measured process's and
# the load's. The stock client runs the connection kinds only, and not beside the extra processes.
#
# Usage: scripts/lab/new-connection-latency.sh ROUNDS CONNECTIONS PROGRAM [PROGRAM...]   (root)
# Environment: NEW_PROCESSES (new processes a run, default 200; also the lookups of dns-known),
# EXTRA_PROCESSES (default 2000), EXTRA_DESCRIPTORS (default 50000), ENROLL_PREFERENCES (name=value
# words for the lab's enrolment, for example EnableTrace=false; the lab turns the trace on),
# KINDS (the kinds to run, default "conn-known conn-new dns-known dns-new conn-busy"; also execs),
# EXECS (the programs of execs, default 2000), STOCK (0: no
# stock client; default 1 when /usr/sbin/openvpn exists), AGENT_CPUS (default 9,10; the stock client
# runs there too), CLIENT_CPUS (default 11,12), DATAPOD_CPUS (the datapod emulator's, default
# CLIENT_CPUS), VEYRA_LAB_PREFIX (default "ncl" and a
# number from the pid), PROFILE (a command that attaches to the pid it is given and stops on
# SIGINT, for the first program's first run of PROFILE_KIND (default conn-new) through it, for example
# PROFILE="perf record -q -e cpu-clock -F 4999 -g -o /tmp/agent.perf -p" or "strace -c -f -o /tmp/agent.strace -p"),
# VEYRA_LAB_LOCK (a lock file shared with lab programs and other measurements: the run holds it from
# its start to its end, its descriptor closed in every process the run starts).
set -euo pipefail

if [ -n "${VEYRA_LAB_LOCK:-}" ] && [ -z "${VEYRA_LAB_LOCK_HELD:-}" ]; then
    export VEYRA_LAB_LOCK_HELD=1
    exec flock -o "$VEYRA_LAB_LOCK" "$0" "$@"
fi

REPO="$(cd "$(dirname "$0")/../.." && pwd)"
ROUNDS="${1:?rounds}"
CONNECTIONS="${2:?connections}"
shift 2
PROGRAMS=("$@")
[ "${#PROGRAMS[@]}" -gt 0 ] || { echo "usage: $0 ROUNDS CONNECTIONS PROGRAM..." >&2; exit 2; }
AGENT_CPUS="${AGENT_CPUS:-9,10}"
CLIENT_CPUS="${CLIENT_CPUS:-11,12}"
DATAPOD_CPUS="${DATAPOD_CPUS:-$CLIENT_CPUS}"
PREFIX="${VEYRA_LAB_PREFIX:-ncl$(( $$ % 100000 ))}"
BENCH="$REPO/build/default/bench/providers/transparent_proxy_throughput_bench"
CLIENT="$REPO/build/default/bench/providers/new_process_latency_bench"
NEW_PROCESSES="${NEW_PROCESSES:-200}"
EXTRA_PROCESSES="${EXTRA_PROCESSES:-2000}"
EXTRA_DESCRIPTORS="${EXTRA_DESCRIPTORS:-50000}"
BYPASS_NAME=bypass.lab.test
read -r -a KINDS <<<"${KINDS:-conn-known conn-new dns-known dns-new conn-busy}"
BUSY_STREAMS="${BUSY_STREAMS:-4}"
BUSY_PAUSE_US="${BUSY_PAUSE_US:-2000}"
PACED_PAUSE_US="${PACED_PAUSE_US:-2000}"
EXECS="${EXECS:-2000}"
STOCK="${STOCK:-$([ -x /usr/sbin/openvpn ] && echo 1 || echo 0)}"
STOCK_PID=""
BUSY_PIDS=()
BUSY_FLOWS=0
HOLDERS_PID=""
ENROLL="$REPO/build/default/tests/lab/veyra-lab-enroll"
export VEYRA_LAB_DIR
VEYRA_LAB_DIR="$(mktemp -d "/tmp/$PREFIX-lab-$$.XXXXXX")"
LAB_ROOT="$VEYRA_LAB_DIR/root"
# The lab tunnels web ports only (an address the routing policy bypasses is passed by the kernel,
# past the service): the connections go to port 80 of the split-DNS server's address, which the
# internet namespace hands to the answer server's port.
TARGET_ADDR=198.51.100.53
TARGET_PORT=80
PORT=5300
SERVER_PID=""
RESULTS="$VEYRA_LAB_DIR/results"
# shellcheck source=scripts/lab/lab-agent.sh
source "$REPO/scripts/lab/lab-agent.sh"
PROFILED=0

cleanup() {
  trap - INT TERM EXIT
  stop_busy
  stop_holders
  stop_agent
  stop_stock
  if [ -n "$SERVER_PID" ]; then exec {SERVER_IN}>&- 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  "$REPO/scripts/lab.sh" down "$PREFIX" >/dev/null 2>&1 || true
  rm -rf "$VEYRA_LAB_DIR"
}
trap cleanup INT TERM EXIT




# A process's CPU time so far, in seconds (all its threads): the service's or the stock client's.
proc_cpu() {
  local ticks
  ticks="$(getconf CLK_TCK)"
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"
}

# The stock OpenVPN 2.6 client in the client namespace, against the first datapod (the service's
# own datapod, the emulator: it takes any credential), on the service's CPUs; only the answer
# server's address goes through its tunnel.
start_stock() {
  local dir="$VEYRA_LAB_DIR/stock"
  mkdir -p "$dir"
  printf 'lab-user\nlab-user\n' >"$dir/auth.txt"
  chmod 600 "$dir/auth.txt"
  cat >"$dir/client.conf" <<CONF
client
dev ${PREFIX}st
dev-type tun
proto udp
remote 10.77.1.11 443
nobind
ca $VEYRA_LAB_DIR/pki/ca.pem
auth-user-pass $dir/auth.txt
data-ciphers AES-128-CBC
cipher AES-128-CBC
auth SHA1
disable-dco
tls-version-min 1.2
route $TARGET_ADDR 255.255.255.255
explicit-exit-notify 1
verb 3
log $dir/client.log
writepid $dir/client.pid
CONF
  rm -f "$dir/client.log" "$dir/client.pid"
  in_client taskset -c "$AGENT_CPUS" openvpn --config "$dir/client.conf" --daemon
  for _ in $(seq 1 300); do
    if grep -qs "Initialization Sequence Completed" "$dir/client.log"; then
      STOCK_PID="$(cat "$dir/client.pid")"
      return 0
    fi
    sleep 0.1
  done
  echo "FAILED: the stock client did not connect: $(tail -n 5 "$dir/client.log" 2>/dev/null)" >&2
  [ -s "$dir/client.pid" ] && kill "$(cat "$dir/client.pid")" 2>/dev/null
  exit 1
}

stop_stock() {
  [ -n "$STOCK_PID" ] || return 0
  kill -TERM "$STOCK_PID" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$STOCK_PID" 2>/dev/null || break; sleep 0.1; done
  STOCK_PID=""
}

# The moderate load of conn-busy: BUSY_STREAMS processes making connections until stopped.
start_busy() {
  local i
  BUSY_PIDS=()
  for i in $(seq 1 "$BUSY_STREAMS"); do
    # Not through in_client: a function would run in a subshell of its own, and $! be that shell's.
    ip netns exec "$PREFIX-client" setpriv --reuid=nobody --regid=nogroup --clear-groups taskset -c "$CLIENT_CPUS" \
      "$CLIENT" --background "$TARGET_ADDR" "$TARGET_PORT" "$BUSY_PAUSE_US" >"$VEYRA_LAB_DIR/busy.$i" &
    BUSY_PIDS+=("$!")
  done
  sleep 0.3
}

# Stops the load by its pids; BUSY_FLOWS is the connections it made.
stop_busy() {
  local pid i n
  BUSY_FLOWS=0
  [ "${#BUSY_PIDS[@]}" -gt 0 ] || return 0
  for pid in "${BUSY_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${BUSY_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for i in $(seq 1 "${#BUSY_PIDS[@]}"); do
    n="$(awk '$1 == "flows" { print $2 }' "$VEYRA_LAB_DIR/busy.$i" 2>/dev/null)"
    BUSY_FLOWS=$((BUSY_FLOWS + ${n:-0}))
  done
  BUSY_PIDS=()
}

# One run of a kind, as nobody: prints "p50 p99 flows".
run_kind() {
  local kind="$1" out flows
  local client=(in_client setpriv --reuid=nobody --regid=nogroup --clear-groups taskset -c "$CLIENT_CPUS" "$CLIENT")
  case "$kind" in
    conn-known | conn-busy) out="$("${client[@]}" --connections "$TARGET_ADDR" "$TARGET_PORT" 0 "$CONNECTIONS" known)"; flows=$((CONNECTIONS + 20)) ;;
    conn-new) out="$("${client[@]}" --connections "$TARGET_ADDR" "$TARGET_PORT" 0 "$NEW_PROCESSES" new)"; flows=$((NEW_PROCESSES + 20)) ;;
    conn-paced) out="$("${client[@]}" --connections "$TARGET_ADDR" "$TARGET_PORT" 0 "$NEW_PROCESSES" known "$PACED_PAUSE_US")"; flows=$((NEW_PROCESSES + 20)) ;;
    dns-known) out="$("${client[@]}" --lookups "$BYPASS_NAME" "$NEW_PROCESSES" known)"; flows=$((NEW_PROCESSES + 20)) ;;
    dns-new) out="$("${client[@]}" --lookups "$BYPASS_NAME" "$NEW_PROCESSES" new)"; flows=$((NEW_PROCESSES + 20)) ;;
    execs)
      local start took
      start="$(date +%s%N)"
      in_client setpriv --reuid=nobody --regid=nogroup --clear-groups taskset -c "$CLIENT_CPUS" \
        sh -c 'i=0; while [ "$i" -lt "$1" ]; do /bin/true; i=$((i + 1)); done' sh "$EXECS"
      took="$(awk -v s="$start" -v e="$(date +%s%N)" -v n="$EXECS" 'BEGIN { printf "%.1f", (e - s) / 1000 / n }')"
      out="p50 $took p99 $took"; flows="$EXECS" ;;
  esac
  awk -v f="$flows" '{ print $2, $4, f }' <<<"$out"
}

# The extra processes, as nobody in the client namespace, until their input closes.
start_holders() {
  coproc HOLD { in_client setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$CLIENT" --hold-processes "$EXTRA_PROCESSES" "$EXTRA_DESCRIPTORS"; }
  HOLDERS_PID="$HOLD_PID"
  local line=""
  read -r line <&"${HOLD[0]}" || true
  [ "$line" = ready ] || { echo "FAILED: the extra processes did not start" >&2; exit 1; }
}

stop_holders() {
  [ -n "$HOLDERS_PID" ] || return 0
  eval "exec ${HOLD[1]}>&-" 2>/dev/null || true
  wait "$HOLDERS_PID" 2>/dev/null || true
  HOLDERS_PID=""
}

# Every kind once: "program side load kind p50 p99 cpu" lines (cpu per flow in us of the service
# or the stock client; - straight).
measure() {
  local index="$1" side="$2" load="$3" kind p50 p99 flows before after cpu perf pid=""
  case "$side" in agent) pid="$AGENT_PID" ;; stock) pid="$STOCK_PID" ;; esac
  for kind in "${KINDS[@]}"; do
    if [ "$side" = stock ] && [[ "$kind" != conn-known && "$kind" != conn-busy && "$kind" != conn-paced ]]; then continue; fi
    perf=""
    if [ -n "$pid" ]; then
      before="$(proc_cpu "$pid")"
      if [ "$side" = agent ] && [ -n "${PROFILE:-}" ] && [ "$index" = 0 ] && [ "$load" = 0 ] && [ "$kind" = "${PROFILE_KIND:-conn-new}" ] && [ "$PROFILED" = 0 ]; then
        PROFILED=1
        $PROFILE "$AGENT_PID" 2>/dev/null &
        perf=$!
        sleep 0.5
      fi
    fi
    if [ "$kind" = conn-busy ]; then start_busy; fi
    read -r p50 p99 flows < <(run_kind "$kind")
    [ -n "$p50" ] || { echo "FAILED: $kind ($side, load $load) gave no figures" >&2; exit 1; }
    if [ "$kind" = conn-busy ]; then stop_busy; flows=$((flows + BUSY_FLOWS)); fi
    if [ -n "$pid" ]; then after="$(proc_cpu "$pid")"; fi
    cpu=-
    if [ -n "$pid" ]; then
      if [ -n "$perf" ]; then kill -INT "$perf"; wait "$perf" || true; fi
      cpu="$(awk -v b="$before" -v e="$after" -v n="$flows" 'BEGIN { printf "%.1f", (e - b) * 1e6 / n }')"
    fi
    echo "$index $side $load $kind $p50 $p99 $cpu" >>"$RESULTS"
    echo "program $index, $side, load $load, $kind: p50/p99 $p50/$p99 us, CPU per flow $cpu us (loadavg $(cut -d' ' -f1 /proc/loadavg))" >&2
  done
}

"$REPO/scripts/lab.sh" up "$PREFIX" >/dev/null
# The datapod both tunnels use, on CPUs of its own choosing no more: beside the clients and the
# answer server (which wait for each other), away from the busy rest of the machine.
taskset -a -pc "$DATAPOD_CPUS" "$(cat "$VEYRA_LAB_DIR/pids/datapod1.pid")" >/dev/null
ip netns exec "$PREFIX-inet" nft -f - <<NFT
table ip answers {
  chain pre { type nat hook prerouting priority dstnat; ip daddr $TARGET_ADDR tcp dport $TARGET_PORT dnat to $TARGET_ADDR:$PORT; }
}
NFT
# The answer server on the bypassed address, until its input closes.
exec {SERVER_IN}> >(exec ip netns exec "$PREFIX-inet" taskset -c "$CLIENT_CPUS" "$BENCH" --answer-server "$TARGET_ADDR" "$PORT" >"$VEYRA_LAB_DIR/answer.out")
SERVER_PID=$!
for _ in $(seq 1 100); do grep -qs ready "$VEYRA_LAB_DIR/answer.out" && break; sleep 0.1; done
grep -qs ready "$VEYRA_LAB_DIR/answer.out" || { echo "FAILED: the answer server did not start" >&2; exit 1; }

SIDES=(straight agent)
[ "$STOCK" = 1 ] && SIDES=(straight stock agent)
LOAD_START="$(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq 1 "$ROUNDS"); do
  for index in "${!PROGRAMS[@]}"; do
    for side in "${SIDES[@]}"; do
      if [ "$side" = agent ]; then start_agent "${PROGRAMS[$index]}"; fi
      if [ "$side" = stock ]; then start_stock; fi
      # Names resolve through the lab's server (the straight path) or through the service.
      measure "$index" "$side" 0
      if [ "$EXTRA_PROCESSES" -gt 0 ] && [ "$side" != stock ]; then
        start_holders
        measure "$index" "$side" 1
        stop_holders
      fi
      if [ "$side" = agent ]; then stop_agent; fi
      if [ "$side" = stock ]; then stop_stock; fi
    done
  done
done

echo "medians of $ROUNDS interleaved rounds; conn-known $CONNECTIONS connections a run, $NEW_PROCESSES new processes (and known-process lookups) a run; conn-busy: conn-known beside $BUSY_STREAMS processes making connections with ${BUSY_PAUSE_US} us between; load 1: $EXTRA_PROCESSES more processes holding $EXTRA_DESCRIPTORS descriptors (agent and stock client on CPUs $AGENT_CPUS, clients and server on $CLIENT_CPUS; machine load at start: $LOAD_START, at end: $(cut -d' ' -f1-3 /proc/loadavg))"
printf "%-8s %-5s %-10s %10s %10s %10s %10s %10s %10s %10s %10s %12s %12s\n" program load kind "str p50" "str p99" \
  "stock p50" "stock p99" "agent p50" "agent p99" "added p50" "over stock" "CPU/flow us" "stock CPU us"
awk '
  function median(a, n,   k, j, t) { for (k = 1; k <= n; k++) for (j = k + 1; j <= n; j++) if (a[j] < a[k]) { t = a[k]; a[k] = a[j]; a[j] = t }
                                    return a[int((n + 1) / 2)] }
  { key = $1 " " $3 " " $4; if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
    if ($2 == "straight") { ns[key]++; s50[key, ns[key]] = $5; s99[key, ns[key]] = $6 }
    else if ($2 == "stock") { nk[key]++; k50[key, nk[key]] = $5; k99[key, nk[key]] = $6; kc[key, nk[key]] = $7 }
    else { na[key]++; a50[key, na[key]] = $5; a99[key, na[key]] = $6; c[key, na[key]] = $7 } }
  function med(arr, key, n,   i, v) { for (i = 1; i <= n; i++) v[i] = arr[key, i]; return median(v, n) }
  function cell(x) { return x == "" ? "-" : sprintf("%.1f", x) }
  END {
    for (i = 1; i <= keys; i++) {
      key = order[i]; split(key, part, " ")
      sp50 = med(s50, key, ns[key]); ap50 = med(a50, key, na[key])
      added[key] = ap50 - sp50
      kp50 = kp99 = kcpu = over = ""
      if (nk[key] > 0) { kp50 = med(k50, key, nk[key]); kp99 = med(k99, key, nk[key]); kcpu = med(kc, key, nk[key]); over = ap50 - kp50 }
      printf "%-8s %-5s %-10s %10.1f %10.1f %10s %10s %10.1f %10.1f %10.1f %10s %12.1f %12s\n", part[1], part[2], part[3], sp50, med(s99, key, ns[key]),
        cell(kp50), cell(kp99), ap50, med(a99, key, na[key]), added[key], cell(over), med(c, key, na[key]), cell(kcpu)
    }
    print ""
    print "a new process over a known one (added p50, us; goal at most 300):"
    for (i = 1; i <= keys; i++) {
      key = order[i]; split(key, part, " ")
      if (part[3] == "conn-new") printf "  program %s load %s: connection %+.1f\n", part[1], part[2], added[key] - added[part[1] " " part[2] " conn-known"]
      if (part[3] == "conn-new" && ((part[1] " " part[2] " conn-paced") in added))
        printf "  program %s load %s: connection %+.1f over a known one as far apart (conn-paced)\n", part[1], part[2], added[key] - added[part[1] " " part[2] " conn-paced"]
      if (part[3] == "conn-paced") printf "  program %s load %s: paced known connection %+.1f over conn-known\n", part[1], part[2], added[key] - added[part[1] " " part[2] " conn-known"]
      if (part[3] == "dns-new") printf "  program %s load %s: lookup %+.1f\n", part[1], part[2], added[key] - added[part[1] " " part[2] " dns-known"]
    }
  }' "$RESULTS"
for index in "${!PROGRAMS[@]}"; do echo "program $index: ${PROGRAMS[$index]}"; done
