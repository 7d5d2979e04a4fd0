#!/usr/bin/env bash
# Two private networks behind two NATs on a shared "public" network, in network namespaces:
#
#   <p>lanA 10.77.1.2 -- 10.77.1.1 <p>natA 198.18.1.1 -- 198.18.1.254 <p>pub
#   <p>lanB 10.77.2.2 -- 10.77.2.1 <p>natB 198.18.2.1 -- 198.18.2.254 <p>pub
#
# "pub" is the public network: a bridge (br0) that the NATs' "wan" links plug into, routing
# between their subnets, with the services' address 198.18.0.1 on its lo. Each NAT
# masquerades on its "wan" link and drops unsolicited inbound traffic there (a new
# connection arriving on "wan", in input and forward), as a home router does.
#
#   nat-topology.sh up <prefix> [random|igd]
#                                          build it ("random": masquerade fully-random;
#                                          "igd": natA has the chains miniupnpd fills
#                                          and a routable address 11.22.33.1 on wan)
#   nat-topology.sh down <prefix>          remove every namespace of the prefix
#   nat-topology.sh probe <prefix>         whether this machine lets us build it: one
#                                          namespace with a veth pair, a bridge and a NAT
#                                          table, removed again
#   nat-topology.sh link <prefix> A|B up|down
#                                          the private network's link to its NAT: taken down
#                                          at the NAT's end, so the LAN side loses its carrier
#                                          and keeps its addresses and routes
#   nat-topology.sh udp <prefix> A|B pass|drop
#                                          whether the NAT forwards UDP between its private
#                                          network and the public side: "drop" kills every
#                                          UDP path of that side while TCP goes on
#
# Needs root (ip netns, nft). The prefix keeps parallel runs apart: keep it short, since
# namespace names are used as given.
set -euo pipefail

cmd=${1:?up|down|link}
p=${2:?prefix}
mode=${3:-}

down() {
  for n in lanA natA pub natB lanB; do
    ip netns del "${p}${n}" 2>/dev/null || true
  done
}

nat() {
  local ns=$1 lan=$2 wan=$3 gw=$4 random=""
  [ "$mode" = random ] && random=" fully-random"
  ip -n "$ns" addr add "$lan" dev lan
  ip -n "$ns" addr add "$wan" dev wan
  ip -n "$ns" link set lan up
  ip -n "$ns" link set wan up
  ip -n "$ns" route add default via "$gw"
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  if [ "$mode" = igd ] && [ "$ns" = "${p}natA" ]; then
    # A port-mapping daemon's forwards pass before new inbound connections are dropped.
    ip netns exec "$ns" nft -f - <<EOF
table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade; }
}
table inet filter {
  chain input { type filter hook input priority 0; iifname "wan" ct state new drop; }
  chain forward { type filter hook forward priority 0; jump miniupnpd; iifname "wan" ct state new drop; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 90; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
EOF
    return
  fi
  ip netns exec "$ns" nft -f - <<EOF
table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade${random}; }
}
table inet filter {
  chain input { type filter hook input priority 0; iifname "wan" ct state new drop; }
  chain forward { type filter hook forward priority 0; iifname "wan" ct state new drop; }
}
EOF
}

lan() {
  local ns=$1 address=$2 gw=$3
  ip -n "$ns" addr add "$address" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$gw"
}

case "$cmd" in
  up)
    down
    trap 'down' ERR
    for n in lanA natA pub natB lanB; do
      ip netns add "${p}${n}"
      ip -n "${p}${n}" link set lo up
    done
    ip -n "${p}natA" link add lan type veth peer name eth0 netns "${p}lanA"
    ip -n "${p}natB" link add lan type veth peer name eth0 netns "${p}lanB"
    ip -n "${p}natA" link add wan type veth peer name toA netns "${p}pub"
    ip -n "${p}natB" link add wan type veth peer name toB netns "${p}pub"
    ip -n "${p}pub" addr add 198.18.0.1/32 dev lo
    ip -n "${p}pub" link add br0 type bridge
    ip -n "${p}pub" link set toA master br0
    ip -n "${p}pub" link set toB master br0
    ip -n "${p}pub" addr add 198.18.1.254/24 dev br0
    ip -n "${p}pub" addr add 198.18.2.254/24 dev br0
    ip -n "${p}pub" link set br0 up
    ip -n "${p}pub" link set toA up
    ip -n "${p}pub" link set toB up
    ip netns exec "${p}pub" sysctl -qw net.ipv4.ip_forward=1
    # Both subnets share the bridge: no redirects from one NAT toward the other.
    ip netns exec "${p}pub" sysctl -qw net.ipv4.conf.all.send_redirects=0
    ip netns exec "${p}pub" sysctl -qw net.ipv4.conf.br0.send_redirects=0
    nat "${p}natA" 10.77.1.1/24 198.18.1.1/24 198.18.1.254
    nat "${p}natB" 10.77.2.1/24 198.18.2.1/24 198.18.2.254
    lan "${p}lanA" 10.77.1.2/24 10.77.1.1
    if [ "$mode" = igd ]; then
      # A routable address of natA for its mapped ports (a daemon refuses a reserved one as
      # the external address), reached from the public side through natA's wan.
      ip -n "${p}natA" addr add 11.22.33.1/32 dev wan
      ip -n "${p}pub" route add 11.22.33.1/32 via 198.18.1.1
    fi
    lan "${p}lanB" 10.77.2.2/24 10.77.2.1
    ;;
  down)
    down
    ;;
  probe)
    trap 'ip netns del "${p}probe" 2>/dev/null || true' EXIT
    ip netns add "${p}probe"
    ip -n "${p}probe" link add name vp0 type veth peer name vp1
    ip -n "${p}probe" link add br0 type bridge
    ip netns exec "${p}probe" nft add table ip nat
    ;;
  link)
    side=${3:?A|B}
    state=${4:?up|down}
    case "$side" in A|B) ;; *) echo "no side $side" >&2; exit 2 ;; esac
    case "$state" in up|down) ;; *) echo "no state $state" >&2; exit 2 ;; esac
    ip -n "${p}nat${side}" link set lan "$state"
    ;;
  udp)
    side=${3:?A|B}
    state=${4:?pass|drop}
    case "$side" in A|B) ;; *) echo "no side $side" >&2; exit 2 ;; esac
    case "$state" in pass|drop) ;; *) echo "no state $state" >&2; exit 2 ;; esac
    ip netns exec "${p}nat${side}" nft delete table inet udpcut 2>/dev/null || true
    if [ "$state" = drop ]; then
      ip netns exec "${p}nat${side}" nft -f - <<EOF
table inet udpcut {
  chain forward { type filter hook forward priority -10; meta l4proto udp drop; }
}
EOF
    fi
    ;;
  *)
    echo "usage: $0 up|down|probe|link|udp <prefix> [random | igd | A|B up|down | A|B pass|drop]" >&2
    exit 2
    ;;
esac
