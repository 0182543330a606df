#!/usr/bin/env python3
"""The whole handoff cycle against the stand-in platform, narrated for a newcomer.

Starts the stand-in platform and the real service in a temporary folder, hands off a small
generated source video the way the platform's page does, then plays the editor: writes an
export into the handoff's export folder and waits until the service has returned it. The
platform is paced, so the download's and the upload's progress, read from GET /v1/status as the
page would, can be watched while they run.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = "http://127.0.0.1:8787"


def say(text=""):
    print(text, flush=True)


def step(number, text):
    say()
    say(f"[{number}] {text}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit(f"demo: gave up waiting for {what}")


def http_json(url, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, headers=headers or {})
    if data is not None:
        request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=60) as answer:
        return answer.status, json.loads(answer.read().decode())


def mib(n):
    return f"{n / 1048576:.1f} MiB"


def show_progress(base, kind, finished):
    """Prints the byte counts GET /v1/status shows for `kind` ("downloads" or "uploads") until
    finished() holds."""
    last = None
    while not finished():
        for entry in http_json(base + "/v1/status")[1][kind]:
            done, total = entry["bytesDone"], entry["bytesTotal"]
            line = f"{mib(done)} of {mib(total)} ({100 * done // max(total, 1)} %)" \
                if total is not None else f"{mib(done)}"
            if line != last:
                say(f"    GET /v1/status: {kind[:-1]} {entry['handoffId']} {line}")
                last = line
        time.sleep(0.2)


def tree(root, indent="    "):
    for folder, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        depth = os.path.relpath(folder, root).count(os.sep) + (folder != root)
        name = os.path.basename(folder) if folder != root else root
        say(f"{indent}{'  ' * depth}{name}/")
        for f in sorted(files):
            size = os.path.getsize(os.path.join(folder, f))
            say(f"{indent}{'  ' * (depth + 1)}{f}  ({size} bytes)")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    bridge_binary = os.path.join(args.build, "agent", "tsly-jianying-bridge")

    top = tempfile.mkdtemp(prefix="tsly-demo-")
    processes = []

    def cleanup(*_):
        for p in processes:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in processes:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        if args.keep:
            say(f"\n(kept {top})")
        else:
            shutil.rmtree(top, ignore_errors=True)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        media = os.path.join(top, "platform-media")
        record = os.path.join(top, "platform-received")
        os.makedirs(media)
        source = os.path.join(media, "demo-source.mp4")
        with open(source, "wb") as f:
            f.write(bytes(range(256)) * 4096 * 8)  # 8 MiB of stand-in video bytes

        step(1, "Start the stand-in platform (serves the source video, receives returns)")
        platform = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "platform_server.py"), "--port", "0",
             "--root", media, "--record", record, "--exit-with-parent"],
            stdout=subprocess.PIPE, text=True)
        processes.append(platform)
        ready = platform.stdout.readline().split()
        platform_url = f"http://127.0.0.1:{ready[1]}"
        say(f"    platform at {platform_url}")
        # A slow line, so the transfers take long enough to be watched.
        http_json(platform_url + "/control/pace", {"download": 4000000, "upload": 3000000})
        say("    paced to 4 MB/s down and 3 MB/s up")

        step(2, "Start the bridge service with a fresh workspace")
        port = free_port()
        home = os.path.join(top, "home")
        workspace = os.path.join(top, "workspace")
        config_path = os.path.join(top, "config.json")
        with open(config_path, "w") as f:
            json.dump({"workspace_dir": workspace, "platform_base_url": platform_url,
                       "access_token": "demo-platform-token", "listen_port": port,
                       "export_poll_seconds": 0.5, "export_stable_seconds": 1.0}, f)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        for var in ("LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"):
            env.pop(var, None)
        bridge = subprocess.Popen([bridge_binary, "--config", config_path], env=env)
        processes.append(bridge)
        base = f"http://127.0.0.1:{port}"

        def health():
            try:
                return http_json(base + "/health")[1]
            except OSError:
                if bridge.poll() is not None:
                    raise SystemExit("demo: the service did not start")
                return None

        say(f"    GET {base}/health -> {json.dumps(wait_for(health, 10, 'the service'))}")
        with open(config_path) as f:
            stored = json.load(f)
        say(f"    config.json rewritten in normal form; the token is stored protected: "
            f"{stored['access_token'][:24]}...")

        step(3, "The platform page hands off a job: POST /v1/handoffs")
        payload = {
            "handoffId": "H-1001", "projectId": "prj-20261217", "taskId": "task-77",
            "sourceNodeId": "node-5", "sourceVersionId": "ver-9",
            "sourceMediaUrl": "/media/demo-source.mp4", "createdBy": "producer@tessaly",
            "projectName": "Spring Film", "taskNo": "T-12", "episodeCode": "EP01",
            "sceneCode": "SC03", "handoffToken": "handoff-secret-1001",
            "suggestedExportFileName": "EP01_SC03_V001.mp4",
        }
        result = {}

        def hand_off():
            try:
                result["answer"] = http_json(base + "/v1/handoffs", payload, {"Origin": ORIGIN})
            except Exception as e:  # shown below
                result["error"] = e

        posting = threading.Thread(target=hand_off)
        posting.start()
        say("    while the POST waits for the download:")
        show_progress(base, "downloads", lambda: not posting.is_alive())
        posting.join()
        if "error" in result:
            raise SystemExit(f"demo: the handoff failed: {result['error']}")
        status, answer = result["answer"]
        say(f"    answer {status}:")
        for key in ("workspaceDir", "sourcePath", "exportDir", "exportFilePrefix",
                    "suggestedExportFileName", "jianyingLaunchStatus"):
            say(f"      {key:24} {answer[key]}")
        say("    (jianyingLaunchStatus is not_configured: no editor on this machine)")
        say("    the workspace now holds:")
        tree(workspace)
        manifest_path = os.path.join(os.path.dirname(answer["exportDir"]), "manifest.json")
        with open(manifest_path) as f:
            say(f"    manifest status: {json.load(f)['status']}")

        step(4, "The editor exports the finished cut into the handoff's export folder")
        # The platform is made to fail the first two returns: once with a server error, once
        # asking the bridge to come back later.
        http_json(platform_url + "/control/reply", {"status": 500, "times": 1})
        export = os.path.join(answer["exportDir"], answer["suggestedExportFileName"])
        with open(export + ".tmp", "wb") as f:
            f.write(b"finished cut " * 500000)
        os.rename(export + ".tmp", export)
        digest = hashlib.sha256(open(export, "rb").read()).hexdigest()
        written = time.time()
        say(f"    wrote {export} ({os.path.getsize(export)} bytes, sha256 {digest[:16]}...)")

        step(5, "The watcher notices it, waits until it is stable, and tries to return it;"
                " the platform fails twice and the watcher backs off")

        def uploads():
            path = os.path.join(record, "uploads.jsonl")
            if not os.path.exists(path):
                return []
            with open(path) as f:
                return [json.loads(line) for line in f if line.strip()]

        def failed_return(attempts):
            for entry in http_json(base + "/v1/status")[1]["waiting"]:
                if entry["reason"] == "upload_failed" and entry["attempts"] >= attempts:
                    return entry
            return None

        show_progress(base, "uploads", lambda: uploads())
        for attempt in (1, 2):
            entry = wait_for(lambda: failed_return(attempt), 30, f"failed return {attempt}")
            say(f"    GET /v1/status: waiting, reason {entry['reason']}, attempt {entry['attempts']},"
                f" lastError \"{entry['lastError']}\","
                f" next try in {entry['nextTryAt'] - time.time():.1f} s")
            if attempt == 1:
                http_json(platform_url + "/control/reply",
                          {"status": 429, "times": 1, "headers": {"Retry-After": "3"}})
                say("    the platform now answers 429 with Retry-After: 3 once")
                show_progress(base, "uploads", lambda: len(uploads()) >= 2)

        step(6, "The platform takes the next try; the export is returned")
        show_progress(base, "uploads", lambda: len(uploads()) >= 3)
        received = wait_for(lambda: uploads()[2:], 30, "the return upload")[0]
        say(f"    taken {time.time() - written:.1f} s after it was written")
        say(f"    platform received POST {received['path']}")
        say(f"      size {received['size']} bytes, sha256 {received['sha256']}")
        say(f"      digest matches the export: {received['sha256'] == digest}")
        for name, value in received["headers"]:
            if name.lower() in ("host", "user-agent"):
                continue
            shown = value if "token" not in name.lower() and name != "Authorization" else value[:14] + "..."
            say(f"      {name}: {shown}")

        def returned():
            with open(manifest_path) as f:
                manifest = json.load(f)
            return manifest if manifest["status"] == "returned" else None

        manifest = wait_for(returned, 10, "the manifest update")
        say(f"    manifest status: {manifest['status']}; returned_file {manifest['returned_file']}")
        say(f"    returned_exports: {json.dumps(manifest['returned_exports'])}")
        returns = wait_for(lambda: http_json(base + "/v1/status")[1]["returned"], 10,
                           "the return on the status board")
        say(f"    GET /v1/status: returned {json.dumps(returns[0])}")
        say("    the service's log tells the same story:")
        with open(os.path.join(workspace, "logs", "tsly-jianying-bridge.log"), encoding="utf-8") as f:
            for line in f:
                if " upload_failed " in line or " export_returned " in line:
                    say("      " + line.rstrip())
        say()
        say("Done: handoff taken, source downloaded, export returned after two failures, and recorded.")
    finally:
        cleanup()


if __name__ == "__main__":
    main()
