#!/usr/bin/env bash
# The agent's local lab: three network namespaces on this machine, made and removed by this script.
#
#   <prefix>-client    where the agent runs (its data directory under <state>/root)
#   <prefix>-cloud     the cloud emulator (lookup service) on 10.77.1.1:443 and two datapods (the
#                      datapod emulator) on 10.77.1.11 and 10.77.1.12 (UDP 443, the agent's datapod
#                      port; sessions get addresses of 10.8.1.0/24 and 10.8.2.0/24); it routes the
#                      client's traffic and the datapods' decrypted traffic (from their TUN devices)
#                      to the internet namespace, the latter from the datapod's own address
#                      (198.51.100.11, 198.51.100.12). run/datapod<n>.status lists each datapod's sessions;
#                      the first word of run/datapod<n>.ca-status, when that file exists, is the
#                      datapod's client-authentication answer (DENY, BLOCK, PASSIVE, ...), and the
#                      number in run/datapod<n>.tun-mtu the tun MTU its key exchange announces
#                      (else 1500). The pod
#                      host's services (pod.lab.test, clientid.lab.test: SAML check, pod details,
#                      client context) answer on 10.77.1.21, ports 80 and 443, reached through the tunnel.
#                      dnsmasq also names podcheck.lab.test (198.51.100.21), where scripts/lab/accel-cloud.sh
#                      puts the pod check on a public address.
#                      Each datapod address also serves its health page on TCP port 80 (the agent's
#                      datapod latency collector measures it). The datapods' plain HTTP to the web
#                      server passes the cloud's proxy (tests/fixtures/cloud_proxy.py), which answers
#                      the agent's direct-or-cloud questions: 204 (go direct) for the hosts listed in
#                      run/cdq-direct, 205 (go cloud) for others, each logged in logs/cdq-queries.log.
#   <prefix>-inet      the "internet" (198.51.100.0/24, an address block kept for documentation, so
#                      that the agent treats it as public): a web server (HTTP and HTTPS) and
#                      dnsmasq on 198.51.100.2
#
# Names served by dnsmasq: web.lab.test (198.51.100.2), bypass.lab.test (198.51.100.3, which the lookup
# service's routing policy bypasses) and blocked.lab.test (198.51.100.4, which the cloud refuses to
# carry: traffic from the datapods to it is rejected); the web server answers on all three, on
# ztna.lab.test (198.51.100.5, a zero-trust address of the routing policy: the agent marks its packets,
# the datapods log each mark in logs/datapod<n>.log as "MARKED <source> -> <dest>:<port>") and on
# 198.51.100.6, the address of its own that the captive-portal probe host (captive.apple.com) resolves
# to (the agent bypasses that name, never an address another host shares). A second
# DNS server on 198.51.100.53 alone knows *.corp.lab.test (the web server): the routing policy's
# split DNS sends those names to it.
# Certificates are made at start under <state>/pki; nothing outside the namespaces is a target.
#
# Usage: scripts/lab.sh up|down|status [prefix]    (root; prefix: VEYRA_LAB_PREFIX, else "vlab")
# The state directory is VEYRA_LAB_DIR, else build/lab/<prefix>. `up` removes what it made when a
# step fails; `down` removes everything (namespaces, devices, rules, processes, files in /etc/netns).
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
COMMAND="${1:-status}"
PREFIX="${2:-${VEYRA_LAB_PREFIX:-vlab}}"
if ! [[ "$PREFIX" =~ ^[a-z][a-z0-9]{0,7}$ ]]; then
  echo "lab: prefix must be 1-8 lower-case letters or digits, starting with a letter" >&2
  exit 2
fi
STATE="${VEYRA_LAB_DIR:-$REPO/build/lab/$PREFIX}"
NS_CLIENT="$PREFIX-client"
NS_CLOUD="$PREFIX-cloud"
NS_INET="$PREFIX-inet"
NAMESPACES=("$NS_CLIENT" "$NS_CLOUD" "$NS_INET")

CLIENT_ADDR=10.77.1.2
CLOUD_ADDR=10.77.1.1
POD_ADDRS=(10.77.1.11 10.77.1.12)
POD_EGRESS=(198.51.100.11 198.51.100.12)
POD_NETS=(10.8.1.0 10.8.2.0)
CLOUD_INET_ADDR=198.51.100.1
INET_ADDR=198.51.100.2
BYPASS_ADDR=198.51.100.3
BLOCKED_ADDR=198.51.100.4
PROBE_ADDR=198.51.100.6
ZTNA_ADDR=198.51.100.5
POD_SERVICE_ADDR=10.77.1.21
SPLIT_DNS_ADDR=198.51.100.53
POD_CHECK_ADDR=198.51.100.21
CLOUD_PROXY_PORT=3129

