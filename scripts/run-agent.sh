#!/usr/bin/env bash
# Sets up this machine, builds the agent and runs its service program in the foreground.
#
# With a cloud configured (a customer-ID file "cid.lic" in the data directory, which lies under
# $VEYRA_ROOT, or VEYRA_LAB=0), the agent runs as it is, on this machine's network.
# Without one it runs in the local lab (scripts/lab.sh): network namespaces with a lookup service,
# two datapods, a web server and a DNS server; the agent runs in the lab's client namespace with a
# data directory of its own. Ctrl-C stops the agent and removes the whole lab.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh default

AGENT=./build/default/apps/veyra-sysext/veyra-sysext
DATA_DIR="${VEYRA_ROOT:-}/Library/Application Support/Orvalle Veyr Agent"
if [ "${VEYRA_LAB:-}" = 0 ] || [ -f "$DATA_DIR/cid.lic" ]; then
  exec "$AGENT" "$@"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "run-agent: the lab needs root (network namespaces); run as root, or configure a cloud" >&2
  exit 1
fi
PREFIX="${VEYRA_LAB_PREFIX:-vlab}"
export VEYRA_LAB_DIR="${VEYRA_LAB_DIR:-$PWD/build/lab/$PREFIX}"
LAB_ROOT="$VEYRA_LAB_DIR/root"
AGENT_PID=""

cleanup() {
  trap - INT TERM EXIT
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
  fi
  ./scripts/lab.sh down "$PREFIX" || true
}
trap cleanup INT TERM EXIT

./scripts/lab.sh up "$PREFIX"
rm -rf "$LAB_ROOT"
VEYRA_ROOT="$LAB_ROOT" ./build/default/tests/lab/veyra-lab-enroll 4711 tolk.lab.test
# The lab's cloud: its lookup service, web services and datapods carry certificates of the lab's CA.
ip netns exec "$PREFIX-client" env VEYRA_ROOT="$LAB_ROOT" VEYRA_TRUSTED_ROOTS="$VEYRA_LAB_DIR/pki/ca.pem" \
  VEYRA_DATAPOD_DOMAIN=.lab.test "$AGENT" "$@" &
AGENT_PID=$!

cat <<INFO

The agent runs in the lab's client namespace ($PREFIX-client), pid $AGENT_PID.
  diagnostic log:  $LAB_ROOT/Library/Application Support/Orvalle Veyr Agent/veyr-agent-log-*.log
  status:          echo '{"scicmd":"$LAB_ROOT/run/veyra-agent/scicmd","subscribe":[""],"listen":3}' |
                     /usr/bin/python3 tests/ipc_us/service/sci_client.py
                   ("cs":3 is connected; "Datacenter" names the datapod)
  trace:           the system log (syslog), tag veyra-sysext
  lab status:      VEYRA_LAB_DIR=$VEYRA_LAB_DIR ./scripts/lab.sh status $PREFIX
  lab logs:        $VEYRA_LAB_DIR/logs (web-access.log shows who reached the web server)
  try:             ip netns exec $PREFIX-client curl http://web.lab.test/
                   (the answer names the address the web server saw: 198.51.100.11 through datapod1,
                   10.77.1.2 straight from the client)
Ctrl-C stops the agent and removes the lab.

INFO
wait "$AGENT_PID" || true
