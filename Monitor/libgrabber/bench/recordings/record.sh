#!/bin/bash
# Records one HTTP scenario between real servers (nginx on 198.18.0.1:80, cutting-server.py on
# 198.18.0.3:80) and real clients (curl, stalled-client.py) over a veth pair (MTU 1500, offloads
# off) between private network namespaces, into a pcap. Modelled on the shared make-traffic.sh.
#
# Usage: record.sh SCENARIO OUT.pcap
#   keepalive   keep-alive connections carrying 3 MB and 5 MB bodies among small ones, a 404,
#               a POST, a 304 and a HEAD
#   loss1       keepalive with 1% of the TCP frames dropped on the path, each way
#   loss5       keepalive with 5% of the TCP frames dropped on the path, each way
#   chunked     gzip-chunked bodies (about 3.3 MB and 1.35 MB compressed) on a keep-alive
#               connection among small ones; the same two as HTTP/1.0 answers without a length
#               that run to the server's close; a 3 MB body without a length on a keep-alive
#               connection that the server ends with its FIN
#   cuts        nginx resetting a connection whose client stopped reading (send timeout) after
#               a small response; a Content-Length 5,000,000 body ended by FIN after 3,000,000;
#               a Content-Length 2,000,000 body ended by RST after 1,500,000; curl cutting a
#               5 MB body and a gzip-chunked body mid-way (its close with unread data sends RST)
#   midstream   a keep-alive connection that made one request before the capture began and two
#               after it (a 3 MB body among them), beside a connection captured whole
#   idle        a keep-alive connection silent 130 s, then two more requests (one 3 MB), and one
#               silent 75 s, then one more, while another client asks every 2 s (takes ~140 s)
#
# The path: server namespace -- veth -- a bridge in a third namespace -- veth -- client namespace.
# For loss1/loss5 the bridge drops that share of the TCP frames it forwards, both ways (nftables,
# numgen random). tcpdump listens on the client's end (in the client's namespace), downstream of
# the loss for the server's frames: a dropped server frame never shows and its retransmission
# comes later (the monitor sees the hole, then the fill, out of order); a dropped client frame
# shows, then shows again when the client retransmits it. Loss is not made at the sender's own
# egress (qdisc or netfilter there): TCP takes a local drop as "not sent" and sends it again in
# order, so the wire would show no hole.
#
# The nginx access log ($status $body_bytes_sent per request) is kept beside OUT as OUT.nginx.log.
# Write OUT to a tmpfs (/dev/shm): on a disk tcpdump may fall behind; drops are printed.
set -eu
scenario=$1
out=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
S=rsrv$$ R=rmid$$ C=rcli$$ work=$(mktemp -d)
cleanup() {
  [[ -f $work/nginx.pid ]] && kill "$(cat $work/nginx.pid)" 2>/dev/null || true
  [[ -n ${spid:-} ]] && kill $spid 2>/dev/null || true
  [[ -n ${tpid:-} ]] && { kill -INT $tpid 2>/dev/null; wait $tpid 2>/dev/null || true;
    grep -E "captured|dropped" "$work/tcpdump.err" >&2 || true; }
  [[ -f $work/access.log ]] && cp "$work/access.log" "$out.nginx.log" || true
  for ns in $S $R $C; do ip netns del $ns 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# server vs<->rs bridge in R rc<->vc client; all of it in 198.18.0.0/24
for ns in $S $R $C; do ip netns add $ns; ip -n $ns link set lo up; done
ip link add vs$$ type veth peer name rs$$; ip link add vc$$ type veth peer name rc$$
ip link set vs$$ netns $S; ip link set rs$$ netns $R; ip link set rc$$ netns $R; ip link set vc$$ netns $C
ip -n $S addr add 198.18.0.1/24 dev vs$$; ip -n $S addr add 198.18.0.3/24 dev vs$$
ip -n $C addr add 198.18.0.2/24 dev vc$$
ip -n $R link add br$$ type bridge
ip -n $R link set rs$$ master br$$; ip -n $R link set rc$$ master br$$
for pair in $S:vs$$ $R:rs$$ $R:rc$$ $C:vc$$; do
  ns=${pair%%:*} dev=${pair#*:}
  ip -n $ns link set $dev mtu 1500 up
  ip netns exec $ns ethtool -K $dev tso off gso off gro off tx off rx off >/dev/null 2>&1 || true
done
ip -n $R link set br$$ up
# about 1 Gbit/s each way, a real segment's speed
ip netns exec $S tc qdisc add dev vs$$ root tbf rate 1gbit burst 256kb latency 50ms
ip netns exec $C tc qdisc add dev vc$$ root tbf rate 1gbit burst 256kb latency 50ms
# A cut must fall inside the body on the wire: keep the client's receive window small, so that a
# client that stops reading (or reads slowly, then closes) has not already taken the whole body.
[[ $scenario == cuts ]] && ip netns exec $C sysctl -q -w net.ipv4.tcp_rmem="4096 65536 131072"
# The bridge drops a share of the TCP frames it forwards, each way: a loss on the path that both
# ends see and recover from with retransmissions.
case $scenario in
  loss1) percent=1 ;; loss5) percent=5 ;; *) percent=0 ;;
esac
if (( percent > 0 )); then
  ip netns exec $R nft -f - <<NFT
table bridge lossy {
  chain forward { type filter hook forward priority 0; policy accept;
    meta l4proto tcp numgen random mod 100 < $percent drop; }
}
NFT
fi

