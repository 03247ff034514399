#!/bin/sh
# Test fixture: a stock OpenVPN 2.6 server as the datapod, in a network namespace of its own,
# reached from the test's namespace over a veth pair.
#   datapod-fixture.sh pki <dir>
#   datapod-fixture.sh start <dir> <name> <octet> <udp|tcp> [reneg-seconds] [loss-percent] [ping] [ping-restart]
#   datapod-fixture.sh proxy <dir> <port>          (tinyproxy on 127.0.0.1:<port>)
#   datapod-fixture.sh stop <dir> <name>
#   datapod-fixture.sh sweep                       (what test programs that no longer run left)
set -u
cmd=$1; dir=${2:-}
case "$cmd" in
pki)
  set -e
  cd "$dir"
  ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" 2>/dev/null; }
  issue() {
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$3" 2>/dev/null
    printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext" 2>/dev/null
  }
  ca ca "Veyr Test CA"
  ca rogue "Rogue CA"
  issue server ca pod1.dp.test.veyr
  cat > auth.sh <<'AUTH'
#!/bin/sh
user=$(sed -n 1p "$1"); pass=$(sed -n 2p "$1")
[ "$user" = "tamrivex" ] && [ "$pass" = "tamrivex" ]
AUTH
  chmod 755 auth.sh
  echo PKI-READY
  ;;
start)
  name=$3; octet=$4; proto=$5; reneg=${6:-0}; loss=${7:-0}; ping=${8:-10}; restart=${9:-60}
  # Test programs running at once pick their subnets apart: the octet asked for is a first
  # choice, the next free one is taken when another datapod holds it (under a lock, until this
  # one's address is set; the lock, in root's own /run, is not handed on to the server).
  exec 9> /run/veyra-datapod-fixture.lock
  flock 9
  tries=0
  while ip -4 -o addr show | grep -q " 172\.30\.$octet\.1/"; do
    octet=$(( (octet - 10 + 1) % 240 + 10 ))
    tries=$((tries + 1))
    if [ $tries -ge 240 ]; then echo "NOT-READY: no free subnet"; exit 1; fi
  done
  host="172.30.$octet.1"; pod="172.30.$octet.2"
  ip netns add "$name" || exit 1
  ip link add "h$name" type veth peer name "p$name" || exit 1
  ip link set "p$name" netns "$name"
  ip addr add "$host/24" dev "h$name"
  exec 9>&-
  ip link set "h$name" up
  ip netns exec "$name" ip addr add "$pod/24" dev "p$name"
  ip netns exec "$name" ip link set "p$name" up
  ip netns exec "$name" ip link set lo up
  # Loss and reordering need the kernel's netem qdisc, which not every kernel has: its absence is
  # said, never taken for a lossless path.
  if [ "$loss" != "0" ]; then
    netem="netem delay 5ms 2ms loss $loss% reorder 20% 50%"
    if ! tc qdisc add dev "h$name" root $netem || ! ip netns exec "$name" tc qdisc add dev "p$name" root $netem; then
      echo "NOT-READY: this kernel has no netem qdisc (sch_netem) for a lossy path"; exit 1
    fi
  fi
  [ "$proto" = tcp ] && p="tcp-server" || p="udp"
  cat > "$dir/$name.conf" <<CONF
dev tun
topology subnet
server 10.8.0.0 255.255.255.0
proto $p
local $pod
port 1194
ca $dir/ca.pem
cert $dir/server.pem
key $dir/server.key
dh none
tls-version-min 1.2
disable-dco
data-ciphers AES-128-CBC
data-ciphers-fallback AES-128-CBC
auth SHA1
verify-client-cert none
script-security 2
auth-user-pass-verify $dir/auth.sh via-file
username-as-common-name
duplicate-cn
keepalive $ping $restart
reneg-sec $reneg
management $dir/$name.mgmt unix
status $dir/$name.status 2
verb 4
log $dir/$name.log
writepid $dir/$name.pid
CONF
  ip netns exec "$name" openvpn --config "$dir/$name.conf" --daemon || exit 1
  i=0
  while [ $i -lt 100 ]; do
    if grep -q "Initialization Sequence Completed" "$dir/$name.log" 2>/dev/null; then echo "READY $pod"; exit 0; fi
    i=$((i+1)); sleep 0.1
  done
  echo "NOT-READY"; cat "$dir/$name.log"; exit 1
  ;;
proxy)
  port=$3
  cat > "$dir/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 60
Allow 127.0.0.1
LogFile "$dir/tinyproxy.log"
PidFile "$dir/tinyproxy.pid"
MaxClients 10
CONF
  tinyproxy -c "$dir/tinyproxy.conf" || exit 1
  i=0
  while [ $i -lt 50 ]; do
    if [ -s "$dir/tinyproxy.pid" ]; then echo PROXY-READY; exit 0; fi
    i=$((i+1)); sleep 0.1
  done
  echo PROXY-NOT-READY; exit 1
  ;;
stop)
  name=$3
  for pidfile in "$dir/$name.pid" "$dir/tinyproxy.pid"; do
    [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
  done
  ip link del "h$name" 2>/dev/null
  ip netns del "$name" 2>/dev/null
  exit 0
  ;;
sweep)
  # A test program that was killed or aborted left its servers' namespaces (and the servers in
  # them, holding their subnets). Each name holds the pid of the program that made it: one whose
  # program no longer runs is removed with what runs in it.
  for name in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$name" in vt*x*) ;; *) continue ;; esac
    pid=${name#vt}; pid=${pid%%x*}; n=${name##*x}
    case "$pid$n" in '' | *[!0-9]*) continue ;; esac
    [ -n "$pid" ] && [ -n "$n" ] || continue
    [ -d "/proc/$pid" ] && continue
    for p in $(ip netns pids "$name" 2>/dev/null); do kill "$p" 2>/dev/null; done
    ip link del "h$name" 2>/dev/null
    ip netns del "$name" 2>/dev/null
  done
  exit 0
  ;;
esac
