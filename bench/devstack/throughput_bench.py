"""Download speed and idle-connection memory of the proxied services, over the whole
devstack path: operator port, jump proxy, mutual-TLS tunnel, multiplexer, corvane-tunnels,
origin. In one run, one payload from one loopback origin is downloaded with curl through

  - a plain TCP-forwarding session (the anchor every other row is read against),
  - a web session's SOCKS5 proxy,
  - a web-proxy session (the HTTP forwarder),
  - a permanent tunnel: the source corvane-tunnels' SOCKS5 listener, the target behind a
    second corvane-tunnels (the destination), two tunnel hops,

each download checked byte for byte (SHA-256 of what curl wrote). The rounds are
interleaved and each row reports its median. The goals are reported, not asserted.

Before the downloads, per service N connections are opened, each makes one small
keep-alive request and stays open and idle; the corvane-tunnels process's RSS and PSS
before and after, divided by N, is the memory one idle relayed connection costs. (The
permanent tunnel's connections pass through both processes: both are reported.)

Usage: throughput_bench.py BIN_DIR  (the build folder with corvane-tunnels and the devstack)
Environment: BENCH_MIB (payload size, default 256), BENCH_ROUNDS (default 3),
BENCH_IDLE (idle connections per service, default 100)."""

import json
import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import stack as devstack  # noqa: E402

