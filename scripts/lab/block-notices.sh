#!/usr/bin/env bash
# Adds the cloud's block notifications to a lab that is up (scripts/lab.sh up [prefix]):
#   - the block-notification service, wss://10.77.1.21:8443/notify (the cloud's certificate), and
#   - its CONNECT proxy, tinyproxy on 10.77.1.21:3128 (reached through the tunnel), in the cloud
#     namespace; and
#   - the block page: plain HTTP that the datapods carry to blocked.lab.test is answered with a block
#     page (403) instead of being refused, and each connected agent gets a block notice.
# The agent takes them with the preferences blockNotificationService=wss://10.77.1.21:8443/notify and
# blockNotificationProxy=10.77.1.21:3128 (and podHost/clientIdHost of the lab, whose whoami answer
# starts its client). Logs: logs/block-notices.log, logs/notice-proxy.log. `scripts/lab.sh down`
# removes everything (the processes' pid files are the lab's).
#
# Usage: scripts/lab/block-notices.sh [prefix]    (root; state directory as scripts/lab.sh)
set -euo pipefail

REPO="$(cd "$(dirname "$0")/../.." && pwd)"
PREFIX="${1:-${VEYRA_LAB_PREFIX:-vlab}}"
if ! [[ "$PREFIX" =~ ^[a-z][a-z0-9]{0,7}$ ]]; then
  echo "block-notices: bad prefix" >&2
  exit 2
fi
STATE="${VEYRA_LAB_DIR:-$REPO/build/lab/$PREFIX}"
NS_CLOUD="$PREFIX-cloud"
SERVICE_ADDR=10.77.1.21
WS_PORT=8443
PAGE_PORT=8080
PROXY_PORT=3128
BLOCKED_ADDR=198.51.100.4

[ -d "$STATE/pids" ] || { echo "block-notices: the lab $PREFIX is not up" >&2; exit 1; }

ip netns exec "$NS_CLOUD" setsid /usr/bin/python3 "$REPO/scripts/lab/block_notice_server.py" --listen "$SERVICE_ADDR" \
  --ws-port "$WS_PORT" --page-port "$PAGE_PORT" --cert "$STATE/pki/cloud.pem" --key "$STATE/pki/cloud.key" \
  > "$STATE/logs/block-notices.log" 2>&1 < /dev/null &
echo $! > "$STATE/pids/blocknotices.pid"

cat > "$STATE/run/notice-proxy.conf" <<CONF
Port $PROXY_PORT
Listen $SERVICE_ADDR
Timeout 3600
MaxClients 20
LogFile "$STATE/logs/notice-proxy.log"
LogLevel Connect
Allow 10.8.0.0/16
ConnectPort $WS_PORT
CONF
ip netns exec "$NS_CLOUD" setsid tinyproxy -d -c "$STATE/run/notice-proxy.conf" \
  > "$STATE/logs/notice-proxy.out" 2>&1 < /dev/null &
echo $! > "$STATE/pids/noticeproxy.pid"

# The cloud answers plain HTTP to the blocked host with its block page.
ip netns exec "$NS_CLOUD" nft add rule ip veyralab pre ip saddr 10.8.0.0/16 ip daddr "$BLOCKED_ADDR" tcp dport 80 \
  dnat to "$SERVICE_ADDR:$PAGE_PORT"

for _ in $(seq 50); do
  if grep -q LISTENING "$STATE/logs/block-notices.log" 2>/dev/null &&
    ip netns exec "$NS_CLOUD" bash -c "exec 3<>/dev/tcp/$SERVICE_ADDR/$PROXY_PORT" 2>/dev/null; then
    echo "block notifications: wss://$SERVICE_ADDR:$WS_PORT/notify through $SERVICE_ADDR:$PROXY_PORT"
    exit 0
  fi
  sleep 0.2
done
echo "block-notices: the service or its proxy did not come up: $(tail -n 3 "$STATE/logs/block-notices.log")" >&2
exit 1
