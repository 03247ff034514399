#!/usr/bin/env bash
# Many idle tunnelled connections through the whole service, in a lab of its own (scripts/lab.sh,
# removed on exit, also after a failure).
#
# An unprivileged user (nobody) in the lab's client namespace opens CONNECTIONS connections together
# to an echo server in the lab's internet namespace (on a tunnelled address), checks each with one
# exchange, leaves them all idle for HOLD seconds, then checks each again. A connection is cut when
# its second exchange fails (reset, end or no answer within 20 s). Printed per program: the
# connections cut, the client namespace's TcpExtTCPAbortOnTimeout, the tunnel device's transmit
# drops, and the connections the echo server still holds once the holder has closed them all
# (half-open: the far end of a connection the agent ended without a word). Also printed: the
# service's CPU (all its threads, % of one core, from its /proc stat) over WINDOW seconds with no
# connection held, and over the last WINDOW seconds of the hold (ending 5 s before the second
# exchanges). The connections' keepalive probes begin after 1 to 2 minutes of idleness: a HOLD of
# 200 s or more measures them.
#
# Usage: scripts/lab/idle-connections.sh CONNECTIONS HOLD PROGRAM [PROGRAM...]   (root)
# Environment: AGENT_CPUS (default 9,10), VEYRA_LAB_PREFIX (default "idl" and a number from the pid),
# WINDOW (default 60 s, at most HOLD minus 15 s), PROFILE (a command that attaches to the pid it is
# given and stops on SIGINT, run over the first program's held window, for example
# PROFILE="perf record -q -e cpu-clock -F 999 -g -o /tmp/idle.perf -p" or "strace -c -f -o /tmp/idle.strace -p").
set -euo pipefail

REPO="$(cd "$(dirname "$0")/../.." && pwd)"
CONNECTIONS="${1:?connections}"
HOLD="${2:?hold seconds}"
shift 2
PROGRAMS=("$@")
[ "${#PROGRAMS[@]}" -gt 0 ] || { echo "usage: $0 CONNECTIONS HOLD PROGRAM..." >&2; exit 2; }
AGENT_CPUS="${AGENT_CPUS:-9,10}"
PREFIX="${VEYRA_LAB_PREFIX:-idl$(( $$ % 100000 ))}"
WINDOW="${WINDOW:-$(( HOLD >= 75 ? 60 : HOLD - 15 ))}"
[ "$WINDOW" -ge 5 ] && [ "$HOLD" -ge $(( WINDOW + 10 )) ] || { echo "HOLD must be at least WINDOW + 10 s, WINDOW at least 5 s" >&2; exit 2; }
ENROLL="$REPO/build/default/tests/lab/veyra-lab-enroll"
export VEYRA_LAB_DIR
VEYRA_LAB_DIR="$(mktemp -d "/tmp/$PREFIX-lab-$$.XXXXXX")"
LAB_ROOT="$VEYRA_LAB_DIR/root"
# The holder's program, readable by the unprivileged user it runs as.
HOLDER_DIR="$(mktemp -d "/tmp/$PREFIX-holder-$$.XXXXXX")"
chmod 755 "$HOLDER_DIR"
# The lab tunnels web ports only, and its web server holds them on every address of the internet
# namespace: the connections go to port 80 of the split-DNS server's address, which the namespace
# hands to the echo server's port.
TARGET=198.51.100.53
PORT=80
ECHO_PORT=5400
SERVER_PID=""
HOLDER_PID=""
# shellcheck source=scripts/lab/lab-agent.sh
source "$REPO/scripts/lab/lab-agent.sh"

cleanup() {
  trap - INT TERM EXIT
  if [ -n "$HOLDER_PID" ]; then kill -TERM "$HOLDER_PID" 2>/dev/null || true; wait "$HOLDER_PID" 2>/dev/null || true; fi
  stop_agent
  if [ -n "$SERVER_PID" ]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  "$REPO/scripts/lab.sh" down "$PREFIX" >/dev/null 2>&1 || true
  rm -rf "$VEYRA_LAB_DIR" "$HOLDER_DIR"
}
trap cleanup INT TERM EXIT

# The echo server: answers every line; on SIGUSR1 writes how many connections it holds.
cat >"$VEYRA_LAB_DIR/echo.py" <<'PY'
import asyncio, signal, sys
held = set()
peers = set()
async def serve(reader, writer):
    held.add(writer)
    peers.add(writer.get_extra_info("peername")[0])
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            writer.write(line)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        held.discard(writer)
        writer.close()
async def main():
    server = await asyncio.start_server(serve, sys.argv[1], int(sys.argv[2]), backlog=4096)
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, lambda: open(sys.argv[3], "w").write("%d from %s\n" % (len(held), " ".join(sorted(peers)))))
    print("ready", flush=True)
    async with server:
        await server.serve_forever()
