#!/usr/bin/env python3
"""Self-test of the stand-in platform server: python3 tools/test_platform_server.py"""

import hashlib
import http.client
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from contextlib import closing
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "platform_server.py")
TOKEN = "s3cret"
AUTH = {"Authorization": f"Bearer {TOKEN}"}


def pattern(start, count):
    return bytes((start + i) % 256 for i in range(count))


class ServerProcess:
    """Runs platform_server.py and waits for its READY line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, SERVER, "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], 5)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("READY "):
            self.proc.kill()
            raise RuntimeError(f"server did not start: {line!r} {self.proc.stderr.read()!r}")
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=5)
        out, err = self.proc.stdout.read(), self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc, out + err


class PlatformServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = os.path.join(cls.tmp.name, "root")
        cls.record = os.path.join(cls.tmp.name, "record")
        os.makedirs(root)
        cls.media = os.urandom(2 * (1 << 20) + 123)  # spans several blocks
        with open(os.path.join(root, "clip 1.mp4"), "wb") as f:
            f.write(cls.media)
        cls.server = ServerProcess("--root", root, "--record", cls.record,
                                   "--require-token", TOKEN)

    @classmethod
    def tearDownClass(cls):
        rc, rest = cls.server.stop()
        cls.tmp.cleanup()
        assert rc == 0 and rest == b"", (rc, rest)

    def setUp(self):
        self.call("POST", "/control/reset")

    def call(self, method, path, body=None, headers=None, timeout=5, chunked=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {}, encode_chunked=chunked)
            return conn, conn.getresponse()
        except BaseException:
            conn.close()
            raise

    def fetch(self, method, path, body=None, headers=None, **kw):
        conn, resp = self.call(method, path, body, headers, **kw)
        with closing(conn):
            return resp.status, dict(resp.getheaders()), resp.read()

    def control(self, path):
        return json.loads(self.fetch("GET", path)[2])

    def test_downloads(self):
        m = self.media
        cases = [
            # path, headers, status, body
            ("/media/clip%201.mp4", AUTH, 200, m),
            ("/media/clip%201.mp4", {**AUTH, "Range": "bytes=1048570-"}, 206, m[1048570:]),
            ("/media/clip%201.mp4", {**AUTH, "Range": "bytes=-5"}, 206, m[-5:]),
            ("/media/clip%201.mp4", {**AUTH, "Range": f"bytes={len(m)}-"}, 416, None),
            ("/media/clip%201.mp4", {}, 401, None),
            ("/media/clip%201.mp4", {"Authorization": "Bearer wrong"}, 401, None),
            ("/media/missing.mp4", AUTH, 404, None),
            ("/media/..%2F..%2Fetc%2Fpasswd", AUTH, 404, None),
            ("/gen/3000000/any.mp4", AUTH, 200, pattern(0, 3000000)),
            ("/gen/1000/any.mp4", {**AUTH, "Range": "bytes=300-309"}, 206, pattern(300, 10)),
            ("/status/503/x?retry_after=7", {}, 503, b"status 503\n"),
            ("/nowhere", {}, 404, None),
        ]
        for path, headers, status, body in cases:
            with self.subTest(path=path, headers=headers):
                got_status, got_headers, got_body = self.fetch("GET", path, headers=headers)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                    self.assertEqual(int(got_headers["Content-Length"]), len(body))
        self.assertEqual(self.fetch("GET", "/status/503/x?retry_after=7")[1]["Retry-After"], "7")

    def test_validators_guard_ranges(self):
        path = "/media/clip%201.mp4"
        m = self.media
        _, headers, _ = self.fetch("GET", path, headers=AUTH)
        etag, modified = headers["ETag"], headers["Last-Modified"]
        self.assertRegex(etag, r'^"[0-9a-f-]+"$')
        rest = {**AUTH, "Range": "bytes=1000-"}
        cases = [
            # If-Range, status, body
            (etag, 206, m[1000:]),
            (modified, 206, m[1000:]),
            ('"stale"', 200, m),
            ("W/" + etag, 200, m),
            ("Mon, 01 Jan 2001 00:00:00 GMT", 200, m),
        ]
        for if_range, status, body in cases:
            with self.subTest(if_range=if_range):
                got = self.fetch("GET", path, headers={**rest, "If-Range": if_range})
                self.assertEqual((got[0], got[2]), (status, body))
        self.assertEqual(self.fetch("GET", "/gen/10/x.mp4", headers=AUTH)[1]["ETag"], '"gen-10"')
        _, headers, _ = self.fetch("GET", path + "?etag=0", headers=AUTH)
        self.assertNotIn("ETag", headers)
        self.assertEqual(headers["Last-Modified"], modified)
        _, headers, _ = self.fetch("GET", path + "?etag=0&last_modified=0", headers=AUTH)
        self.assertNotIn("Last-Modified", headers)
        # A changed file has another tag, so a range asked under the old one gets it whole.
        with open(os.path.join(self.tmp.name, "root", "changed.mp4"), "wb") as f:
            f.write(b"first")
        old = self.fetch("GET", "/media/changed.mp4", headers=AUTH)[1]["ETag"]
        with open(os.path.join(self.tmp.name, "root", "changed.mp4"), "wb") as f:
            f.write(b"other")
        got = self.fetch("GET", "/media/changed.mp4",
                         headers={**AUTH, "Range": "bytes=2-", "If-Range": old})
        self.assertEqual((got[0], got[2]), (200, b"other"))

    def test_cut_bodies_and_bytes_sent(self):
        self.fetch("POST", "/control/clear")
        self.assertEqual(self.fetch("POST", "/control/cut",
                                    json.dumps({"after": 70000, "times": 2}))[0], 200)
        for path in ("/media/clip%201.mp4", "/gen/100000/x.mp4"):
            conn, resp = self.call("GET", path, headers=AUTH)
            with closing(conn), self.assertRaises(http.client.IncompleteRead) as cm:
                resp.read()
            self.assertEqual(len(cm.exception.partial), 70000)
        status, _, body = self.fetch("GET", "/media/clip%201.mp4",
                                     headers={**AUTH, "Range": "bytes=70000-"})
        self.assertEqual((status, body), (206, self.media[70000:]))
        sent = [(r["path"], r["status"], r["bytes"]) for r in self.control("/control/responses")]
        self.assertEqual(sent, [("/media/clip%201.mp4", 200, 70000),
                                ("/gen/100000/x.mp4", 200, 70000),
                                ("/media/clip%201.mp4", 206, len(self.media) - 70000)])
        self.assertEqual(self.fetch("POST", "/control/cut", b'{"after": -1}')[0], 400)

    def test_pace_slows_downloads_and_uploads(self):
        self.assertEqual(self.fetch("POST", "/control/pace",
                                    json.dumps({"download": 400000, "upload": 400000}))[0], 200)
        start = time.monotonic()
        status, _, body = self.fetch("GET", "/gen/200000/x.mp4", headers=AUTH)
        self.assertEqual((status, body), (200, pattern(0, 200000)))
        self.assertGreaterEqual(time.monotonic() - start, 0.4)
        start = time.monotonic()
        self.assertEqual(self.fetch("POST", "/return/paced", b"u" * 200000)[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.4)

    def test_a_pace_set_meanwhile_applies_to_transfers_under_way(self):
        self.assertEqual(self.fetch("POST", "/control/pace", json.dumps({"download": 20000}))[0],
                         200)
        with closing(http.client.HTTPConnection("127.0.0.1", self.server.port,
                                                timeout=10)) as conn:
            conn.request("GET", "/gen/4000000/held.mp4", headers=AUTH)
            response = conn.getresponse()
            first = response.read(10000)
            # At 20 kB/s the body would take 200 s; set free, it ends at once.
            self.assertEqual(self.fetch("POST", "/control/pace", b"{}")[0], 200)
            start = time.monotonic()
            rest = response.read()
            self.assertLess(time.monotonic() - start, 5)
            self.assertEqual(first + rest, pattern(0, 4000000))

    def test_redirect_is_reported_and_headers_recorded_in_order(self):
        target = f"http://localhost:{self.server.port}/media/clip%201.mp4"
        for code in (301, 302, 303, 307, 308):
            with self.subTest(code=code):
                sent = {"X-First": "1", **AUTH, "X-Last": "2"}
                status, headers, _ = self.fetch("GET", f"/redirect/{code}?to={quote(target, '')}",
                                                headers=sent)
                self.assertEqual((status, headers["Location"]), (code, target))
                hop = self.control("/control/requests")[-1]
                self.assertEqual(hop["path"], f"/redirect/{code}?to={quote(target, '')}")
                names = [n for n, _ in hop["headers"] if n in sent]
                self.assertEqual(names, list(sent))
                self.assertIn(["Authorization", f"Bearer {TOKEN}"], hop["headers"])
        # Control traffic is never recorded.
        self.assertFalse(any(r["path"].startswith("/control/")
                             for r in self.control("/control/requests")))
        with open(os.path.join(self.record, "requests.jsonl")) as f:
            self.assertEqual(len(f.readlines()), len(self.control("/control/requests")))

    def test_truncated_body_then_resume_with_range(self):
        conn, resp = self.call("GET", "/truncate/100000/x.mp4", headers=AUTH)
        with closing(conn):
            self.assertEqual(resp.getheader("Content-Length"), "100000")
            with self.assertRaises(http.client.IncompleteRead) as cm:
                resp.read()
            self.assertEqual(cm.exception.partial, pattern(0, 50000))
        status, _, body = self.fetch("GET", "/truncate/100000/x.mp4",
                                     headers={**AUTH, "Range": "bytes=50000-"})
        self.assertEqual((status, body), (206, pattern(50000, 50000)))
        conn, resp = self.call("GET", "/truncate/4000000/x.mp4?reset=1", headers=AUTH)
        with closing(conn), self.assertRaises((http.client.IncompleteRead, ConnectionResetError)):
            resp.read()

    def test_slow_and_stall(self):
        start = time.monotonic()
        status, _, body = self.fetch("GET", "/slow/3000/x?delay=0.1&chunk=1000", headers=AUTH)
        self.assertEqual((status, body), (200, pattern(0, 3000)))
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        conn, resp = self.call("GET", "/stall/x?length=5000&send=10", headers=AUTH, timeout=0.3)
        with closing(conn):
            self.assertEqual((resp.status, resp.getheader("Content-Length")), (200, "5000"))
            self.assertEqual(resp.read(10), pattern(0, 10))
            with self.assertRaises(socket.timeout):
                resp.read(1)

    def test_uploads_are_stored_and_hashed(self):
        cases = [
            ("/api/projects/p%201/jianying-handoffs/h-9/return", False, 3 * (1 << 20) + 7),
            ("/return/export.mp4", True, 70000),
            ("/return/empty", False, 0),
        ]
        for path, chunked, size in cases:
            with self.subTest(path=path, chunked=chunked):
                data = os.urandom(size)
                body = (data[i:i + 10000] for i in range(0, size, 10000)) if chunked else data
                status, headers, reply = self.fetch("POST", path, body, {"X-Export": "yes"},
                                                    chunked=chunked)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/json")
                reply = json.loads(reply)
                entry = self.control("/control/uploads")[-1]
                self.assertEqual(reply, {"ok": True, "id": entry["id"]})
                self.assertEqual(entry["path"], path)
                self.assertEqual((entry["size"], entry["sha256"]),
                                 (size, hashlib.sha256(data).hexdigest()))
                self.assertIn(["X-Export", "yes"], entry["headers"])
                with open(entry["file"], "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assertEqual(self.fetch("PUT", "/return/x", b"x")[0], 405)

    def test_request_is_recorded_before_its_body(self):
        path = "/return/early?x=%2F"
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
            s.sendall(f"POST {path} HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
                      "Authorization: Bearer t\r\n\r\n".encode())
            deadline = time.monotonic() + 5
            while not any(r["path"] == path for r in self.control("/control/requests")):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            with open(os.path.join(self.record, "requests.jsonl")) as f:
                entry = [json.loads(line) for line in f][-1]
            self.assertEqual((entry["method"], entry["path"]), ("POST", path))
            self.assertEqual(entry["headers"], [["Host", "h"], ["Content-Length", "4"],
                                                ["Authorization", "Bearer t"]])
            self.assertFalse(any(u["path"] == path for u in self.control("/control/uploads")))
            s.sendall(b"body")
            self.assertIn(b" 200 ", s.recv(100))

    def test_reply_control(self):
        def upload(timeout=5):
            return self.fetch("POST", "/return/r", b"payload", timeout=timeout)

        def set_reply(mode):
            self.assertEqual(self.fetch("POST", "/control/reply", json.dumps(mode))[0], 200)

        set_reply({"status": 500, "body": "not json", "times": 2})
        self.assertEqual([upload()[::2] for _ in range(3)][:2], [(500, b"not json")] * 2)
        self.assertEqual(upload()[0], 200)  # the override ran out
        set_reply({"status": 200, "body": "null"})
        self.assertEqual([upload()[::2] for _ in range(2)], [(200, b"null")] * 2)
        set_reply({"stall": True})
        before = len(self.control("/control/uploads"))
        with self.assertRaises(socket.timeout):
            upload(timeout=0.3)
        self.assertEqual(len(self.control("/control/uploads")), before + 1)  # body arrived
        self.fetch("POST", "/control/reset")
        self.assertEqual(upload()[0], 200)
        self.assertEqual(self.fetch("POST", "/control/reply", b"{nope")[0], 400)


class TimelineTest(unittest.TestCase):
    """--timeline: when each body's bytes moved, as the server saw them."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess("--timeline", "--discard-uploads")

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop()[0] == 0

    def setUp(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=5)
        with closing(conn):
            conn.request("POST", "/control/clear")
            conn.getresponse().read()

    def connect(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", self.server.port))
        return sock

    def timelines(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=5)
        with closing(conn):
            conn.request("GET", "/control/timelines")
            return json.loads(conn.getresponse().read())

    def ended(self):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            entries = self.timelines()
            if entries and all(e["ended"] for e in entries):
                return entries
            time.sleep(0.02)
        self.fail(f"no timeline ended: {self.timelines()}")

    def check_points(self, entry, total):
        times = [t for t, _ in entry["points"]]
        counts = [n for _, n in entry["points"]]
        self.assertEqual(times, sorted(times))
        self.assertEqual(counts, sorted(set(counts)))
        self.assertLessEqual(entry["start"], times[0])
        self.assertEqual(counts[-1], total)

    def test_download_writes_follow_the_reader(self):
        size = 32 << 20
        with closing(self.connect()) as sock:
            sock.sendall(b"GET /gen/%d/x.mp4 HTTP/1.1\r\nHost: x\r\n\r\n" % size)
            received = bytearray()
            while len(received) < 16 << 20:  # fast, so a growing send buffer would grow
                received += sock.recv(1 << 20)
            # The reader stops: the server may run ahead of it only by the small buffers
            # between them.
            time.sleep(0.5)
            written = self.timelines()[0]["points"][-1][1]
            self.assertLess(written - len(received), 512 << 10)
            while True:
                data = sock.recv(1 << 20)
                if not data:
                    break
                received += data
        entry = self.ended()[0]
        self.assertEqual((entry["direction"], entry["complete"]), ("download", True))
        self.check_points(entry, size)
        self.assertEqual(len(received) - received.index(b"\r\n\r\n") - 4, size)

    def test_upload_points_whole_and_abandoned(self):
        for whole in (True, False):
            with self.subTest(whole=whole), closing(self.connect()) as sock:
                self.setUp()
                sock.sendall(b"POST /return/t HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Length: 3000000\r\n\r\n" + b"u" * 1000000)
                if whole:
                    sock.sendall(b"u" * 2000000)
                    self.assertIn(b" 200 ", sock.recv(65536))
                else:
                    sock.close()
                entry = self.ended()[0]
                self.assertEqual((entry["direction"], entry["complete"]), ("upload", whole))
                self.check_points(entry, 3000000 if whole else 1000000)


class HttpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run(["sh", os.path.join(HERE, "make_test_ca.sh"), cls.tmp.name], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def get(self, name, path):
        d = self.tmp.name
        server = ServerProcess("--tls-cert", f"{d}/{name}.pem", "--tls-key", f"{d}/{name}.key")
        try:
            ctx = ssl.create_default_context(cafile=f"{d}/ca.pem")
            for host in ("127.0.0.1", "localhost"):
                conn = http.client.HTTPSConnection(host, server.port, context=ctx, timeout=5)
                with closing(conn):
                    conn.request("GET", path)
                    resp = conn.getresponse()
                    yield resp.status, resp.read()
        finally:
            self.assertEqual(server.stop()[0], 0)

    def test_trusted_certificate_verifies_for_both_names(self):
        for status, body in self.get("server", "/gen/3000000/x.mp4"):
            self.assertEqual((status, body), (200, pattern(0, 3000000)))

    def test_untrusted_certificate_is_rejected(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            list(self.get("untrusted", "/gen/10/x.mp4"))


class StopSignalTest(unittest.TestCase):
    def test_signals_in_quick_succession_still_stop_the_server(self):
        # A second signal arriving while the first one is being handled must not hang the
        # server: each run gets a burst of both stop signals and must end promptly.
        for _ in range(10):
            server = ServerProcess()
            for _ in range(50):
                for signum in (signal.SIGTERM, signal.SIGINT):
                    try:
                        server.proc.send_signal(signum)
                    except ProcessLookupError:
                        break
            try:
                rc = server.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                server.proc.kill()
                server.proc.wait()
                self.fail("the server hung after a burst of stop signals")
            finally:
                server.proc.stdout.close()
                server.proc.stderr.close()
            self.assertEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
