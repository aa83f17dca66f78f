"""The SSH session against OpenSSH's own server, in one run. The anchor is a real sshd
(Debian's openssh-server) that this bench starts on a loopback port with its own
configuration, host key and authorised client key; the other row is a shell-mode session
of corvane-tunnels behind the devstack jump proxy (operator port, mutual-TLS tunnel,
multiplexer, the built-in SSH server, its one-shot password).

  - sftp download of one payload file, median of the interleaved rounds, each copy
    checked by SHA-256 (goal: the session at >= 0.7x sshd's speed);
  - interactive echo: ssh -tt runs cat on a remote terminal; one keystroke is written
    and the time until the terminal's echo is back is taken, 200 times (median, p90).

The goals are reported, not asserted.

Usage: ssh_bench.py BIN_DIR. Environment: BENCH_MIB (default 256), BENCH_ROUNDS (3),
BENCH_KEYSTROKES (200)."""

import getpass
import os
import select
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import stack as devstack  # noqa: E402

PAYLOAD_MIB = int(os.environ.get("BENCH_MIB", "256"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
KEYSTROKES = int(os.environ.get("BENCH_KEYSTROKES", "200"))
SHELL_USER = "bench-operator"
SFTP_GOAL = 0.7
COMMON_OPTIONS = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                  "-o", "LogLevel=ERROR"]


class Server:
    """How the OpenSSH client reaches one SSH server: port, user and authentication."""

    def __init__(self, name, port, user, options, env):
        self.name, self.port, self.user, self.options, self.env = name, port, user, options, env
        self.speeds = []
        self.echo_ms = []

    def command(self, program, port_flag, *extra):
        return [program, *COMMON_OPTIONS, *self.options, port_flag, str(self.port), *extra]


def start_sshd(s):
    """sshd on a free loopback port, as this user, accepting one generated client key."""
    keys = s.work / "sshd"
    keys.mkdir(mode=0o700)
    for name in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys / name], check=True, timeout=30)
    (keys / "authorized_keys").write_text((keys / "client_key.pub").read_text())
    port = devstack.free_port()
    config = keys / "sshd_config"
    config.write_text("\n".join([
        f"Port {port}", "ListenAddress 127.0.0.1", f"HostKey {keys / 'host_key'}", f"PidFile {keys / 'sshd.pid'}",
        f"AuthorizedKeysFile {keys / 'authorized_keys'}", "PasswordAuthentication no",
        "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no", "PermitRootLogin prohibit-password",
        "Subsystem sftp internal-sftp", ""]))
    if os.geteuid() == 0:
        # Run as root, sshd insists on its privilege-separation folder.
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
    s.start("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", config])
    deadline = time.monotonic() + 20
    while subprocess.run(["ssh-keyscan", "-p", str(port), "127.0.0.1"], capture_output=True, timeout=20).returncode:
        if time.monotonic() > deadline:
            raise TimeoutError("sshd did not start: " + s.out("sshd").read_text())
        time.sleep(0.2)
    options = ["-i", str(keys / "client_key"), "-o", "IdentitiesOnly=yes", "-o", "PreferredAuthentications=publickey"]
    return Server("OpenSSH sshd (anchor)", port, getpass.getuser(), options, dict(os.environ))


def start_session(s, password):
    """A shell-mode session; the OpenSSH client answers its password through askpass."""
    s.start_jump_proxy()
    s.start_tunnels("agent", devstack.SOURCE_UUID, [
        "send prepare_session " + devstack.session_json(
            s.api, "bench-shell", "shell", 22,
            extra={"shell_mode": True, "shell_credentials": {
                "username": SHELL_USER, "password": password, "client_ip": "127.0.0.1",
                "email": "operator@example.com"}}),
        "expect tunnel_status 60",
    ])
    port = s.operator_port("bench-shell")
    askpass = s.work / "askpass.sh"
    askpass.write_text(f"#!/bin/sh\necho '{password}'\n")
    askpass.chmod(0o700)
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force")
    options = ["-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o", "BatchMode=no"]
    return Server("corvane-tunnels shell session", port, SHELL_USER, options, env)


