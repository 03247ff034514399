#!/usr/bin/env bash
# Adds the cloud's services for accelerated mode and the speed test to a lab that is up
# (scripts/lab.sh up [prefix]):
#   - the concentrator: squid in the cloud namespace on 10.77.1.31, TLS on port 443 with a certificate of the lab's CA for
#     accel.veyr.orvalle.cloud (a name the agent's check of the service's certificates accepts). The
#     agent's local proxy sends its accelerated requests there (preference upstreamProxy=10.77.1.31);
#     squid carries them on to the web server from the cloud's own address and logs each request as
#     "<method> <url> [<session header>] <status>" in logs/concentrator-access.log; the session header
#     is the service's own and never goes on to the web server;
#   - the pod-check host podcheck.lab.test (198.51.100.21, port 80, in the cloud namespace; the lab's
#     DNS knows the name): the pod host's services of the cloud emulator on a public address, which the
#     speed test reaches through the tunnel (the answer then says "protected": the request comes from
#     a datapod's session) unless the agent lets it bypass.
# `scripts/lab.sh down` removes everything (the pid files are the lab's; the addresses go with the
# namespace).
#
# Usage: scripts/lab/accel-cloud.sh [prefix]    (root; state directory as scripts/lab.sh)
set -euo pipefail

REPO="$(cd "$(dirname "$0")/../.." && pwd)"
PREFIX="${1:-${VEYRA_LAB_PREFIX:-vlab}}"
if ! [[ "$PREFIX" =~ ^[a-z][a-z0-9]{0,7}$ ]]; then
  echo "accel-cloud: bad prefix" >&2
  exit 2
fi
STATE="${VEYRA_LAB_DIR:-$REPO/build/lab/$PREFIX}"
NS_CLOUD="$PREFIX-cloud"
ADDR=10.77.1.31
PORT=443
DNS_ADDR=198.51.100.2
POD_CHECK_ADDR=198.51.100.21

[ -d "$STATE/pids" ] || { echo "accel-cloud: the lab $PREFIX is not up" >&2; exit 1; }
command -v squid > /dev/null || { echo "accel-cloud: squid is not installed" >&2; exit 1; }

# squid's workers run as its own user: its folder is open to it, the key readable.
DIR="$STATE/concentrator"
rm -rf "$DIR"
mkdir -p "$DIR"
chmod 0777 "$DIR"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=accel.veyr.orvalle.cloud" \
  -keyout "$DIR/concentrator.key" -out "$DIR/concentrator.csr" 2>/dev/null
printf 'subjectAltName=DNS:accel.veyr.orvalle.cloud,IP:%s\nextendedKeyUsage=serverAuth\n' "$ADDR" > "$DIR/concentrator.ext"
openssl x509 -req -in "$DIR/concentrator.csr" -CA "$STATE/pki/ca.pem" -CAkey "$STATE/pki/ca.key" -CAcreateserial \
  -days 2 -extfile "$DIR/concentrator.ext" -out "$DIR/concentrator.pem" 2>/dev/null
chmod 0644 "$DIR/concentrator.key"

ip -n "$NS_CLOUD" addr add "$ADDR/32" dev "${PREFIX}kc"

cat > "$DIR/squid.conf" <<CONF
https_port $ADDR:$PORT tls-cert=$DIR/concentrator.pem tls-key=$DIR/concentrator.key
http_port 127.0.0.1:3130
pid_filename $DIR/squid.pid
cache_log $DIR/cache.log
logformat veyra %rm %ru [%{X-Ferrant-Authorization}>h] %>Hs
access_log stdio:$STATE/logs/concentrator-access.log veyra
cache deny all
cache_mem 8 MB
http_access allow all
request_header_access X-Ferrant-Authorization deny all
coredump_dir $DIR
shutdown_lifetime 0 seconds
via off
forwarded_for delete
max_filedescriptors 4096
dns_nameservers $DNS_ADDR
netdb_filename none
CONF
: > "$STATE/logs/concentrator-access.log"
chmod 0666 "$STATE/logs/concentrator-access.log"

ip netns exec "$NS_CLOUD" setsid squid -N -f "$DIR/squid.conf" > "$STATE/logs/concentrator.log" 2>&1 < /dev/null &
echo $! > "$STATE/pids/concentrator.pid"

ip -n "$NS_CLOUD" addr add "$POD_CHECK_ADDR/32" dev "${PREFIX}ki"
ip netns exec "$NS_CLOUD" setsid python3 "$REPO/tests/fixtures/cloud_emulator.py" --listen "$POD_CHECK_ADDR" --port 80 \
  --plain --dir "$STATE/emulator" > "$STATE/logs/podcheck.log" 2>&1 < /dev/null &
echo $! > "$STATE/pids/podcheck.pid"

for _ in $(seq 100); do
  if grep -q PORT "$STATE/logs/podcheck.log" 2>/dev/null &&
    ip netns exec "$NS_CLOUD" bash -c "exec 3<>/dev/tcp/$ADDR/$PORT" 2>/dev/null; then
    echo "accel-cloud: concentrator (squid) on $ADDR:$PORT (TLS), pod check on $POD_CHECK_ADDR:80"
    exit 0
  fi
  sleep 0.2
done
echo "accel-cloud: squid or the pod check did not come up: $(tail -n 5 "$DIR/cache.log" "$STATE/logs/podcheck.log" 2>/dev/null)" >&2
exit 1