doc=$work/www; mkdir -p $doc
for i in 1 2 3 4 5; do head -c $((i * 1900 + 300)) /dev/urandom | base64 > $doc/s$i.html; done
head -c 3000000 /dev/urandom > $doc/big3.bin
head -c 5000000 /dev/urandom > $doc/big5.bin
head -c 3200000 /dev/urandom | base64 > $doc/big.txt   # gzip leaves about 3.3 MB
head -c 1300000 /dev/urandom | base64 > $doc/mid.txt   # gzip leaves about 1.35 MB
chmod 755 $work; chmod -R a+rX $doc
cat > $work/nginx.conf <<NG
worker_processes 2; pid $work/nginx.pid; error_log $work/err.log; daemon on;
events { worker_connections 1024; }
http { include /etc/nginx/mime.types;
  log_format sizes '\$remote_addr \$connection \$connection_requests "\$request" \$status \$body_bytes_sent';
  access_log $work/access.log sizes;
  keepalive_requests 100; keepalive_timeout 300s; if_modified_since before;
  gzip on; gzip_min_length 1000; gzip_http_version 1.0; gzip_types text/plain;
  server { listen 198.18.0.1:80; root $doc;
    location /api { return 200 'ok'; }
    location /slow/ { alias $doc/; send_timeout 2s; reset_timedout_connection on; } } }
NG
ip netns exec $S nginx -c $work/nginx.conf
ip netns exec $S python3 "$here/cutting-server.py" 198.18.0.3 80 & spid=$!
sleep 0.5
cli() { ip netns exec $C "$@"; }
if [[ $scenario == midstream ]]; then
  # a connection that made its first request before the capture began
  cli python3 "$here/keepalive-client.py" 198.18.0.1 80 "get:/s1.html?m1" "touch:$work/first" \
      "wait:$work/go" "get:/s2.html?m2" "get:/big3.bin?m3" & cpid=$!
  for _ in $(seq 1 100); do [[ -f $work/first ]] && break; sleep 0.1; done
fi
ip netns exec $C tcpdump -i vc$$ -s 0 -B 262144 -w "$out" >/dev/null 2>"$work/tcpdump.err" & tpid=$!
# tcpdump says "listening on" once it captures; on a loaded machine that takes a while
for _ in $(seq 1 200); do grep -q "listening on" "$work/tcpdump.err" && break; sleep 0.1; done
grep -q "listening on" "$work/tcpdump.err" || { echo "record.sh: tcpdump did not start" >&2; exit 1; }
sleep 0.5

N=http://198.18.0.1 P=http://198.18.0.3
# get [CURL OPTIONS ... --] URL ...: one curl, one "-o /dev/null" per URL, so that the URLs share
# one keep-alive connection
get() { local args=() u
        if [[ " $* " == *" -- "* ]]; then while [[ $1 != -- ]]; do args+=("$1"); shift; done; shift; fi
        for u in "$@"; do args+=(-o /dev/null "$u"); done
        cli curl -s "${args[@]}" || true; }
case $scenario in
  keepalive|loss1|loss5)
    get $N/s1.html?a1 $N/big3.bin?a2 $N/s2.html?a3 $N/big5.bin?a4 $N/s3.html?a5 \
        $N/missing.html?a6 $N/s4.html?a7 $N/api?a8
    get $N/big5.bin?b1 $N/s5.html?b2 $N/big3.bin?b3 $N/s1.html?b4
    cli curl -s -o /dev/null -d 'user=a&pw=b' "$N/api?c1" || true
    cli curl -s -o /dev/null -z 'Jan 1 2100' "$N/s2.html?c2" || true
    cli curl -s -o /dev/null -I "$N/big5.bin?c3" || true
    get $N/s3.html?c4 $N/big3.bin?c5
    ;;
  chunked)
    get --compressed -- $N/s1.html?k1 $N/big.txt?k2 $N/s2.html?k3 $N/mid.txt?k4 $N/s3.html?k5
    get --http1.0 --compressed -- $N/big.txt?k6
    get --http1.0 --compressed -- $N/mid.txt?k7
    get $P/small?k8 $P/to-close?k9
    ;;
  cuts)
    cli python3 "$here/stalled-client.py" 198.18.0.1 80 /s1.html?d1 /slow/big5.bin?d2 || true
    get $P/small?d3 $P/cut-fin?d4
    get $P/small?d5 $P/cut-rst?d6
    get --limit-rate 4M --max-time 0.6 -- $N/s2.html?d7 $N/big5.bin?d8
    get --compressed --limit-rate 2M --max-time 0.6 -- $N/big.txt?d9
    ;;
  midstream)
    touch $work/go; wait $cpid || true
    get $N/s3.html?m4 $N/s4.html?m5
    ;;
  idle)
    # two connections that go quiet, 130 s and 75 s, while other clients ask every 2 s
    cli python3 "$here/keepalive-client.py" 198.18.0.1 80 "get:/s1.html?i1" "sleep:130" \
        "get:/s2.html?i2" "get:/big3.bin?i3" & c1=$!
    cli python3 "$here/keepalive-client.py" 198.18.0.1 80 "get:/s5.html?j1" "sleep:75" \
        "get:/s5.html?j2" & c2=$!
    for n in $(seq 1 67); do get $N/s4.html?o$n; sleep 2; done
    wait $c1 $c2 || true
    ;;
  *) echo "record.sh: unknown scenario $scenario" >&2; exit 2 ;;
esac
sleep 1