def sftp_download(server, payload, digest, work):
    """MiB/s of one sftp get of payload, after checking the copy's bytes."""
    copy = work / f"copy-{server.port}.bin"
    batch = work / "sftp.batch"
    batch.write_text(f"get {payload} {copy}\n")
    command = server.command("sftp", "-P", "-b", str(batch), f"{server.user}@127.0.0.1")
    started = time.monotonic()
    result = subprocess.run(command, env=server.env, capture_output=True, text=True, timeout=900)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        raise RuntimeError(f"{server.name}: sftp failed: {result.stderr.strip()}")
    if devstack.file_sha256(copy) != digest:
        raise RuntimeError(f"{server.name}: the downloaded bytes differ from the payload")
    copy.unlink()
    return PAYLOAD_MIB / seconds


def read_until(fd, wanted, timeout):
    """Reads from fd until the bytes seen so far end with wanted; False on timeout or end."""
    seen = b""
    deadline = time.monotonic() + timeout
    while not seen.endswith(wanted):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            return False
        chunk = os.read(fd, 4096)
        if not chunk:
            return False
        seen += chunk
    return True


def echo_latencies(server):
    """Milliseconds from each keystroke written to ssh until the remote terminal echoed it."""
    command = server.command("ssh", "-p", "-tt", f"{server.user}@127.0.0.1", "cat")
    ssh = subprocess.Popen(command, env=server.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    fd = ssh.stdout.fileno()
    try:
        # The login and the remote terminal are ready once a first keystroke comes back.
        ssh.stdin.write(b"r")
        ssh.stdin.flush()
        if not read_until(fd, b"r", 60):
            raise RuntimeError(f"{server.name}: no echo from the remote terminal")
        latencies = []
        for i in range(KEYSTROKES):
            key = bytes([ord("a") + i % 26])
            started = time.perf_counter()
            ssh.stdin.write(key)
            ssh.stdin.flush()
            if not read_until(fd, key, 10):
                raise RuntimeError(f"{server.name}: keystroke {i} not echoed within 10 s")
            latencies.append(1000 * (time.perf_counter() - started))
        ssh.stdin.write(b"\n\x04")
        ssh.stdin.flush()
        return latencies
    finally:
        ssh.stdin.close()
        try:
            ssh.wait(timeout=20)
        except subprocess.TimeoutExpired:
            ssh.kill()
            ssh.wait()


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    with devstack.Stack(bin_dir) as s:
        payload = s.work / "payload.bin"
        digest = devstack.write_payload(payload, PAYLOAD_MIB << 20)
        servers = [start_sshd(s), start_session(s, f"bench-one-shot-{os.urandom(8).hex()}")]
        for _ in range(ROUNDS):
            for server in servers:
                server.speeds.append(sftp_download(server, payload, digest, s.work))
        for server in servers:
            server.echo_ms = echo_latencies(server)
        anchor = statistics.median(servers[0].speeds)
        print(f"SSH: sftp get of {PAYLOAD_MIB} MiB (median of {ROUNDS} rounds, SHA-256 checked), echo of"
              f" {KEYSTROKES} keystrokes through ssh -tt; load average"
              f" {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        print(f"{'server':32} {'sftp MiB/s':>10} {'vs sshd':>8} {'goal':>6} {'echo median ms':>15} {'echo p90 ms':>12}")
        for index, server in enumerate(servers):
            speed = statistics.median(server.speeds)
            ratio = speed / anchor
            goal = f">={SFTP_GOAL}" if index else ""
            verdict = "" if not index else (" below goal" if ratio < SFTP_GOAL else " meets goal")
            p90 = statistics.quantiles(server.echo_ms, n=10)[-1]
            print(f"{server.name:32} {speed:10.1f} {ratio:8.2f} {goal:>6} {statistics.median(server.echo_ms):15.2f}"
                  f" {p90:12.2f}  rounds {' '.join(f'{x:.0f}' for x in server.speeds)}{verdict}")


if __name__ == "__main__":
    main()
