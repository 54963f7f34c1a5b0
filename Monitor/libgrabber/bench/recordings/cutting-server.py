#!/usr/bin/env python3
"""A small HTTP server that ends bodies early, for recordings of cut responses.

Usage: cutting-server.py ADDR PORT
Keeps each connection alive and answers, by path:
  /small...      200, Content-Length 6, "hello\n"
  /cut-fin...    200, Content-Length 5000000; sends 3,000,000 body bytes, then FIN
  /cut-rst...    200, Content-Length 2000000; sends 1,500,000 body bytes, waits until the client
                 has acknowledged them all, then RST (SO_LINGER 0)
  /to-close...   HTTP/1.0 200 without a length; 3,000,000 body bytes, then FIN
  anything else  404, Content-Length 0
"""
import fcntl
import os
import socket
import struct
import sys
import termios
import threading
import time


def unsent(sock):
    # Bytes in the send queue not yet acknowledged by the peer.
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def body(n):
    block = os.urandom(65536)
    while n > 0:
        piece = block[: min(n, len(block))]
        n -= len(piece)
        yield piece


def send_then_close(conn, head, size):
    """Sends head and size bytes of body, then closes the sending side and drains the client."""
    conn.sendall(head)
    for piece in body(size):
        conn.sendall(piece)
    conn.shutdown(socket.SHUT_WR)
    while conn.recv(65536):
        pass


def serve(conn):
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            path = head.split(b" ")[1].decode("latin-1")
            if path.startswith("/small"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n")
            elif path.startswith("/cut-fin"):
                send_then_close(conn, b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                b"Content-Length: 5000000\r\n\r\n", 3000000)
                return
            elif path.startswith("/cut-rst"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: 2000000\r\n\r\n")
                for piece in body(1500000):
                    conn.sendall(piece)
                while unsent(conn) > 0:
                    time.sleep(0.01)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return
            elif path.startswith("/to-close"):
                send_then_close(conn, b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n",
                                3000000)
                return
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    except OSError:
        return
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], int(sys.argv[2])))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
