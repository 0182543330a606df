#!/usr/bin/env python3
"""A stand-in RFC 3161 time-stamp server on 127.0.0.1, for checking that a release signed with
SIGN_TIMESTAMP_URL carries a timestamp. It makes its own time-stamping key and certificate at
start (written to --cert-out, for the verifier to trust), answers every POSTed time-stamp query
through `openssl ts -reply`, prints "READY <port>" once it listens, and stops with its parent.

usage: timestamp_server.py --cert-out TSA.pem [--port N]
"""
import argparse
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

CONFIG = """[ tsa ]
default_tsa = stand_in
[ stand_in ]
serial = {serial}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
ess_cert_id_chain = no
tsa_name = no
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert-out", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tsly-tsa-")
    key, cert = os.path.join(folder, "tsa.key"), os.path.join(folder, "tsa.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=TSLY stand-in time-stamp authority",
                    "-addext", "extendedKeyUsage=critical,timeStamping",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("01\n")
    config = os.path.join(folder, "ts.cnf")
    with open(config, "w") as f:
        f.write(CONFIG.format(serial=os.path.join(folder, "serial")))
    with open(cert, "rb") as f, open(args.cert_out, "wb") as out:
        out.write(f.read())
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with lock:
                done = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", config, "-queryfile", "/dev/stdin",
                     "-signer", cert, "-inkey", key, "-out", "/dev/stdout"],
                    input=query, capture_output=True)
            if done.returncode != 0 or not done.stdout:
                self.send_error(400, "not a time-stamp query")
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(done.stdout)))
            self.end_headers()
            self.wfile.write(done.stdout)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print(f"READY {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
