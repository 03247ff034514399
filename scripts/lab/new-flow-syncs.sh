#!/usr/bin/env bash
# The service's synced writes (fdatasync and fsync, counted by strace) while new processes each make
# one tunnelled connection, in a lab of its own (scripts/lab.sh, removed on exit, also after a
# failure). Each connection comes from a process the agent has not seen (as curl, git and scripts
# make them): an unprivileged user (nobody) in the lab's client namespace runs FLOWS short shells one
# after another, each connecting to an echo server in the lab's internet namespace (on a tunnelled
# address), sending a line and reading its answer. Printed per program: the synced writes during the
# flows and during as long a time without any (the service's own periodic writes), and the
# difference per 1,000 new flows.
#
# Usage: scripts/lab/new-flow-syncs.sh FLOWS PROGRAM [PROGRAM...]   (root)
# Environment: AGENT_CPUS (default 9,10), VEYRA_LAB_PREFIX (default "nfs" and a number from the pid).
set -euo pipefail

REPO="$(cd "$(dirname "$0")/../.." && pwd)"
FLOWS="${1:?flows}"
shift
PROGRAMS=("$@")
[ "${#PROGRAMS[@]}" -gt 0 ] || { echo "usage: $0 FLOWS PROGRAM..." >&2; exit 2; }
command -v strace >/dev/null || { echo "SKIPPED: strace is not installed" >&2; exit 2; }
AGENT_CPUS="${AGENT_CPUS:-9,10}"
PREFIX="${VEYRA_LAB_PREFIX:-nfs$(( $$ % 100000 ))}"
ENROLL="$REPO/build/default/tests/lab/veyra-lab-enroll"
export VEYRA_LAB_DIR
VEYRA_LAB_DIR="$(mktemp -d "/tmp/$PREFIX-lab-$$.XXXXXX")"
LAB_ROOT="$VEYRA_LAB_DIR/root"
# As in idle-connections.sh: port 80 of the split-DNS server's address (tunnelled), handed to the
# echo server's port.
TARGET=198.51.100.53
PORT=80
ECHO_PORT=5400
SERVER_PID=""
TRACER=""
# shellcheck source=scripts/lab/lab-agent.sh
source "$REPO/scripts/lab/lab-agent.sh"

cleanup() {
  trap - INT TERM EXIT
  if [ -n "$TRACER" ]; then kill -INT "$TRACER" 2>/dev/null || true; wait "$TRACER" 2>/dev/null || true; fi
  stop_agent
  if [ -n "$SERVER_PID" ]; then kill -TERM "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  "$REPO/scripts/lab.sh" down "$PREFIX" >/dev/null 2>&1 || true
  rm -rf "$VEYRA_LAB_DIR"
}
trap cleanup INT TERM EXIT

cat >"$VEYRA_LAB_DIR/echo.py" <<'PY'
import asyncio, sys
async def serve(reader, writer):
    try:
        while line := await reader.readline():
            writer.write(line)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()
async def main():
    server = await asyncio.start_server(serve, sys.argv[1], int(sys.argv[2]), backlog=4096)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()
asyncio.run(main())
PY

"$REPO/scripts/lab.sh" up "$PREFIX" >/dev/null
ip netns exec "$PREFIX-inet" nft -f - <<NFT
table ip flows {
  chain pre { type nat hook prerouting priority dstnat; ip daddr $TARGET tcp dport $PORT dnat to $TARGET:$ECHO_PORT; }
}
NFT
ip netns exec "$PREFIX-inet" /usr/bin/python3 "$VEYRA_LAB_DIR/echo.py" "$TARGET" "$ECHO_PORT" >"$VEYRA_LAB_DIR/echo.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 100); do grep -qsx ready "$VEYRA_LAB_DIR/echo.out" && break; sleep 0.1; done
grep -qsx ready "$VEYRA_LAB_DIR/echo.out" || { echo "FAILED: the echo server did not start" >&2; exit 1; }

# The synced writes of the service while the command runs; prints "calls seconds".
synced_during() {
  local out="$VEYRA_LAB_DIR/strace.out" started
  strace -f -qq -c -e trace=fdatasync,fsync -o "$out" -p "$AGENT_PID" 2>/dev/null &
  TRACER=$!
  sleep 1  # attached to every thread
  started="$(date +%s.%N)"
  "$@"
  local ended
  ended="$(date +%s.%N)"
  kill -INT "$TRACER"
  wait "$TRACER" || true
  TRACER=""
  awk -v s="$started" -v e="$ended" '$NF == "total" { calls = $4 } END { printf "%d %.1f\n", calls, e - s }' "$out"
}

flows() {
  in_client setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/bash -c '
    ok=0
    for _ in $(seq 1 "$3"); do
      /bin/bash -c "exec 3<>/dev/tcp/$1/$2 && echo hello >&3 && read -r -t 10 line <&3 && [ \"\$line\" = hello ]" && ok=$((ok + 1))
    done
    echo "$ok" >"$4"' flows "$TARGET" "$PORT" "$FLOWS" "$VEYRA_LAB_DIR/answered"
}
chmod 777 "$VEYRA_LAB_DIR"

for index in "${!PROGRAMS[@]}"; do
  start_agent "${PROGRAMS[$index]}"
  read -r busy seconds < <(synced_during flows)
  read -r quiet _ < <(synced_during sleep "$seconds")
  answered="$(cat "$VEYRA_LAB_DIR/answered")"
  awk -v b="$busy" -v q="$quiet" -v n="$FLOWS" -v a="$answered" -v s="$seconds" -v p="${PROGRAMS[$index]}" -v i="$index" 'BEGIN {
    printf "program %d: %d new flows (%d answered) in %.1f s: %d synced writes, %d in as long without flows: %.0f per 1,000 new flows (%s)\n",
      i, n, a, s, b, q, (b - q) * 1000 / n, p }'
  stop_agent
done
