#!/bin/bash
# Compares the HTTP transactions roadBench lists for a pcap with what tshark sees in it.
#
# Usage: compare.sh ROADBENCH PCAP [PCAP ...]
#
# For each pcap prints: the transactions roadBench logged, the requests and responses tshark
# found, how many of roadBench's lines pair with one of tshark's (same client, server:port,
# method and URI), how many of the pairs have the same status and the same body size, then every
# line that differs or pairs with nothing, roadBench's beside tshark's.
#
# The size tshark shows, per request, follows the rule "what the wire shows, or unknown":
#  - a response whose body tshark reassembled whole (the default reassembly: Content-Length, a
#    chunked body to its last chunk, a body without a length to the server's FIN): the body as it
#    crossed the wire, de-chunked and NOT decompressed (decompression off): the size of
#    http.file_data, or of the "Content-encoded entity body" item when the body is gzip'd;
#  - a response without a body (HEAD, 204, 304): 0; interim (1xx) answers are passed over;
#  - a response whose body tshark never completed (a second pass with body reassembly off gives
#    its head) and whose connection the server ended (its FIN or RST): the body bytes the server
#    sent, from TCP sequence numbers: the server's highest sequence end in the connection minus
#    where the body began (the head's segment end less the body bytes after the blank line in
#    it); a chunked one so cut is shown "?" (no figure is owed for it), and so is a body tshark
#    could not reassemble although another response follows it on the connection;
#  - any other response (its connection cut by the client's RST, or never ended in the capture):
#    "-", the size is unknown;
#  - a request with no response head at all: status and size "-".
# With ALL=1 in the environment, every pair is printed, not only those that differ.
# roadBench's "-1" (how --list prints an unknown size today) counts as "-", as does "-".
set -eu
usage="usage: compare.sh ROADBENCH PCAP [PCAP ...]   (ALL=1 in the environment: print every pair)"
[[ ${1:-} == --help || ${1:-} == -h ]] && { echo "$usage"; exit 0; }
[[ $# -lt 2 ]] && { echo "$usage" >&2; exit 2; }
bench=$1; shift
[[ -x $bench ]] || { echo "compare.sh: $bench: not an executable" >&2; exit 2; }
# Without this tshark drops a body whose holes a retransmission filled later (lossy recordings).
ooo="-o tcp.reassemble_out_of_order:TRUE"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
for pcap in "$@"; do
  [[ -r $pcap ]] || { echo "compare.sh: $pcap: cannot be read" >&2; exit 1; }
  "$bench" --list "$pcap" > "$tmp/list.txt" 2> "$tmp/list.err" || {
    echo "compare.sh: roadBench failed on $pcap:" >&2; cat "$tmp/list.err" >&2; exit 1; }
  # every TCP segment: who ended each connection, and how far the server's bytes went
  tshark -n -r "$pcap" -Y tcp -T fields -E separator=/t -e frame.number -e tcp.stream -e ip.src \
    -e tcp.srcport -e tcp.seq -e tcp.len -e tcp.flags.fin -e tcp.flags.reset > "$tmp/tcp.txt" 2>/dev/null
  # requests and response heads, bodies not reassembled: every head shows, cut bodies' too
  tshark -n -r "$pcap" $ooo -o http.desegment_body:FALSE -o http.decompress_body:FALSE \
    -Y 'http.request || http.response' -T pdml -J 'ip tcp http' 2>/dev/null > "$tmp/heads.pdml"
  # responses with their bodies reassembled whole, not decompressed
  tshark -n -r "$pcap" $ooo -o http.decompress_body:FALSE -Y http.response -T pdml -j 'tcp tcp.stream http' 2>/dev/null > "$tmp/whole.pdml"
  python3 - "$pcap" "$tmp" <<'PY'
import collections, sys, xml.etree.ElementTree as ET
import os
pcap, tmp = sys.argv[1], sys.argv[2]
show_all = os.environ.get("ALL") == "1"

def packets(path):
    for _, el in ET.iterparse(path, events=("end",)):
        if el.tag == "packet":
            yield el
            el.clear()

def field(el, name):
    f = el.find(f".//field[@name='{name}']")
    return None if f is None else f.get("show")

def http_messages(pkt):
    """Each HTTP message in the packet: (proto element, the frame's tcp fields)."""
    return [p for p in pkt.findall("proto") if p.get("name") == "http"]

def body_part(http, end):
    """Bytes after the head's blank line up to end (the tvb's length), or None."""
    for f in http.findall("field"):
        if f.get("name") == "" and f.get("show") == "\\r\\n":
            return end - (int(f.get("pos")) + int(f.get("size")))
    return None

# TCP: per stream, the server's highest sequence end and who sent FIN or RST
tcp_rows = [l.rstrip("\n").split("\t") for l in open(f"{tmp}/tcp.txt")]
stream_end = collections.defaultdict(dict)       # stream -> {src: max seq end}
enders = collections.defaultdict(set)            # stream -> {(src, "FIN"/"RST")}
for row in tcp_rows:
    if len(row) < 8: continue
    num, stream, src, sport, seq, ln, fin, rst = row[:8]
    key = f"{src}:{sport}"
    if ln and int(ln) > 0:
        stream_end[stream][key] = max(stream_end[stream].get(key, 0), int(seq) + int(ln))
    if fin in ("1", "True"): enders[stream].add((key, "FIN"))
    if rst in ("1", "True"): enders[stream].add((key, "RST"))

# Requests and response heads per connection, in wire order. tshark's own request_in is not
# used to pair them: it differs between the two passes when a request's body spans segments,
# and may be missing. HTTP/1.1 answers in order, so the n-th final answer is the n-th request's.
requests = collections.defaultdict(list)   # stream -> [dict]
heads = collections.defaultdict(list)      # stream -> [dict], interim (1xx) answers included
for pkt in packets(f"{tmp}/heads.pdml"):
    num = int(field(pkt, "num"))
    src, dst = field(pkt, "ip.src"), field(pkt, "ip.dst")
    sport, dport = field(pkt, "tcp.srcport"), field(pkt, "tcp.dstport")
    stream = field(pkt, "tcp.stream")
    seq, ln = int(field(pkt, "tcp.seq") or 0), int(field(pkt, "tcp.len") or 0)
    reassembled = field(pkt, "tcp.reassembled.length")
    caplen = int(field(pkt, "caplen"))
    for http in http_messages(pkt):
        method = field(http, "http.request.method")
        if method is not None:
            requests[stream].append(dict(frame=num, client=src, server=f"{dst}:{dport}", method=method,
                                         uri=field(http, "http.request.uri")))
            continue
        code = field(http, "http.response.code")
        if code is None: continue       # a body's continuation
        # the head's tvb is the frame, or the reassembled head when it spanned segments
        end = int(reassembled) if reassembled else caplen
        part = body_part(http, end)
        heads[stream].append(dict(frame=num, status=code, stream=stream, server=f"{src}:{sport}",
                                  chunked=field(http, "http.transfer_encoding") == "chunked",
                                  body_start=None if part is None else seq + ln - part, size=None))

# Each whole response (reported at the frame where its body ended) belongs to the first head of
# its connection not yet served that began at or before that frame and whose successor did not
# begin before it (a body ends before the next head; both may share the frame).
for pkt in packets(f"{tmp}/whole.pdml"):
    num = int(field(pkt, "num"))
    stream = field(pkt, "tcp.stream")
    for http in http_messages(pkt):
        if field(http, "http.request_in") is None and field(http, "http.response_number") is None:
            continue
        size = 0
        for f in http.iter("field"):
            if f.get("name") == "http.file_data" or (
                    f.get("name") == "" and (f.get("show") or "").startswith("Content-encoded entity body")):
                size = int(f.get("size")); break
        line = heads.get(stream, [])
        for i, h in enumerate(line):
            if h["size"] is not None or h["frame"] > num: continue
            if i + 1 < len(line) and line[i + 1]["frame"] < num: continue
            h["size"] = size
            break

tshark = []     # (client, server, method, uri, status, size, note)
for stream in requests:
  finals = [h for h in heads.get(stream, []) if not h["status"].startswith("1")]
  n = -1
  for r in requests[stream]:
    # an answer that began before the request did answers one the capture missed
    n += 1
    while n < len(finals) and finals[n]["frame"] < r["frame"]: n += 1
    h = finals[n] if n < len(finals) else None
    if h is None:
        tshark.append((r["client"], r["server"], r["method"], r["uri"], "-", "-", "no response head")); continue
    status = h["status"]
    if h["size"] is not None:
        size, note = str(h["size"]), "whole"
    elif r["method"] == "HEAD" or status in ("204", "304"):
        size, note = "0", "no body"
    else:
        ends = {kind for who, kind in enders[h["stream"]] if who == h["server"]}
        if n + 1 < len(finals):
            # another response follows on the connection: this body was not cut
            size, note = "?", "tshark did not reassemble this body"
        elif ends and h["body_start"] is not None:
            carried = stream_end[h["stream"]].get(h["server"], 0) - h["body_start"]
            size = "?" if h["chunked"] else str(carried)
            note = f"cut by server {'+'.join(sorted(ends))}, {carried} body bytes on the wire"
        else:
            others = sorted(f"{who} {kind}" for who, kind in enders[h["stream"]])
            note = "cut, not by the server (" + (", ".join(others) or "no FIN/RST") + ")"
            if h["body_start"] is not None:
                carried = stream_end[h["stream"]].get(h["server"], 0) - h["body_start"]
                note += f", {carried} body bytes on the wire"
            size = "-"
    tshark.append((r["client"], r["server"], r["method"], r["uri"], status, size, note))

bench = []
unparsed = 0
started = False
for line in open(f"{tmp}/list.txt"):
    line = line.rstrip("\n")
    if line.startswith("client\tserver\t"): started = True; continue
    if not started: continue
    if line == "": break
    f = line.split("\t")
    if len(f) == 5: continue          # an FTP line
    if len(f) != 7: unparsed += 1; continue
    size = "-" if f[6] in ("-1", "-") else f[6]
    bench.append((f[0], f[1], f[2], f[3], f[4], size))

groups = collections.defaultdict(lambda: ([], []))
for b in bench: groups[b[:4]][0].append(b)
for t in tshark: groups[t[:4]][1].append(t)
paired = same_status = same_size = 0
differ = []
for key in sorted(groups):
    bs, ts = groups[key]
    bs, ts = list(bs), list(ts)
    # pair equal answers first, then what is left in order
    for b in list(bs):
        for t in ts:
            if b[4:6] == t[4:6]:
                paired += 1; same_status += 1; same_size += 1
                bs.remove(b); ts.remove(t)
                if show_all: differ.append(("same", b, t))
                break
    while bs and ts:
        b, t = bs.pop(0), ts.pop(0)
        paired += 1
        same_status += b[4] == t[4]
        same_size += b[5] == t[5]
        differ.append(("differs", b, t))
    for b in bs: differ.append(("roadBench only", b, None))
    for t in ts: differ.append(("tshark only", None, t))

print(f"== {pcap}")
print(f"roadBench transactions  {len(bench)}" + (f" (and {unparsed} lines not of 7 fields: format changed?)" if unparsed else ""))
for line in open(f"{tmp}/list.txt"):
    if line.startswith(("HTTP transactions", "timed out", "read ")):
        print("  roadBench: " + line.rstrip("\n"))
print(f"tshark requests         {len(tshark)}, responses {sum(1 for t in tshark if t[4] != '-')}")
print(f"paired                  {paired}")
print(f"same status             {same_status}")
print(f"same size               {same_size}")
for what, b, t in differ:
    key = (b or t)[:4]
    print(f"  {what}: {key[0]} {key[1]} {key[2]} {key[3]}")
    if b: print(f"      roadBench  {b[4]} {b[5]}")
    if t: print(f"      tshark     {t[4]} {t[5]}  ({t[6]})")
print()
PY
done
