#!/usr/bin/env python3
"""A client that stops reading in the middle of a body, so that the server's send timeout
resets the connection. Usage: stalled-client.py ADDR PORT FIRST_PATH BIG_PATH
Asks FIRST_PATH and reads its answer, then asks BIG_PATH on the same connection, reads about
100 kB of it and stops reading; closes it 5 s later."""
import socket
import sys
import time

addr, port, first, big = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.connect((addr, port))
s.sendall(f"GET {first} HTTP/1.1\r\nHost: {addr}\r\nUser-Agent: stalled\r\n\r\n".encode())
time.sleep(0.3)
s.recv(1 << 20)
s.sendall(f"GET {big} HTTP/1.1\r\nHost: {addr}\r\nUser-Agent: stalled\r\n\r\n".encode())
got = 0
while got < 100000:
    chunk = s.recv(65536)
    if not chunk:
        break
    got += len(chunk)
# Stop reading: the window closes and the server's send timeout (2 s) ends the connection with a
# RST, well before this closes the socket.
time.sleep(5)
s.close()