log() { echo "lab: $*" >&2; }
in_ns() { local ns="$1"; shift; ip netns exec "$ns" "$@"; }

ns_exists() { ip netns list | awk '{print $1}' | grep -qx "$1"; }

down() {
  # Processes the lab started (pid files), then anything still inside the lab's namespaces.
  if [ -d "$STATE/pids" ]; then
    for f in "$STATE"/pids/*.pid; do
      [ -e "$f" ] || continue
      local pid
      pid="$(cat "$f" 2>/dev/null || true)"
      [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
      rm -f "$f"
    done
  fi
  for ns in "${NAMESPACES[@]}"; do
    if ns_exists "$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    fi
  done
  for ns in "${NAMESPACES[@]}"; do
    if ns_exists "$ns"; then
      for _ in $(seq 50); do
        [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
        sleep 0.1
      done
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
  # The veth ends live in the namespaces and go with them; a half-made pair in the root namespace
  # (a failed `up`) is removed here.
  for dev in "${PREFIX}ck" "${PREFIX}kc" "${PREFIX}ki" "${PREFIX}ik"; do
    ip link del "$dev" 2>/dev/null || true
  done
  rm -rf "$STATE/pids" "$STATE/run"
}

make_pki() {
  local pki="$STATE/pki"
  mkdir -p "$pki"
  chmod 700 "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Veyr Lab CA" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  # name: file stem; san: subjectAltName list.
  issue() {
    local name="$1" san="$2"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$name" -keyout "$pki/$name.key" -out "$pki/$name.csr" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" > "$pki/$name.ext"
    openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
      -extfile "$pki/$name.ext" -out "$pki/$name.pem" 2>/dev/null
  }
  issue cloud "DNS:tolk.lab.test,DNS:pod.lab.test,DNS:clientid.lab.test,IP:$CLOUD_ADDR,IP:$POD_SERVICE_ADDR"
  issue datapod1 "DNS:datapod1.lab.test,IP:${POD_ADDRS[0]}"
  issue datapod2 "DNS:datapod2.lab.test,IP:${POD_ADDRS[1]}"
  issue web "DNS:web.lab.test,DNS:bypass.lab.test,DNS:blocked.lab.test,IP:$INET_ADDR"
}

# Starts a program in a namespace in the background, its output in <state>/logs/<name>.log and its
# pid in <state>/pids/<name>.pid.
start_bg() {
  local name="$1" ns="$2"; shift 2
  ip netns exec "$ns" setsid "$@" > "$STATE/logs/$name.log" 2>&1 < /dev/null &
  echo $! > "$STATE/pids/$name.pid"
}

# Tries every 0.2 s. The limits are a minute: on a busy machine a server's start can take many
# seconds, and the wait ends as soon as it is ready.
wait_for() {
  local what="$1" tries="$2"; shift 2
  for _ in $(seq "$tries"); do
    if "$@" > /dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  log "$what did not come up"
  return 1
}

# A datapod: the datapod emulator (the server side of the tunnel, answering the agent's sign-on) on
# the pod's address, UDP 443; its TUN device <prefix>tun<n> in the cloud namespace holds the first
# address of the pod's pool, each session gets the next one. run/datapod<n>.requests names the session
# user that carried each HTTP request.
start_datapod() {
  local i="$1" n=$(( $1 + 1 ))
  start_bg "datapod$n" "$NS_CLOUD" python3 "$REPO/tests/veyra_us/openvpn-comm/datapod_emulator.py" \
    --listen "${POD_ADDRS[$i]}" --port 443 --cert "$STATE/pki/datapod$n.pem" --key "$STATE/pki/datapod$n.key" \
    --any-credential --tun "${PREFIX}tun$n" --pool "${POD_NETS[$i]}/24" --ping 10 --ping-restart 60 \
    --status "$STATE/run/datapod$n.status" --requests "$STATE/run/datapod$n.requests" \
    --ca-status-file "$STATE/run/datapod$n.ca-status" --tun-mtu-file "$STATE/run/datapod$n.tun-mtu"
  local pid
  pid="$(cat "$STATE/pids/datapod$n.pid")"
  for _ in $(seq 300); do
    grep -q LISTENING "$STATE/logs/datapod$n.log" && break
    if ! kill -0 "$pid" 2>/dev/null; then log "datapod$n exited: $(tail -n 3 "$STATE/logs/datapod$n.log")"; return 1; fi
    sleep 0.2
  done
  grep -q LISTENING "$STATE/logs/datapod$n.log" || { log "datapod$n did not come up"; return 1; }
  # Its decrypted traffic leaves for the internet from the datapod's own address.
  ip netns exec "$NS_CLOUD" nft add rule ip veyralab post ip saddr "${POD_NETS[$i]}/24" oifname "${PREFIX}ki" \
    snat to "${POD_EGRESS[$i]}"
}

up() {
  if ns_exists "$NS_CLIENT" || ns_exists "$NS_CLOUD" || ns_exists "$NS_INET"; then
    log "the lab $PREFIX is already up (scripts/lab.sh down $PREFIX removes it)"
    exit 1
  fi
  UP_DONE=0
  trap 'if [ "$UP_DONE" != 1 ]; then log "a step failed; removing what was made"; down; fi' EXIT
  rm -rf "$STATE/logs" "$STATE/pki" "$STATE/run" "$STATE/pids"
  mkdir -p "$STATE/logs" "$STATE/run" "$STATE/pids" "$STATE/emulator"
  make_pki

  for ns in "${NAMESPACES[@]}"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip link add "${PREFIX}ck" type veth peer name "${PREFIX}kc"
  ip link set "${PREFIX}ck" netns "$NS_CLIENT"
  ip link set "${PREFIX}kc" netns "$NS_CLOUD"
  ip link add "${PREFIX}ki" type veth peer name "${PREFIX}ik"
  ip link set "${PREFIX}ki" netns "$NS_CLOUD"
  ip link set "${PREFIX}ik" netns "$NS_INET"

  ip -n "$NS_CLIENT" addr add "$CLIENT_ADDR/24" dev "${PREFIX}ck"
  ip -n "$NS_CLIENT" link set "${PREFIX}ck" up
  ip -n "$NS_CLIENT" route add default via "$CLOUD_ADDR"
  # Every client of the lab connects from the one address to the same few servers, thousands a
  # minute, and the client closes first: its TIME_WAIT sockets (60 s each) hold those ports. Once
  # they hold the even half of the ephemeral range for one server (about 14,000 connections within
  # a minute), each connect() walks the whole range in the kernel (__inet_hash_connect) before it
  # finds a port, milliseconds a connection on whatever side runs then: figures that depend on how
  # many connections earlier runs made. connect() may take over a TIME_WAIT port of the same server
  # instead (timestamps keep the two connections apart), as on loopback by default.
  in_ns "$NS_CLIENT" sysctl -qw net.ipv4.tcp_tw_reuse=1
  # The cloud gives every tunnelled connection (the service's and any other tunnel client's of this
  # namespace) the datapod's one egress address, and the servers close first and keep TIME_WAIT:
  # with tens of thousands of connections a minute the NAT hands out ports that still have another
  # tunnel client's TIME_WAIT at the server, which refuses the SYN when its timestamp is older (each
  # source address has a clock offset of its own) and the client sends it again about 10 ms later.
  # One clock for all the namespace's connections keeps every new SYN's timestamp the newer one.
  in_ns "$NS_CLIENT" sysctl -qw net.ipv4.tcp_timestamps=2

  ip -n "$NS_CLOUD" addr add "$CLOUD_ADDR/24" dev "${PREFIX}kc"
  for a in "${POD_ADDRS[@]}" "$POD_SERVICE_ADDR"; do ip -n "$NS_CLOUD" addr add "$a/32" dev "${PREFIX}kc"; done
  ip -n "$NS_CLOUD" addr add "$CLOUD_INET_ADDR/24" dev "${PREFIX}ki"
  for a in "${POD_EGRESS[@]}"; do ip -n "$NS_CLOUD" addr add "$a/32" dev "${PREFIX}ki"; done
  ip -n "$NS_CLOUD" link set "${PREFIX}kc" up
  ip -n "$NS_CLOUD" link set "${PREFIX}ki" up
  in_ns "$NS_CLOUD" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$NS_CLOUD" nft add table ip veyralab
  ip netns exec "$NS_CLOUD" nft add chain ip veyralab post '{ type nat hook postrouting priority srcnat; policy accept; }'
  # The cloud's web security: what the datapods carry to blocked.lab.test is refused.
  ip netns exec "$NS_CLOUD" nft add chain ip veyralab refuse '{ type filter hook forward priority filter; policy accept; }'
  ip netns exec "$NS_CLOUD" nft add rule ip veyralab refuse ip saddr 10.8.0.0/16 ip daddr "$BLOCKED_ADDR" meta l4proto tcp reject with tcp reset
  ip netns exec "$NS_CLOUD" nft add rule ip veyralab refuse ip saddr 10.8.0.0/16 ip daddr "$BLOCKED_ADDR" reject
  # The cloud's web proxy takes the datapods' plain HTTP to the web server.
  ip netns exec "$NS_CLOUD" nft add chain ip veyralab pre '{ type nat hook prerouting priority dstnat; policy accept; }'
  ip netns exec "$NS_CLOUD" nft add rule ip veyralab pre ip saddr 10.8.0.0/16 ip daddr "$INET_ADDR" tcp dport 80 \
    redirect to :"$CLOUD_PROXY_PORT"

  ip -n "$NS_INET" addr add "$INET_ADDR/24" dev "${PREFIX}ik"
  ip -n "$NS_INET" addr add "$BYPASS_ADDR/32" dev "${PREFIX}ik"
  ip -n "$NS_INET" addr add "$BLOCKED_ADDR/32" dev "${PREFIX}ik"
  ip -n "$NS_INET" addr add "$PROBE_ADDR/32" dev "${PREFIX}ik"
  ip -n "$NS_INET" addr add "$ZTNA_ADDR/32" dev "${PREFIX}ik"
  ip -n "$NS_INET" addr add "$SPLIT_DNS_ADDR/32" dev "${PREFIX}ik"
  ip -n "$NS_INET" link set "${PREFIX}ik" up
  ip -n "$NS_INET" route add default via "$CLOUD_INET_ADDR"

  # The client namespace resolves through the lab's dnsmasq (ip netns exec mounts this file).
  mkdir -p "/etc/netns/$NS_CLIENT"
  echo "nameserver $INET_ADDR" > "/etc/netns/$NS_CLIENT/resolv.conf"
  printf '127.0.0.1 localhost\n' > "$STATE/run/hosts"

  start_bg dnsmasq "$NS_INET" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$INET_ADDR" --log-queries --log-facility="$STATE/logs/dns-queries.log" \
    --address=/web.lab.test/$INET_ADDR --address=/bypass.lab.test/$BYPASS_ADDR \
    --address=/blocked.lab.test/$BLOCKED_ADDR --address=/tolk.lab.test/$CLOUD_ADDR \
    --address=/ztna.lab.test/$ZTNA_ADDR --address=/pod.lab.test/$POD_SERVICE_ADDR \
    --address=/clientid.lab.test/$POD_SERVICE_ADDR --address=/podcheck.lab.test/$POD_CHECK_ADDR \
    --address=/captive.apple.com/$PROBE_ADDR \
    --pid-file="$STATE/run/dnsmasq.pid" --user=root
  # The company's own DNS server, which alone knows corp.lab.test: the routing policy's split DNS
  # sends those names to it.
  start_bg splitdns "$NS_INET" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$SPLIT_DNS_ADDR" --log-queries --log-facility="$STATE/logs/split-dns-queries.log" \
    --address=/corp.lab.test/$INET_ADDR --pid-file="$STATE/run/splitdns.pid" --user=root
  : > "$STATE/logs/web-access.log"
  start_bg web "$NS_INET" python3 "$REPO/scripts/lab/webserver.py" --listen 0.0.0.0 \
    --cert "$STATE/pki/web.pem" --key "$STATE/pki/web.key" --log "$STATE/logs/web-access.log"
  write_scenario
  start_bg cloud "$NS_CLOUD" python3 "$REPO/tests/fixtures/cloud_emulator.py" --listen "$CLOUD_ADDR" --port 443 \
    --cert "$STATE/pki/cloud.pem" --key "$STATE/pki/cloud.key" --dir "$STATE/emulator"
  : > "$STATE/logs/cdq-queries.log"
  start_bg cloudproxy "$NS_CLOUD" python3 "$REPO/tests/fixtures/cloud_proxy.py" --listen 0.0.0.0 \
    --port "$CLOUD_PROXY_PORT" --log "$STATE/logs/cdq-queries.log" --policy "$STATE/run/cdq-direct" \
    --egress "${POD_NETS[0]}/24=${POD_EGRESS[0]}" --egress "${POD_NETS[1]}/24=${POD_EGRESS[1]}"
  # The pod host's services (SAML check, pod details, client context), reached through the tunnel:
  # plain HTTP on port 80 and HTTPS on 443, answering from the same scenario.
  start_bg pods "$NS_CLOUD" python3 "$REPO/tests/fixtures/cloud_emulator.py" --listen "$POD_SERVICE_ADDR" --port 80 \
    --plain --dir "$STATE/emulator"
  start_bg podstls "$NS_CLOUD" python3 "$REPO/tests/fixtures/cloud_emulator.py" --listen "$POD_SERVICE_ADDR" \
    --port 443 --cert "$STATE/pki/cloud.pem" --key "$STATE/pki/cloud.key" --dir "$STATE/emulator"
  # Each datapod's health page (port 80), which the agent's latency collector measures.
  for i in 0 1; do
    start_bg "health$(( i + 1 ))" "$NS_CLOUD" python3 "$REPO/tests/fixtures/cloud_emulator.py" \
      --listen "${POD_ADDRS[$i]}" --port 80 --plain --dir "$STATE/emulator"
  done
  start_datapod 0
  start_datapod 1

  wait_for "the web server" 300 in_ns "$NS_CLIENT" curl -sf --max-time 1 "http://$INET_ADDR/ready"
  wait_for "dnsmasq" 300 in_ns "$NS_CLIENT" getent hosts web.lab.test
  wait_for "the cloud emulator" 300 grep -q PORT "$STATE/logs/cloud.log"
  wait_for "the pod services" 300 grep -q PORT "$STATE/logs/pods.log"
  wait_for "the cloud proxy" 300 grep -q PORT "$STATE/logs/cloudproxy.log"
  UP_DONE=1
  status
}

# The lookup answer: the two datapods, web.lab.test tunnelled; the routing policy: bypass.lab.test
# direct, corp.lab.test resolved by the split-DNS server.
write_scenario() {
  cat > "$STATE/emulator/scenario.json" <<JSON
{"routes": {
  "v1": [{"status": 200, "bodyJson": {
    "connectList": [
      {"name": "datapod1", "IP": "${POD_ADDRS[0]}", "host": "datapod1.lab.test", "dc": "LAB"},
      {"name": "datapod2", "IP": "${POD_ADDRS[1]}", "host": "datapod2.lab.test", "dc": "LAB"}],
    "opMode": "ACTIVE", "forwardPorts": [80, 443]}}],
  "v2": [{"status": 200, "bodyJson": {}}],
  "bypass-v1": [{"status": 200, "bodyJson": {"bypassDomains": ["bypass.lab.test"],
    "splitDNS": [{"host": "corp.lab.test", "ip": "$SPLIT_DNS_ADDR"}], "markIpAddresses": ["$ZTNA_ADDR/32"]}}]
}}
JSON
}

status() {
  local all=1
  for ns in "${NAMESPACES[@]}"; do
    if ns_exists "$ns"; then echo "namespace $ns: up"; else echo "namespace $ns: absent"; all=0; fi
  done
  [ "$all" = 1 ] || return 0
  for f in "$STATE"/pids/*.pid; do
    [ -e "$f" ] || continue
    local name pid
    name="$(basename "$f" .pid)"
    pid="$(cat "$f")"
    if kill -0 "$pid" 2>/dev/null; then echo "process $name: running (pid $pid)"; else echo "process $name: stopped"; fi
  done
  echo "state: $STATE (logs in $STATE/logs, lab CA $STATE/pki/ca.pem)"
  echo "lookup service: https://$CLOUD_ADDR/ (tolk.lab.test)"
  echo "datapods: ${POD_ADDRS[0]}:443/udp (egress ${POD_EGRESS[0]}), ${POD_ADDRS[1]}:443/udp (egress ${POD_EGRESS[1]})"
  echo "web server: http(s)://web.lab.test ($INET_ADDR), access log $STATE/logs/web-access.log"
}

case "$COMMAND" in
  up) up ;;
  down) down; log "lab $PREFIX removed" ;;
  status) status ;;
  *) echo "usage: $0 up|down|status [prefix]" >&2; exit 2 ;;
esac
