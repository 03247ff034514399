#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, run and test.
# Idempotent: runs apt-get update and install only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-all-dev libssl-dev openssl
  libzmq3-dev cppzmq-dev python3-zmq
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libwebsocketpp-dev libhowardhinnant-date-dev libutfcpp-dev
  libcurl4-openssl-dev libplist-dev libpacparser-dev libsystemd-dev
  libidn2-dev
  clang-14 libclang-rt-14-dev lld clang-format
  python3 python3-scapy
  tinyproxy squid-openssl tshark iproute2 procps psmisc python3-websockets
  dnsmasq-base bind9-dnsutils
  openvpn python3-cryptography
  gnutls-bin tcpdump
  netcat-openbsd jq
  gdb
  libnftables-dev nftables iperf3 conntrack libnetfilter-conntrack-dev libmnl-dev
  curl
  libgtk-3-dev xvfb pkexec xdotool libwebkit2gtk-4.1-dev libnss3-dev libnss3-tools
  libayatana-appindicator3-dev libnotify-dev python3-dbusmock dbus-bin
  libglib2.0-dev
  libglib2.0-bin gsettings-desktop-schemas dbus-daemon chromium
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# tinyproxy and squid are started by the tests that need them, never as system services.
for service in tinyproxy squid; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$service" 2>/dev/null; then
    systemctl stop "$service" || true
  fi
done
echo "setup: all packages present"
