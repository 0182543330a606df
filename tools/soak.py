#!/usr/bin/env python3
"""Forced stops of the real service while it takes handoffs and returns exports.

Each round starts the service, checks what the previous round's stop left on disk, then has
several clients create handoffs (sources downloaded from the stand-in platform) and write an
export into each handoff answered 201, while the watcher returns them; at a random moment the
service is killed with SIGKILL. After each stop, before the restart:

* config.json and every manifest file parse;
* every creation answered 201 has its manifest, with its handoff id;
* every export recorded as returned was received in full by the platform (same digest, same
  file name, same handoff);
* every export the platform received and that is not recorded yet is sent again: at the end of
  each epoch the service runs without a stop until every export written is recorded, and each
  one recorded after a stop must have been received again after that stop.

A fresh workspace starts every --epoch rounds, so the first scan after a restart does not hash
thousands of exports. Prints the counts of every outcome; exits 1 on the first broken rule
(with the kept folder named) and 0 otherwise.

    python3 tools/soak.py --build build [rounds]
"""

import argparse
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from urllib.parse import unquote

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = "http://127.0.0.1:8787"


class Broken(Exception):
    """A rule of the forced-stop check does not hold."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Broken(f"timed out waiting for {what}")
        time.sleep(0.02)


def post_json(port, path, body, timeout=60):
    """(status, parsed body) or (None, reason) when the exchange ended without an answer."""
    data = json.dumps(body).encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, data, {"Origin": ORIGIN, "Content-Type": "application/json"})
        reply = conn.getresponse()
        text = reply.read()
        return reply.status, json.loads(text) if text else None
    except (OSError, http.client.HTTPException, ValueError) as e:
        return None, type(e).__name__
    finally:
        conn.close()


def sha256_hex(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


class Soak:
    def __init__(self, args, top):
        self.args = args
        self.top = top
        self.rng = random.Random(args.seed)
        self.binary = os.path.join(args.build, "agent", "tsly-jianying-bridge")
        self.counts = Counter()
        self.home = os.path.join(top, "home")
        self.config_path = os.path.join(top, "config.json")
        self.record = os.path.join(top, "platform")
        self.port = free_port()
        self.bridge = None
        self.platform = None
        self.epoch = 0
        self.lock = threading.Lock()
        self.uploads_seen = 0  # lines of uploads.jsonl read so far
        self.received = Counter()  # (handoff id, file name, digest) -> times received in full

    # ---- the stand-in platform and the service ---------------------------------------------

    def start_platform(self):
        self.platform = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "platform_server.py"), "--port", "0",
             "--record", self.record, "--discard-uploads", "--exit-with-parent"],
            stdout=subprocess.PIPE, text=True)
        ready = self.platform.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "READY":
            raise Broken("the stand-in platform did not start")
        self.platform_url = f"http://127.0.0.1:{ready[1]}"

    def new_workspace(self):
        self.epoch += 1
        self.workspace = os.path.join(self.top, f"workspace-{self.epoch}")
        # A config.json that is not in normal form, so every start writes it again.
        with open(self.config_path, "w") as f:
            json.dump({"listen_port": self.port, "workspace_dir": self.workspace,
                       "platform_base_url": self.platform_url, "access_token": "soak-token",
                       "export_poll_seconds": 0.5, "export_stable_seconds": 0}, f)
        self.created = {}  # handoff id -> manifest path, for every creation answered 201
        self.exports = {}  # export path -> (handoff id, file name, digest)
        self.recorded = {}  # export path -> whether the manifest recorded it at the last check
        self.pending_since = {}  # export path -> receipts it had when a stop left it unrecorded
        self.leftovers = set()  # files a stopped write left behind, counted once

    def start_bridge(self):
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        for var in ("LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"):
            env.pop(var, None)
        with open(os.path.join(self.top, "bridge.err"), "ab") as err:
            self.bridge = subprocess.Popen([self.binary, "--config", self.config_path], env=env,
                                           stdout=subprocess.DEVNULL, stderr=err)

        def up():
            if self.bridge.poll() is not None:
                raise Broken(f"the service ended at start with status {self.bridge.returncode}"
                             f" (see {self.top}/bridge.err)")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False

        wait_for(up, 20, "the service to accept connections")

    def kill_bridge(self):
        self.bridge.send_signal(signal.SIGKILL)
        self.bridge.wait()
        self.counts["kills"] += 1

    def stop_bridge(self):
        self.bridge.send_signal(signal.SIGINT)
        try:
            self.bridge.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.bridge.kill()
            self.bridge.wait()
            raise Broken("the service did not end on SIGINT")

    # ---- what the platform received ---------------------------------------------------------

    def read_uploads(self):
        with open(os.path.join(self.record, "uploads.jsonl"), encoding="utf-8") as f:
            lines = f.readlines()
        for line in lines[self.uploads_seen:]:
            if not line.endswith("\n"):
                break  # being written
            upload = json.loads(line)
            self.uploads_seen += 1
            parts = upload["path"].split("/")
            handoff = unquote(parts[5])
            name = next(unquote(v) for k, v in upload["headers"] if k == "X-Jianying-Filename")
            self.received[(handoff, name, upload["sha256"])] += 1

    # ---- the checks after a stop ------------------------------------------------------------

    def manifests_on_disk(self, stopped):
        handoffs = os.path.join(self.workspace, "handoffs")
        for folder, _, files in os.walk(handoffs):
            for name in files:
                if name == "manifest.json":
                    yield os.path.join(folder, name)
                elif stopped and (".tmp-" in name or name.endswith(".part")):
                    path = os.path.join(folder, name)
                    if path not in self.leftovers:
                        self.leftovers.add(path)
                        kind = "temporary manifest" if ".tmp-" in name else "partial download"
                        self.counts[f"{kind} files left by a stop"] += 1

    def check(self, stopped):
        """The rules on what is on disk: after a stop (`stopped`), or while the service runs."""
        try:
            with open(self.config_path, encoding="utf-8") as f:
                json.load(f)
        except ValueError as e:
            raise Broken(f"config.json does not parse after a stop: {e}")
        parsed = {}
        for path in self.manifests_on_disk(stopped):
            try:
                with open(path, encoding="utf-8") as f:
                    parsed[path] = json.load(f)
            except ValueError as e:
                raise Broken(f"{path} does not parse after a stop: {e}")
            if not isinstance(parsed[path], dict) or "handoff_id" not in parsed[path]:
                raise Broken(f"{path} is not a manifest after a stop")
        if stopped:
            self.counts["manifests checked after a stop"] += len(parsed)
        for handoff, path in self.created.items():
            if path not in parsed or parsed[path]["handoff_id"] != handoff:
                raise Broken(f"handoff {handoff} was answered 201 but {path} is not its manifest")
        self.read_uploads()
        for export, (handoff, name, digest) in self.exports.items():
            manifest = parsed[self.created[handoff]]
            recorded = (manifest.get("returned_exports") or {}).get(name) == digest
            if recorded and not self.received[(handoff, name, digest)]:
                raise Broken(f"{export} is recorded as returned but the platform never received"
                             " it in full")
            if recorded and export in self.pending_since:
                # Recorded after a stop left it out: it must have been received again since.
                before = self.pending_since.pop(export)
                if self.received[(handoff, name, digest)] <= before:
                    raise Broken(f"{export} was recorded after a stop without being sent again")
                self.counts["exports received at a stop, sent again and recorded" if before else
                            "exports unsent at a stop, sent later and recorded"] += 1
            if stopped and not recorded and export not in self.pending_since:
                self.pending_since[export] = self.received[(handoff, name, digest)]
                if self.received[(handoff, name, digest)]:
                    self.counts["exports received but not recorded at a stop"] += 1
            self.recorded[export] = recorded

    def settle(self):
        """Runs the service without a stop until every export is recorded, then checks."""
        def all_recorded():
            self.check(stopped=False)
            return all(self.recorded.values())
        wait_for(all_recorded, 300, "every export to be recorded")
        self.counts["epochs settled"] += 1

    # ---- one round --------------------------------------------------------------------------

    def client(self, number, stop):
        n = 0
        while not stop.is_set():
            n += 1
            handoff = f"e{self.epoch}-r{self.round}-c{number}-{n}"
            size = self.rng.choice((1000, 20000, 300000, 2000000))
            body = {"handoffId": handoff, "projectId": "p-soak", "taskId": "t-" + handoff,
                    "sourceNodeId": "n-1", "sourceVersionId": "v-1",
                    "sourceMediaUrl": f"/gen/{size}/clip.mp4", "createdBy": "soak",
                    "handoffToken": "hand-tok"}
            # Every other handoff in the readable layout, with an export folder of its own; the
            # others' exports go to the service's export folder.
            readable = n % 2 == 0
            if readable:
                body.update(projectName="Soak", episodeCode="EP01", sceneCode="SC01",
                            taskNo=handoff)
            status, answer = post_json(self.port, "/v1/handoffs", body)
            with self.lock:
                self.counts[f"creations answered {status}" if status else
                            "creations cut off by a stop"] += 1
            if status != 201:
                if status is None:
                    return
                raise Broken(f"creation of {handoff} answered {status}: {answer}")
            export_dir = answer["exportDir"]
            folder = (os.path.dirname(export_dir) if readable
                      else os.path.join(self.workspace, "handoffs", handoff))
            name = f"{handoff}__export.mp4"
            data = os.urandom(self.rng.choice((100, 5000, 200000, 1000000)))
            with self.lock:
                self.created[handoff] = os.path.join(folder, "manifest.json")
            # Written beside and renamed into place, as a finished export appears.
            staging = os.path.join(self.top, f"staging-{number}")
            with open(staging, "wb") as f:
                f.write(data)
            os.rename(staging, os.path.join(export_dir, name))
            with self.lock:
                self.exports[os.path.join(export_dir, name)] = (handoff, name, sha256_hex(data))
                self.recorded[os.path.join(export_dir, name)] = False
                self.counts["exports written"] += 1

    def run_round(self):
        self.start_bridge()
        stop = threading.Event()
        failures = []

        def run(number):
            try:
                self.client(number, stop)
            except Broken as e:
                failures.append(e)

        clients = [threading.Thread(target=run, args=(i,)) for i in range(self.args.clients)]
        for c in clients:
            c.start()
        time.sleep(self.rng.uniform(0, self.args.max_delay))
        self.kill_bridge()
        stop.set()
        for c in clients:
            c.join()
        if failures:
            raise failures[0]
        self.check(stopped=True)

    def run(self):
        self.start_platform()
        self.new_workspace()
        for self.round in range(1, self.args.rounds + 1):
            self.run_round()
            self.counts["rounds"] += 1
            if self.round % self.args.epoch == 0 or self.round == self.args.rounds:
                self.start_bridge()
                self.settle()
                self.stop_bridge()
                shutil.rmtree(self.workspace)
                self.new_workspace()
                self.report(sys.stderr)

    def report(self, out):
        out.write(f"soak: {self.counts['rounds']} rounds, {self.counts['kills']} kills\n")
        for key in sorted(self.counts):
            if key not in ("rounds", "kills"):
                out.write(f"  {key}: {self.counts[key]}\n")
        out.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rounds", nargs="?", type=int, default=200)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--clients", type=int, default=3, help="creating clients per round")
    parser.add_argument("--max-delay", type=float, default=1.0,
                        help="longest time in seconds before the stop of a round")
    parser.add_argument("--epoch", type=int, default=10, help="rounds per fresh workspace")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 32)
    print(f"soak: seed {args.seed}", file=sys.stderr)

    top = tempfile.mkdtemp(prefix="tsly-soak-")
    soak = Soak(args, top)
    status = 0
    try:
        soak.run()
    except Broken as e:
        print(f"soak: BROKEN in round {getattr(soak, 'round', 0)}: {e}", file=sys.stderr)
        print(f"soak: kept {top}", file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        status = 130
    finally:
        for p in (soak.bridge, soak.platform):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        soak.report(sys.stdout)
        if status == 0 and not args.keep:
            shutil.rmtree(top, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
