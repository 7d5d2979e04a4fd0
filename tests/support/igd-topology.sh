#!/usr/bin/env bash
# A LAN, a home gateway and the WAN in network namespaces, joined by veth links:
#
#   <p>lan eth0 10.79.1.2/24 -- lan 10.79.1.1/24 <p>gw wan 198.18.7.1/24 -- eth0 198.18.7.2/24 <p>wan
#
# The gateway forwards between its links and carries the nftables skeleton that a port-mapping
# daemon fills (table inet filter: chain miniupnpd jumped to from forward, prerouting_miniupnpd
# and postrouting_miniupnpd from the NAT hooks); it masquerades what leaves on "wan".
#
#   igd-topology.sh up <prefix>     build it
#   igd-topology.sh down <prefix>   remove every namespace of the prefix
#   igd-topology.sh conf <prefix> <folder> <ext_ip>
#                                   write <folder>/miniupnpd.conf for the gateway
#
# Needs root (ip netns, nft). Keep the prefix short: namespace names are used as given.
set -euo pipefail

cmd=${1:?up|down|conf}
p=${2:?prefix}

down() {
  for n in lan gw wan; do
    ip netns del "${p}${n}" 2>/dev/null || true
  done
}

case "$cmd" in
  up)
    down
    trap 'down' ERR
    for n in lan gw wan; do
      ip netns add "${p}${n}"
      ip -n "${p}${n}" link set lo up
    done
    ip -n "${p}gw" link add lan type veth peer name eth0 netns "${p}lan"
    ip -n "${p}gw" link add wan type veth peer name eth0 netns "${p}wan"
    ip -n "${p}gw" addr add 10.79.1.1/24 dev lan
    ip -n "${p}gw" addr add 198.18.7.1/24 dev wan
    ip -n "${p}gw" link set lan up
    ip -n "${p}gw" link set wan up
    ip netns exec "${p}gw" sysctl -qw net.ipv4.ip_forward=1
    ip -n "${p}lan" addr add 10.79.1.2/24 dev eth0
    ip -n "${p}lan" addr add 10.79.1.3/24 dev eth0
    ip -n "${p}lan" link set eth0 up
    ip -n "${p}lan" route add default via 10.79.1.1 src 10.79.1.2
    ip -n "${p}wan" addr add 198.18.7.2/24 dev eth0
    ip -n "${p}wan" link set eth0 up
    ip netns exec "${p}gw" nft -f - <<EOF
table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; oifname "wan" masquerade; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
EOF
    ;;
  down)
    down
    ;;
  conf)
    folder=${3:?folder}
    ext=${4:?ext_ip}
    cat > "$folder/miniupnpd.conf" <<EOF
ext_ifname=wan
ext_ip=$ext
listening_ip=lan
http_port=5555
enable_natpmp=yes
enable_upnp=yes
secure_mode=no
system_uptime=yes
notify_interval=60
clean_ruleset_interval=600
lease_file=$folder/leases
uuid=6c7a4a3e-1b1e-4b8a-9d3e-2f6e9b0c1a01
allow 1024-65535 10.79.1.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
    ;;
esac
