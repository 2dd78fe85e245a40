#!/usr/bin/env python3
"""What a byte from the network costs zqnet-host on standard output.

For each kind of message body a claimed client sends one message of about
--size bytes; the driver reads standard output as fast as it can. Printed per
kind: the frame's body size, the bytes of its output line, their ratio, and
the host's peak resident set (VmHWM) and its growth over the idle host.

    host_output.py [--host PATH] [--size BYTES] [--kinds a,b] [--devnull] [-- HOST ARGS...]

Loopback only (127.0.0.1, a free port).
"""
import argparse, json, os, socket, struct, subprocess, sys, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_HOST = os.path.join(HERE, "..", "..", "build", "tools", "host", "zqnet-host")


def frame(body: bytes) -> bytes:
    return struct.pack(">bbhI", 77, 88, 9999, len(body)) + body


def string_body(text_bytes: bytes) -> bytes:
    return b'{"t":"' + text_bytes + b'"}'


def fill(unit: bytes, size: int) -> bytes:
    return unit * max(1, size // len(unit))


KINDS = {
    # name: (what it is, body for a size)
    "plain": ("printable ASCII in a string", lambda n: string_body(fill(b"a", n))),
    "control": ("raw control bytes (0x01) in a string", lambda n: string_body(fill(b"\x01", n))),
    "tab": ("raw tabs (0x09) in a string", lambda n: string_body(fill(b"\t", n))),
    "escaped-control": ("control characters sent escaped, \\u0001", lambda n: string_body(fill(b"\\u0001", n))),
    "quote": ("escaped quotes \\\" in a string", lambda n: string_body(fill(b'\\"', n))),
    "utf8-2": ("two-byte UTF-8 (U+00E9)", lambda n: string_body(fill("\u00e9".encode(), n))),
    "utf8-3": ("three-byte UTF-8 (U+65E5)", lambda n: string_body(fill("\u65e5".encode(), n))),
    "utf8-4": ("four-byte UTF-8 (U+1F600)", lambda n: string_body(fill("\U0001F600".encode(), n))),
    "nested": ("arrays nested 512 deep, repeated", lambda n: b'{"t":[' + b",".join(
        [b"[" * 511 + b"]" * 511] * max(1, n // 1023)) + b"]}"),
    "numbers": ("numbers 1e22 in an array", lambda n: b'{"t":[' + b",".join([b"1e22"] * max(1, n // 5)) + b"]}"),
    "spaced": ("whitespace between array members", lambda n: b'{"t":[' + b",        ".join(
        [b"0"] * max(1, n // 10)) + b"]}"),
}


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def run_devnull(host, host_args, kind, size):
    """Standard output to /dev/null; the message is done when the host's CPU time stops moving."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    config = json.dumps({"users": ["alice"], "ip": "127.0.0.1", "port": port})
    devnull = open(os.devnull, "wb")
    proc = subprocess.Popen([host, "--config-json", config, "-q"] + host_args,
                            stdin=subprocess.PIPE, stdout=devnull, stderr=subprocess.PIPE)
    time.sleep(1)
    client = socket.create_connection(("127.0.0.1", port))
    client.sendall(frame(json.dumps({"heartbeat": 1, "client_name": "alice", "client_ip": "127.0.0.1",
                                     "server_ip": "127.0.0.1"}).encode()))
    time.sleep(0.5)
    idle = vm(proc.pid, "VmRSS")
    body = KINDS[kind][1](size)
    started = time.time()
    client.sendall(frame(body))
    last, still = cpu_ticks(proc.pid), 0
    while still < 10 and proc.poll() is None:
        time.sleep(0.1)
        now = cpu_ticks(proc.pid)
        still = still + 1 if now == last else 0
        last = now
    seconds = time.time() - started - 1.0
    hwm = vm(proc.pid, "VmHWM") if proc.poll() is None else -1
    if proc.poll() is None:
        proc.stdin.write(b'{"cmd":"quit"}\n')
        proc.stdin.flush()
    client.close()
    proc.wait(30)
    return {"kind": kind, "what": KINDS[kind][0], "body_bytes": len(body), "line_bytes": -1,
            "ratio": -1, "peak_rss_mib": hwm / 1024, "growth_mib": (hwm - idle) / 1024,
            "growth_per_body_byte": (hwm - idle) * 1024 / len(body), "seconds": seconds,
            "exit": proc.returncode}


def run_kind(host, host_args, kind, size):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    config = json.dumps({"users": ["alice"], "ip": "127.0.0.1", "port": port})
    proc = subprocess.Popen([host, "--config-json", config, "-q"] + host_args,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    cond = threading.Condition()

    def reader():
        parts = []
        fd = proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            while True:
                i = chunk.find(b"\n")
                if i < 0:
                    parts.append(chunk)
                    break
                parts.append(chunk[:i])
                with cond:
                    lines.append(b"".join(parts))
                    cond.notify_all()
                parts = []
                chunk = chunk[i + 1:]

    threading.Thread(target=reader, daemon=True).start()

    def wait_for(pred, timeout=120):
        end = time.time() + timeout
        with cond:
            while not any(pred(l) for l in lines):
                if not cond.wait(max(0.01, end - time.time())) and time.time() > end:
                    return None
            return next(l for l in lines if pred(l))

    wait_for(lambda l: b'"started"' in l)
    client = socket.create_connection(("127.0.0.1", port))
    client.sendall(frame(json.dumps({"heartbeat": 1, "client_name": "alice", "client_ip": "127.0.0.1",
                                     "server_ip": "127.0.0.1"}).encode()))
    wait_for(lambda l: b'"online"' in l)
    time.sleep(0.3)
    idle = vm(proc.pid, "VmRSS")
    body = KINDS[kind][1](size)
    started = time.time()
    client.sendall(frame(body))
    line = wait_for(lambda l: l.startswith(b'{"body":{"t":'), timeout=300)
    seconds = time.time() - started
    hwm = vm(proc.pid, "VmHWM")
    proc.stdin.write(b'{"cmd":"quit"}\n')
    proc.stdin.flush()
    client.close()
    proc.wait(30)
    out = len(line) + 1 if line is not None else -1
    return {"kind": kind, "what": KINDS[kind][0], "body_bytes": len(body), "line_bytes": out,
            "ratio": out / len(body), "peak_rss_mib": hwm / 1024, "growth_mib": (hwm - idle) / 1024,
            "growth_per_body_byte": (hwm - idle) * 1024 / len(body), "seconds": seconds,
            "exit": proc.returncode}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default=DEFAULT_HOST)
    parser.add_argument("--size", type=int, default=10 * 1024 * 1024)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--devnull", action="store_true",
                        help="standard output to /dev/null (no line size; done when the host is idle)")
    parser.add_argument("host_args", nargs="*")
    args = parser.parse_args()
    print(f"zqnet-host: {os.path.abspath(args.host)}; body about {args.size} bytes")
    print(f"{'kind':16} {'body bytes':>11} {'line bytes':>11} {'out/in':>7} {'peak MiB':>9} "
          f"{'growth MiB':>10} {'growth/B':>8} {'s':>6}")
    for kind in args.kinds.split(","):
        r = (run_devnull if args.devnull else run_kind)(args.host, args.host_args, kind, args.size)
        print(f"{kind:16} {r['body_bytes']:>11} {r['line_bytes']:>11} {r['ratio']:>7.3f} {r['peak_rss_mib']:>9.1f} "
              f"{r['growth_mib']:>10.1f} {r['growth_per_body_byte']:>8.2f} {r['seconds']:>6.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
