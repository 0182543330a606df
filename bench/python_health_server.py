#!/usr/bin/env python3
"""Anchor for the HTTP request-rate benchmark: the standard library's threading HTTP server.

Answers GET /health with the bytes of a file, under the same headers the service sends
(Server, Date, Content-Type, Content-Length), HTTP/1.0, the connection closed after every
answer. Every other target gets 404. Prints "ready <port>" on stdout once it listens.

usage: python_health_server.py --port PORT --body FILE --server-token TOKEN
"""

import argparse
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_handler(body: bytes, server_token: str):
    class HealthHandler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def version_string(self):
            return server_token

        def do_GET(self):
            if self.path != "/health":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            pass

    return HealthHandler


class Server(ThreadingHTTPServer):
    # The default backlog of 5 would drop connections at 64 concurrent clients and measure
    # SYN retransmission delays instead of the server.
    request_queue_size = socket.SOMAXCONN
    daemon_threads = True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--body", required=True, help="file holding the answer body")
    parser.add_argument("--server-token", required=True, help="value of the Server header")
    args = parser.parse_args()
    with open(args.body, "rb") as f:
        body = f.read()
    server = Server(("127.0.0.1", args.port), make_handler(body, args.server_token))
    print(f"ready {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