PAYLOAD_MIB = int(os.environ.get("BENCH_MIB", "256"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
IDLE = int(os.environ.get("BENCH_IDLE", "100"))
PTUNNEL_UUID = "bench-permanent-tunnel"
CURL_ENV = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


class Service:
    """One row: how curl reaches the payload, and how an idle connection is made."""

    def __init__(self, name, goal, port, socks_target=None, relays=("source",)):
        self.name, self.goal, self.port, self.socks_target = name, goal, port, socks_target
        self.relays = relays  # the corvane-tunnels processes a connection passes through
        self.speeds = []

    def curl_args(self, path):
        if self.socks_target:
            host, port = self.socks_target
            return ["--socks5-hostname", f"127.0.0.1:{self.port}", f"http://{host}:{port}{path}"]
        return [f"http://127.0.0.1:{self.port}{path}"]

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        if self.socks_target:
            socks5_connect(s, *self.socks_target)
        return s


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed early")
        data += chunk
    return data


def socks5_connect(s, host, port):
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise ConnectionError("SOCKS5 greeting refused")
    name = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big"))
    reply = recv_exact(s, 4)
    if reply[1] != 0:
        raise ConnectionError(f"SOCKS5 connect refused with code {reply[1]}")
    address_length = {1: 4, 4: 16}.get(reply[3]) or recv_exact(s, 1)[0]
    recv_exact(s, address_length + 2)


def small_request(s):
    """One keep-alive GET of the small page, read to its end; the connection stays open."""
    s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: origin\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed before the response head")
        head += chunk
    head, body = head.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(f"unexpected response {head.splitlines()[0]!r}")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length"))
    recv_exact(s, length - len(body))


def download(service, digest):
    """MiB/s of one payload download through service, after checking its bytes."""
    curl = ["curl", "-sS", "--fail", "--max-time", "600", "-o", "-", *service.curl_args("/payload.bin")]
    started = time.monotonic()
    fetch = subprocess.Popen(curl, stdout=subprocess.PIPE, env=CURL_ENV)
    check = subprocess.run(["sha256sum"], stdin=fetch.stdout, capture_output=True, text=True, timeout=660)
    fetch.stdout.close()
    if fetch.wait(timeout=60) != 0:
        raise RuntimeError(f"{service.name}: curl failed with code {fetch.returncode}")
    seconds = time.monotonic() - started
    if check.stdout.split()[0] != digest:
        raise RuntimeError(f"{service.name}: the downloaded bytes differ from the payload")
    return PAYLOAD_MIB / seconds


def wait_until_serving(service, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with service.connect() as s:
                small_request(s)
            return
        except (OSError, ConnectionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def idle_memory(service, pids, held):
    """KiB of RSS and PSS per idle relayed connection, for each process in pids. The
    connections stay open (in held): memory freed by closed ones would be reused by the
    next service's and hide its cost."""
    time.sleep(1)
    before = {name: devstack.memory_kib(pid) for name, pid in pids.items()}
    for _ in range(IDLE):
        s = service.connect()
        held.append(s)
        small_request(s)
    time.sleep(1)
    after = {name: devstack.memory_kib(pid) for name, pid in pids.items()}
    return {name: tuple((a - b) / IDLE for a, b in zip(after[name], before[name])) for name in pids}


def permanent_tunnel(api, listen_port, origin_port):
    return json.dumps({
        "tunnel_uuid": PTUNNEL_UUID, "name": "bench", "org_id": "bench-org",
        "source_agent_uuid": devstack.SOURCE_UUID, "destination_agent_uuid": devstack.DESTINATION_UUID,
        "local_port": listen_port, "bind_address": "127.0.0.1",
        "allowed_targets": [{"host": "127.0.0.1", "port": str(origin_port)}],
        "jump_proxy_uuid": "bench-jp", "jump_proxy_url": api, "jump_proxy_tunnel_url": "",
        "jwt_token": devstack.JWT, "status": "active"})


def start_services(s, payload_dir):
    origin = s.start_origin(payload_dir)
    tunnels_file = s.start_jump_proxy()
    listen_port = devstack.free_port()
    ptunnel = permanent_tunnel(s.api, listen_port, origin)
    tunnels_file.write_text(f"[{ptunnel}]")
    source = s.start_tunnels("source", devstack.SOURCE_UUID, [
        "send prepare_session " + devstack.session_json(s.api, "bench-tcp", "tcp", origin),
        "expect tunnel_status 60",
        "send prepare_session " + devstack.session_json(
            s.api, "bench-socks5", "web", 80, {"allowed_hosts": json.dumps([f"0.0.0.0/0:{origin}"])}),
        "expect tunnel_status 60",
        "send prepare_session " + devstack.session_json(
            s.api, "bench-http", "web", origin,
            {"target_type": "web-proxy", "target_host": "127.0.0.1", "target_port": origin}),
        "expect tunnel_status 60",
        "send establish_persistent_tunnel " + devstack.establish_json(s.api, devstack.SOURCE_UUID),
        "expect persistent_tunnel_status 60",
        "send permanent_tunnel_setup " + ptunnel,
        "expect tunnel_status 60",
    ])
    destination = s.start_tunnels("destination", devstack.DESTINATION_UUID, [
        "send establish_persistent_tunnel " + devstack.establish_json(s.api, devstack.DESTINATION_UUID),
        "expect persistent_tunnel_status 60",
        "send permanent_tunnel_setup " + ptunnel,
        "expect tunnel_status 60",
    ])
    services = [
        Service("TCP forwarding (anchor)", None, s.operator_port("bench-tcp")),
        Service("SOCKS5 session", 0.9, s.operator_port("bench-socks5"), ("localhost", origin)),
        Service("HTTP forwarder session", 0.8, s.operator_port("bench-http")),
        Service("permanent tunnel (SOCKS5, 2 hops)", 0.5, listen_port, ("127.0.0.1", origin),
                ("source", "destination")),
    ]
    for service in services:
        wait_until_serving(service)
    return services, {"source": source.pid, "destination": destination.pid}


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    with devstack.Stack(bin_dir) as s:
        payload_dir = s.work / "www"
        payload_dir.mkdir()
        (payload_dir / "small.txt").write_text("a small page for idle keep-alive connections\n")
        digest = devstack.write_payload(payload_dir / "payload.bin", PAYLOAD_MIB << 20)
        services, pids = start_services(s, payload_dir)
        # Memory first, while the heaps have not yet held and freed the downloads' buffers.
        held = []
        try:
            memory = [idle_memory(service, {name: pids[name] for name in service.relays}, held)
                      for service in services]
        finally:
            for connection in held:
                connection.close()
        for _ in range(ROUNDS):
            for service in services:
                service.speeds.append(download(service, digest))
        anchor = statistics.median(services[0].speeds)
        print(f"devstack downloads: {PAYLOAD_MIB} MiB each, median of {ROUNDS} rounds, every download SHA-256 checked;"
              f" load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        print(f"{'service':36} {'MiB/s':>8} {'vs anchor':>10} {'goal':>6}  rounds (MiB/s)")
        for service in services:
            speed = statistics.median(service.speeds)
            ratio = speed / anchor
            verdict = "" if service.goal is None else (" below goal" if ratio < service.goal else " meets goal")
            goal = "" if service.goal is None else f">={service.goal}"
            rounds = " ".join(f"{x:.0f}" for x in service.speeds)
            print(f"{service.name:36} {speed:8.1f} {ratio:10.2f} {goal:>6}  {rounds}{verdict}")
        print(f"memory per idle relayed connection ({IDLE} connections per service, each after one keep-alive request,"
              f" measured before the downloads, every service's connections held until all were measured):")
        for service, costs in zip(services, memory):
            text = ", ".join(f"{name} RSS {rss:.1f} KiB PSS {pss:.1f} KiB" for name, (rss, pss) in costs.items())
            print(f"  {service.name:36} {text}")


if __name__ == "__main__":
    main()
