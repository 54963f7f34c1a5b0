#!/usr/bin/env python3
"""One keep-alive HTTP/1.1 connection driven step by step, for recordings of connections that
go quiet or were open before the capture began.

Usage: keepalive-client.py ADDR PORT STEP ...
  get:PATH       asks PATH and reads the whole answer (Content-Length bodies only)
  sleep:SECONDS  stays silent on the connection
  wait:FILE      stays silent until FILE exists (another program's signal)
  touch:FILE     creates FILE
The connection is closed (FIN) after the last step."""
import os
import socket
import sys
import time

addr, port = sys.argv[1], int(sys.argv[2])
s = socket.create_connection((addr, port))
pending = b""


def read_answer():
    global pending
    while b"\r\n\r\n" not in pending:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit(f"keepalive-client: {addr}:{port} closed the connection")
        pending += chunk
    head, pending = pending.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(pending) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit(f"keepalive-client: {addr}:{port} closed the connection mid-body")
        pending += chunk
    pending = pending[length:]
    return head.split(b"\r\n")[0].decode("latin-1")


for step in sys.argv[3:]:
    kind, _, arg = step.partition(":")
    if kind == "get":
        s.sendall(f"GET {arg} HTTP/1.1\r\nHost: {addr}\r\nUser-Agent: keepalive-client\r\n\r\n".encode())
        read_answer()
    elif kind == "sleep":
        time.sleep(float(arg))
    elif kind == "wait":
        while not os.path.exists(arg):
            time.sleep(0.05)
    elif kind == "touch":
        open(arg, "w").close()
    else:
        raise SystemExit(f"keepalive-client: unknown step {step}")
s.close()
