"""A whole devstack on loopback for the benchmarks: the jump proxy and appliance, dev
agents driving corvane-tunnels processes, and an HTTP origin serving a payload file.
Every process is started here, bounded by the caller's waits, and stopped by close():
SIGTERM first, SIGKILL for one that does not end within its grace period."""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Development credentials only: the devstack jump proxy accepts exactly these.
JWT = "bench-session-jwt"
AGENT_KEY = "bench-agent-key"
SOURCE_UUID = "6f1d1c0e-5a7b-4c4e-9d2a-0b1c2d3e4f50"
DESTINATION_UUID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
HERE = Path(__file__).resolve().parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_line(path, pattern, timeout=60):
    """The first match group of the first line of path matching pattern, waited for."""
    regex = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            match = regex.search(Path(path).read_text(errors="replace"))
        except FileNotFoundError:
            match = None
        if match:
            return match.group(1)
        time.sleep(0.1)
    raise TimeoutError(f"no line matching {pattern!r} in {path} within {timeout} s")


def write_payload(path, size):
    """size random bytes into path; returns their SHA-256."""
    digest = hashlib.sha256()
    chunk_size = 1 << 20
    with open(path, "wb") as f:
        for _ in range(size // chunk_size):
            chunk = os.urandom(chunk_size)
            digest.update(chunk)
            f.write(chunk)
    return digest.hexdigest()


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def memory_kib(pid):
    """Resident and proportional set size of a process, in KiB."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "kB":
            fields[parts[0].rstrip(":")] = int(parts[1])
    return fields["Rss"], fields["Pss"]


def session_json(api, session_id, protocol, port, target_config=None, extra=None):
    target = {"target_id": SOURCE_UUID, "port": port}
    if target_config is not None:
        target["target_config"] = target_config
    data = {"session_id": session_id, "protocol": protocol, "jump_proxy_url": api, "jwt_token": JWT,
            "ttl": 3600, "created_at": "${now}", "user_email": "operator@example.com", "target": target}
    data.update(extra or {})
    return json.dumps(data)


def establish_json(api, agent_uuid):
    return json.dumps({"agent_uuid": agent_uuid, "jump_proxy_url": api, "jump_proxy_tunnel_url": "",
                       "jwt_token": JWT})


class Stack:
    def __init__(self, bin_dir):
        self.bin = Path(bin_dir).resolve()
        self.work = Path(tempfile.mkdtemp(prefix="corvane-bench."))
        self.processes = []  # (name, Popen), stopped in reverse order
        self.api = None

    def __enter__(self):
        # A bench stopped with SIGTERM still stops what it started.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, name, argv, env=None, **kwargs):
        out = open(self.work / f"{name}.out", "wb")
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True, **kwargs)
        out.close()
        self.processes.append((name, process))
        return process

    def out(self, name):
        return self.work / f"{name}.out"

    def start_jump_proxy(self, permanent_tunnels="[]"):
        tunnels_file = self.work / "permanent-tunnels.json"
        tunnels_file.write_text(permanent_tunnels)
        ca = self.bin / "devstack-ca"
        self.start("jump-proxy", [self.bin / "devstack-jump-proxy", "--ca-cert", ca / "ca.pem",
                                  "--ca-key", ca / "ca.key", "--jwt", JWT, "--appliance-key", AGENT_KEY,
                                  "--permanent-tunnels", tunnels_file])
        api_port = wait_for_line(self.out("jump-proxy"), r"listening api=([0-9]+)")
        self.api = f"https://127.0.0.1:{api_port}"
        return tunnels_file

    def start_origin(self, directory):
        port_file = self.work / "origin.port"
        self.start("origin", [sys.executable, HERE / "origin.py", directory, port_file])
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if port_file.exists() and port_file.read_text().strip():
                return int(port_file.read_text())
            time.sleep(0.1)
        raise TimeoutError("the origin did not start")

    def start_tunnels(self, name, agent_uuid, script_lines, extra_env=None):
        """A dev agent running script_lines and the corvane-tunnels it drives."""
        socket_path = self.work / f"{name}.sock"
        script = self.work / f"{name}.script"
        script.write_text("\n".join(["wait-register 60", *script_lines]) + "\n")
        self.start(f"{name}-agent", [self.bin / "devstack-agent", socket_path, script])
        deadline = time.monotonic() + 20
        while not socket_path.exists():
            if time.monotonic() > deadline:
                raise TimeoutError(f"the agent {name} did not listen")
            time.sleep(0.05)
        env = dict(os.environ, CORVANE_IPC_SOCKET=str(socket_path), CORVANE_DATA_DIR=str(self.work / f"{name}-data"),
                   CORVANE_AGENT_UUID=agent_uuid, CORVANE_APPLIANCE_URL=self.api, CORVANE_AGENT_KEY=AGENT_KEY,
                   SSL_CERT_FILE=str(self.bin / "devstack-ca" / "ca.pem"), CORVANE_DEBUG="false")
        env.update(extra_env or {})
        return self.start(name, [self.bin / "corvane-tunnels"], env=env)

    def operator_port(self, session_id, timeout=60):
        return int(wait_for_line(self.out("jump-proxy"), rf"session {session_id} operator=([0-9]+)", timeout))

    def close(self):
        for name, process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    print(f"{name} did not stop within 20 s; killed", file=sys.stderr)
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self.processes.clear()
        if os.environ.get("BENCH_KEEP_WORK"):
            print(f"work directory kept: {self.work}", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)
