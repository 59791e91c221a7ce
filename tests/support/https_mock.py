#!/usr/bin/env python3
"""A scripted HTTPS server for the tests, driven over its standard input and output.

    https_mock.py CERT KEY

It listens on a free port of 127.0.0.1 and prints {"port": N} as its first line. Then it reads
one JSON command per line from standard input and answers each with one JSON line:

    {"op": "script", "method": "GET", "path": "/a/b", "replies": [REPLY, ...]}
        the answers for that method and path, as sent (percent-encoding kept): one reply per
        request in order, the last one repeated. A path without "?" matches any query; one
        with "?" only that exact query, and is preferred. Method "*" matches any method.
    {"op": "requests"}   {"requests": [REQUEST, ...], "handshakes": N, "failed_handshakes": M}
    {"op": "clear"}      forgets the scripts, the requests and the counts
    {"op": "quit"}

REPLY: {"status": 200, "headers": [[name, value], ...], "body": "text", "delay_ms": 0,
        "body_delay_ms": 0}. A Content-Length is added unless the headers hold one (none for 1xx,
        204 and 304). delay_ms waits before the status line, body_delay_ms between the headers
        and the body. An unscripted request gets 404 with the body "unscripted METHOD PATH".
REQUEST: {"method", "target" (as sent), "path", "query" (raw, without "?"), "query_items"
          ([[name, value], ...] decoded, in order), "headers" ([[name, value], ...] in order),
          "body", "connection" (1-based number of the TLS connection it came on)}
Requests are recorded when they arrive, before any delay.
"""
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
scripts = {}  # (method, path) -> [replies, next index]
requests = []
counts = {"handshakes": 0, "failed_handshakes": 0}


def reply_for(method, target, path):
    with lock:
        entry = next((scripts[k] for k in ((method, target), ("*", target), (method, path), ("*", path))
                      if k in scripts), None)
        if entry is None:
            return {"status": 404, "body": f"unscripted {method} {path}"}
        replies, index = entry
        entry[1] = min(index + 1, len(replies) - 1)
        return replies[index]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        target = self.path
        path, _, query = target.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            requests.append({
                "method": self.command,
                "target": target,
                "path": path,
                "query": query,
                "query_items": urllib.parse.parse_qsl(query, keep_blank_values=True),
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "connection": self.connection_number,
            })
        reply = reply_for(self.command, target, path)
        try:
            self.answer(reply)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def answer(self, reply):
        time.sleep(reply.get("delay_ms", 0) / 1000)
        status = int(reply.get("status", 200))
        body = reply.get("body", "").encode("utf-8")
        headers = reply.get("headers", [])
        self.send_response_only(status, None)
        for name, value in headers:
            self.send_header(name, value)
        has_length = any(name.lower() == "content-length" for name, _ in headers)
        if not has_length and not (100 <= status < 200 or status in (204, 304)):
            self.send_header("Content-Length", str(len(body)))
        body_delay = reply.get("body_delay_ms", 0)
        if body_delay:
            self.end_headers()
            self.wfile.flush()
            time.sleep(body_delay / 1000)
        else:
            # Headers and body in one write: one TLS record, no wait on the peer's delayed ACK.
            self._headers_buffer.append(b"\r\n" + body)
            body = b""
            self.flush_headers()
        if body:
            self.wfile.write(body)
            self.wfile.flush()

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context):
        self.context = context
        self.connections = 0
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stalled client holds no one up.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            with lock:
                counts["failed_handshakes"] += 1
            return
        with lock:
            counts["handshakes"] += 1
            self.connections += 1
            number = self.connections
        handler = type("NumberedHandler", (Handler,), {"connection_number": number})
        try:
            handler(tls, client_address, self)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


def serve_commands(server):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        op = command.get("op")
        if op == "script":
            with lock:
                scripts[(command["method"], command["path"])] = [command["replies"], 0]
            answer = {"ok": True}
        elif op == "requests":
            with lock:
                answer = {"requests": list(requests), **counts}
        elif op == "clear":
            with lock:
                scripts.clear()
                requests.clear()
                counts.update(handshakes=0, failed_handshakes=0)
            answer = {"ok": True}
        elif op == "quit":
            break
        else:
            answer = {"error": f"unknown op {op!r}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
    server.shutdown()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = Server(context)
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    threading.Thread(target=serve_commands, args=(server,), daemon=True).start()
    server.serve_forever(poll_interval=0.05)


if __name__ == "__main__":
    main()
