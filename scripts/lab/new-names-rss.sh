#!/usr/bin/env bash
# The service's memory while the machine looks up names it never looked up before, in a lab of its
# own (scripts/lab.sh, removed on exit, also after a failure).
#
# Starts the service program (veyra-sysext) in the lab's client namespace, waits until its tunnel is
# up, then has an unprivileged user resolve a new name RATE times a second (each a subdomain of
# web.lab.test, which the lab's DNS server answers with one address, through the system resolver,
# a new socket each time: every lookup is a new UDP flow through the transparent proxy and a new
# answer for the DNS snooper), and a plain web fetch through the tunnel every 10 seconds. The
# service's resident memory (VmRSS) is read every minute; a line every 5 minutes, and at the end
# the growth over the last half of the run.
#
# Usage: scripts/lab/new-names-rss.sh MINUTES PROGRAM   (root)
# Environment: RATE (lookups a second, default 7), ENROLL_PREFERENCES (name=value words for the
# lab's enrolment), AGENT_CPUS (default 9,10), CLIENT_CPUS (default 11,12), VEYRA_LAB_PREFIX
# (default "nnr" and a number from the pid), RSS_LOG (a file that gets every minute's reading).
set -euo pipefail

REPO="$(cd "$(dirname "$0")/../.." && pwd)"
MINUTES="${1:?minutes}"
PROGRAM="${2:?program}"
RATE="${RATE:-7}"
AGENT_CPUS="${AGENT_CPUS:-9,10}"
CLIENT_CPUS="${CLIENT_CPUS:-11,12}"
PREFIX="${VEYRA_LAB_PREFIX:-nnr$(( $$ % 100000 ))}"
ENROLL="$REPO/build/default/tests/lab/veyra-lab-enroll"
export VEYRA_LAB_DIR
VEYRA_LAB_DIR="$(mktemp -d "/tmp/$PREFIX-lab-$$.XXXXXX")"
LAB_ROOT="$VEYRA_LAB_DIR/root"
RSS_LOG="${RSS_LOG:-$VEYRA_LAB_DIR/rss}"
LOOKUP_PID=""
# shellcheck source=scripts/lab/lab-agent.sh
source "$REPO/scripts/lab/lab-agent.sh"

cleanup() {
  trap - INT TERM EXIT
  if [ -n "$LOOKUP_PID" ]; then kill "$LOOKUP_PID" 2>/dev/null || true; wait "$LOOKUP_PID" 2>/dev/null || true; fi
  stop_agent
  "$REPO/scripts/lab.sh" down "$PREFIX" >/dev/null 2>&1 || true
  rm -rf "$VEYRA_LAB_DIR"
}
trap cleanup INT TERM EXIT

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$AGENT_PID/status"; }

"$REPO/scripts/lab.sh" up "$PREFIX" >/dev/null
start_agent "$PROGRAM"

# The lookups, paced by the clock (a slow lookup does not lower the rate); a fetch every 10 s.
in_client setpriv --reuid=nobody --regid=nogroup --clear-groups taskset -c "$CLIENT_CPUS" python3 -c '
import socket, sys, time, urllib.request
rate = float(sys.argv[1])
start = time.monotonic()
n = 0
failed = 0
next_fetch = start
while True:
    n += 1
    name = "n%d-%d.web.lab.test" % (int(start), n)
    try:
        socket.getaddrinfo(name, 80, socket.AF_INET, socket.SOCK_STREAM)
    except OSError:
        failed += 1
    now = time.monotonic()
    if now >= next_fetch:
        next_fetch = now + 10
        try:
            urllib.request.urlopen("http://web.lab.test/", timeout=10).read()
        except OSError:
            failed += 1
    if n % 1000 == 0:
        print("%d lookups, %d failed" % (n, failed), flush=True)
    pause = start + n / rate - time.monotonic()
    if pause > 0:
        time.sleep(pause)
' "$RATE" >"$VEYRA_LAB_DIR/lookups.out" 2>&1 &
LOOKUP_PID=$!

: >"$RSS_LOG"
echo "minute rss_kb (agent pid $AGENT_PID, $RATE new names a second, agent on CPUs $AGENT_CPUS)"
for minute in $(seq 0 "$MINUTES"); do
  [ "$minute" = 0 ] || sleep 60
  kill -0 "$AGENT_PID" 2>/dev/null || { echo "FAILED: the service ended (log: $VEYRA_LAB_DIR/logs/agent.out)" >&2; exit 1; }
  kill -0 "$LOOKUP_PID" 2>/dev/null || { echo "FAILED: the lookups ended: $(tail -n 3 "$VEYRA_LAB_DIR/lookups.out")" >&2; exit 1; }
  rss="$(rss_kb)"
  echo "$minute $rss" >>"$RSS_LOG"
  if [ $(( minute % 5 )) = 0 ]; then echo "$minute $rss $(tail -n 1 "$VEYRA_LAB_DIR/lookups.out" 2>/dev/null)"; fi
done
half=$(( MINUTES / 2 ))
awk -v h="$half" -v m="$MINUTES" '$1 == h { a = $2 } $1 == m { b = $2 }
  END { printf "RSS over the last %d minutes: %d kB to %d kB, %+d kB\n", m - h, a, b, b - a }' "$RSS_LOG"
