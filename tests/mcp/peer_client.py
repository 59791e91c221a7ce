#!/usr/bin/python3
# A client of the MCP server over HTTP as another local user (or its owner) would be, for
# http_peers_test. Prints one JSON line with what it saw.
#   peer_client.py PORT burst N close|reset|halfclose|wait BODY_FILE
#       N connections, each sending the whole request in BODY_FILE, then closing at once, resetting,
#       half-closing and waiting, or waiting: {"connected": n, "answered": connections that got a byte}
#   peer_client.py PORT hold N
#       N idle connections; prints {"held": n}, waits for a line on standard input, then
#       {"held": n, "closed": connections the server has closed meanwhile}
#   peer_client.py PORT half-header
#       a header cut in its middle: {"closed_after": seconds until the server closed, "bytes": n}
#   peer_client.py PORT post BODY_FILE
#       one request: {"status": the status code, "body": the body}
import json
import socket
import struct
import sys
import time

port = int(sys.argv[1])
action = sys.argv[2]


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def request(body, extra=""):
    return (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n{extra}"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def received(s, limit):
    """Bytes the server sends before it closes or `limit` seconds pass."""
    s.settimeout(limit)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return got


if action == "burst":
    count, mode = int(sys.argv[3]), sys.argv[4]
    body = open(sys.argv[5], "rb").read()
    connected = answered = 0
    waiting = []
    for _ in range(count):
        try:
            s = connect()
        except OSError:
            continue
        connected += 1
        try:
            s.sendall(request(body))
            if mode == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if mode == "halfclose":
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server has closed it already
        if mode in ("close", "reset"):
            s.close()
        else:
            waiting.append(s)
    for s in waiting:
        if received(s, 5):
            answered += 1
        s.close()
    say({"connected": connected, "answered": answered})
elif action == "hold":
    count = int(sys.argv[3])
    held = []
    for _ in range(count):
        try:
            held.append(connect())
        except OSError:
            break
    say({"held": len(held)})
    sys.stdin.readline()
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed += 1
        s.close()
    say({"held": len(held), "closed": closed})
elif action == "half-header":
    s = connect()
    s.sendall(f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Ty".encode())
    started = time.monotonic()
    got = received(s, 60)
    say({"closed_after": time.monotonic() - started, "bytes": len(got)})
elif action == "post":
    s = connect()
    s.sendall(request(open(sys.argv[3], "rb").read(), "Connection: close\r\n"))
    got = received(s, 10)
    head, _, body = got.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
    say({"status": status, "body": body.decode("utf-8", "replace")})
else:
    sys.exit("unknown action " + action)