asyncio.run(main())
PY
chmod 644 "$HOLDER_DIR"/*.py 2>/dev/null || true

# The holder: opens the connections together, one exchange each, idle, one more exchange each.
cat >"$HOLDER_DIR/hold.py" <<'PY'
import asyncio, sys
host, port, count, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
async def exchange(conn, text):
    reader, writer = conn
    writer.write(text)
    await writer.drain()
    return await asyncio.wait_for(reader.readline(), 20) == text
async def one(index):
    try:
        conn = await asyncio.wait_for(asyncio.open_connection(host, port), 60)
        return conn if await exchange(conn, b"hello %d\n" % index) else None
    except (OSError, asyncio.TimeoutError):
        return None
async def again(conn, index):
    if conn is None:
        return False
    try:
        return await exchange(conn, b"again %d\n" % index)
    except (OSError, asyncio.TimeoutError):
        return False
async def main():
    conns = await asyncio.gather(*(one(i) for i in range(count)))
    opened = sum(1 for c in conns if c is not None)
    print("opened %d" % opened, flush=True)
    await asyncio.sleep(hold)
    alive = await asyncio.gather(*(again(c, i) for i, c in enumerate(conns)))
    print("alive %d cut %d" % (sum(alive), opened - sum(alive)), flush=True)
asyncio.run(main())
PY
chmod 644 "$HOLDER_DIR"/*.py 2>/dev/null || true

# The service's CPU time so far, in seconds (all its threads).
agent_cpu() {
  awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$AGENT_PID/stat"
}
# The service's CPU over the next $1 seconds, in % of one core; profiled when $2 is 1.
agent_load() {
  local seconds="$1" profile="${2:-0}" before after started ended perf=""
  if [ "$profile" = 1 ] && [ -n "${PROFILE:-}" ]; then $PROFILE "$AGENT_PID" 2>/dev/null & perf=$!; fi
  started="$(date +%s.%N)"
  before="$(agent_cpu)"
  sleep "$seconds"
  after="$(agent_cpu)"
  ended="$(date +%s.%N)"
  if [ -n "$perf" ]; then kill -INT "$perf"; wait "$perf" || true; fi
  awk -v b="$before" -v a="$after" -v s="$started" -v e="$ended" 'BEGIN { printf "%.1f", (a - b) * 100 / (e - s) }'
}

aborts() { in_client nstat -az TcpExtTCPAbortOnTimeout | awk '$1 == "TcpExtTCPAbortOnTimeout" { print $2 }'; }
tx_dropped() { in_client cat /sys/class/net/veyra0/statistics/tx_dropped 2>/dev/null || echo "?"; }

"$REPO/scripts/lab.sh" up "$PREFIX" >/dev/null
ip netns exec "$PREFIX-inet" nft -f - <<NFT
table ip idle {
  chain pre { type nat hook prerouting priority dstnat; ip daddr $TARGET tcp dport $PORT dnat to $TARGET:$ECHO_PORT; }
}
NFT
ip netns exec "$PREFIX-inet" prlimit --nofile=16384:16384 /usr/bin/python3 "$VEYRA_LAB_DIR/echo.py" "$TARGET" "$ECHO_PORT" "$VEYRA_LAB_DIR/held" \
  >"$VEYRA_LAB_DIR/echo.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 100); do grep -qsx ready "$VEYRA_LAB_DIR/echo.out" && break; sleep 0.1; done
grep -qsx ready "$VEYRA_LAB_DIR/echo.out" || { echo "FAILED: the echo server did not start" >&2; cat "$VEYRA_LAB_DIR/echo.out" >&2; exit 1; }

# How many connections the echo server holds now (and from which addresses).
held() {
  rm -f "$VEYRA_LAB_DIR/held"
  kill -USR1 "$SERVER_PID" || { echo "FAILED: the echo server ended" >&2; cat "$VEYRA_LAB_DIR/echo.out" >&2; exit 1; }
  for _ in $(seq 1 50); do [ -s "$VEYRA_LAB_DIR/held" ] && break; sleep 0.1; done
  cat "$VEYRA_LAB_DIR/held"
}

for index in "${!PROGRAMS[@]}"; do
  start_agent "${PROGRAMS[$index]}"
  aborted="$(aborts)"
  dropped="$(tx_dropped)"
  before="$(held | cut -d' ' -f1)"
  quiet="$(agent_load "$WINDOW")"
  in_client prlimit --nofile=16384:16384 setpriv --reuid=nobody --regid=nogroup --clear-groups \
    /usr/bin/python3 "$HOLDER_DIR/hold.py" "$TARGET" "$PORT" "$CONNECTIONS" "$HOLD" >"$VEYRA_LAB_DIR/hold.out" &
  HOLDER_PID=$!
  until grep -qs '^opened' "$VEYRA_LAB_DIR/hold.out"; do
    kill -0 "$HOLDER_PID" 2>/dev/null || break
    sleep 0.1
  done
  sleep $(( HOLD - WINDOW - 5 ))
  loaded="$(agent_load "$WINDOW" $(( index == 0 )))"
  wait "$HOLDER_PID" || true
  HOLDER_PID=""
  result="$(tr '\n' ' ' <"$VEYRA_LAB_DIR/hold.out")"
  # The connections the holder closed reach the server first; what it then holds are half-open.
  sleep 5
  now="$(held)"
  echo "program $index: $result; TcpExtTCPAbortOnTimeout +$(( $(aborts) - aborted )); veyra0 tx_dropped +$(( $(tx_dropped) - dropped )); half-open at the echo server +$(( ${now%% *} - before )) (peers ${now#* from }); agent CPU ${quiet} % of a core without connections, ${loaded} % held idle (${WINDOW} s each, the last of a ${HOLD} s hold) (${PROGRAMS[$index]})"
  stop_agent
done
