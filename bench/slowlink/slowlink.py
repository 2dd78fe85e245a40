#!/usr/bin/env python3
"""Throughput of uploads and offers over an emulated slow link, next to iperf3
over the same link, and the time the server takes to find a vanished client
with its default keep-alive.

    bench/slowlink/slowlink.py BUILD_DIR [--reps N] [--size BYTES] [--json FILE]
                               [--links 25/1,100/0.1] [--bound] [--phases N]
                               [--host PATH --client PATH]

Each link is two network namespaces, the server's and the client's, joined
inside a third by a bridge, with a vde switch and a wirefilter between the
client and the bridge: DELAY ms each way (the round trip is twice that) and
LOSS percent of the packets lost in each direction. Nothing is linked to the
machine's own network. Needs root, iproute2, nftables, vde-switch,
vde-wirefilter and iperf3 (scripts/deps.sh).

Every figure is the median of --reps runs; a run's ratio compares the
library's transfer with the iperf3 stream of the same size and direction
run next to it. The transfer time runs from the command to the event that
reports the data complete (host "data_received" for an upload, the client's
"data_received" for an offer), so it includes the request, the data port's
connection and the SHA-256 of the receiver (about 0.1 s for 64 MiB);
iperf3 reports its own stream.

--bound: the client's machine vanishes (packets dropped, then its namespace
removed) with the library's default keep-alive, and the time until the host
reports it offline is measured once.
"""
import argparse
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SERVER = "10.77.0.1"
CLIENT = "10.77.0.2"
PORT = 9090


def sh(*args, check=True, quiet=False):
    result = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


class Lab:
    def __init__(self, delay_ms, loss):
        self.prefix = "zqb%d" % os.getpid()
        self.lab = self.prefix + "-lab"
        self.srv = self.prefix + "-srv"
        self.cli = self.prefix + "-cli"
        self.dir = tempfile.mkdtemp(prefix="zqslowlink-")
        self.procs = []
        self.delay_ms = delay_ms
        self.loss = loss

    def __enter__(self):
        try:
            self.up()
        except BaseException:
            self.down()
            raise
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self):
        for ns in (self.lab, self.srv, self.cli):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        L = ("ip", "-n", self.lab)
        sh(*L, "link", "add", "br0", "type", "bridge")
        sh(*L, "link", "set", "br0", "up")
        sh(*L, "link", "add", "v1", "type", "veth", "peer", "name", "eth0", "netns", self.srv)
        sh(*L, "link", "set", "v1", "master", "br0", "up")
        sh(*L, "link", "add", "v2", "type", "veth", "peer", "name", "eth0", "netns", self.cli)
        for ns, addr in ((self.srv, SERVER), (self.cli, CLIENT)):
            sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", "eth0")
            sh("ip", "-n", ns, "link", "set", "eth0", "up")
        sh("ip", "netns", "exec", self.lab, "nft",
           "add table bridge zqbench; add chain bridge zqbench forward "
           "{ type filter hook forward priority 0; policy accept; }")
        if self.delay_ms is None:
            sh(*L, "link", "set", "v2", "master", "br0", "up")
            return
        sh(*L, "link", "add", "bs", "type", "bridge")
        sh(*L, "link", "set", "bs", "up")
        sh(*L, "tuntap", "add", "ta", "mode", "tap")
        sh(*L, "tuntap", "add", "tb", "mode", "tap")
        sh(*L, "link", "set", "ta", "master", "bs", "up")
        sh(*L, "link", "set", "tb", "master", "br0", "up")
        sh(*L, "link", "set", "v2", "master", "bs", "up")
        sock = os.path.join(self.dir, "switch")
        # Both end when their standard input closes, with this process.
        self.spawn(["ip", "netns", "exec", self.lab, "vde_switch", "--hub", "--tap", "ta", "--sock", sock])
        for _ in range(100):
            if os.path.exists(os.path.join(sock, "ctl")):
                break
            time.sleep(0.05)
        filt = ["ip", "netns", "exec", self.lab, "wirefilter", "-v", sock + ":tap://tb", "-d", str(self.delay_ms)]
        if self.loss:
            filt += ["-l", str(self.loss)]
        self.spawn(filt)
        time.sleep(0.3)

    def spawn(self, args):
        log = open(os.path.join(self.dir, "p%d.log" % len(self.procs)), "w")
        p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def drop_client(self):
        sh("ip", "netns", "exec", self.lab, "nft",
           "add rule bridge zqbench forward ip saddr %s drop; add rule bridge zqbench forward ip daddr %s drop"
           % (CLIENT, CLIENT))

    def remove_client(self):
        sh("ip", "netns", "del", self.cli)

    def down(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for ns in (self.cli, self.srv, self.lab):
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


class Lines:
    """A child speaking JSON lines on standard output."""

    def __init__(self, args, env=None):
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.buf = b""

    def send(self, obj):
        self.p.stdin.write((json.dumps(obj) + "\n").encode())
        self.p.stdin.flush()

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                try:
                    obj = json.loads(line)
                except ValueError:
                    continue
                if pred(obj):
                    return obj
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError("timed out waiting")
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 1 << 20)
                if not chunk:
                    raise RuntimeError("program ended")
                self.buf += chunk

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


def event(name, client=None):
    return lambda o: o.get("event") == name and (client is None or o.get("client") == client)


def start_pair(lab, args, env=None):
    cfg = json.dumps({"users": ["alice"], "ip": "*", "port": PORT})
    host = Lines(["ip", "netns", "exec", lab.srv, args.host, "--quiet", "--config-json", cfg], env)
    host.wait(event("started"), 15)
    client = Lines(["ip", "netns", "exec", lab.cli, args.client, "--quiet", "--host", SERVER, "--port", str(PORT),
                    "--name", "alice"], env)
    host.wait(event("online", "alice"), 30)
    # zqnet-client holds commands for --settle-ms (500 ms) after its claim;
    # that wait is no part of a transfer.
    time.sleep(1.0)
    return host, client


def ours(lab, args, path, size):
    host, client = start_pair(lab, args)
    try:
        t = time.monotonic()
        client.send({"cmd": "upload", "file": path})
        got = host.wait(event("data_received", "alice"), 600)
        up = time.monotonic() - t
        assert got["size"] == size, got
        t = time.monotonic()
        host.send({"cmd": "send_data", "client": "alice", "body": {"name": "b"}, "file": path})
        got = client.wait(event("data_received"), 600)
        down = time.monotonic() - t
        assert got["size"] == size and got["sha256"] == host_sha(path), got
        return up, down
    finally:
        client.close()
        host.close()


_sha = {}


def host_sha(path):
    if path not in _sha:
        import hashlib
        with open(path, "rb") as f:
            _sha[path] = hashlib.sha256(f.read()).hexdigest()
    return _sha[path]


def phases(lab, args, path, size, reps):
    """Where an upload's and an offer's time goes, over one pair of programs."""
    host, client = start_pair(lab, args)
    runs = []
    try:
        for _ in range(reps):
            t = time.monotonic()
            client.send({"cmd": "upload", "file": path})
            client.wait(event("upload_accepted"), 60)
            accepted = time.monotonic() - t
            client.wait(event("upload_done"), 600)
            done = time.monotonic() - t
            got = host.wait(event("data_received", "alice"), 600)
            received = time.monotonic() - t
            assert got["size"] == size, got
            t = time.monotonic()
            host.send({"cmd": "send_data", "client": "alice", "body": {"name": "b"}, "file": path})
            got = client.wait(event("data_received"), 600)
            offered = time.monotonic() - t
            assert got["size"] == size, got
            run = {"upload_accepted_s": accepted, "upload_done_s": done, "upload_received_s": received,
                   "offer_received_s": offered}
            runs.append(run)
            print("phases: upload accepted %.3f s, client done %.3f s, host has it %.3f s; offer received %.3f s"
                  % (accepted, done, received, offered), flush=True)
    finally:
        client.close()
        host.close()
    return runs


def iperf(lab, size, reverse):
    server = subprocess.Popen(["ip", "netns", "exec", lab.srv, "iperf3", "-s", "-1", "-B", SERVER],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        cmd = ["ip", "netns", "exec", lab.cli, "iperf3", "-c", SERVER, "-n", str(size), "-J"]
        if reverse:
            cmd.append("-R")
        out = json.loads(sh(*cmd))
        received = out["end"]["sum_received"]
        return received["seconds"]
    finally:
        server.wait(timeout=30)


def bound(args):
    with Lab(None, 0) as lab:
        env = dict(os.environ)
        host, client = start_pair(lab, args, env)
        try:
            lab.drop_client()
            client.close()
            lab.remove_client()
            t = time.monotonic()
            host.wait(event("offline", "alice"), 400)
            return time.monotonic() - t
        finally:
            client.close()
            host.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--size", type=int, default=64 * 1024 * 1024)
    ap.add_argument("--links", default="25/1,100/0.1", help="DELAY_MS/LOSS_PERCENT each way, comma-separated")
    ap.add_argument("--json")
    ap.add_argument("--bound", action="store_true")
    ap.add_argument("--phases", type=int, default=0,
                    help="after the paired runs, this many uploads and offers over one pair of programs, "
                         "each with the time it was accepted, the client done and the host holding it")
    ap.add_argument("--host")
    ap.add_argument("--client")
    args = ap.parse_args()
    args.host = args.host or os.path.join(args.build, "tools/host/zqnet-host")
    args.client = args.client or os.path.join(args.build, "tools/client/zqnet-client")
    commit = sh("git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--short", "HEAD").strip()
    report = {"commit": commit, "size": args.size, "links": []}
    if args.bound:
        seconds = bound(args)
        report["default_bound_s"] = seconds
        print("default keep-alive: vanished client offline after %.1f s" % seconds, flush=True)
    data = tempfile.NamedTemporaryFile(prefix="zqslowlink-", delete=False)
    try:
        data.write(os.urandom(args.size))
        data.close()
        for spec in [s for s in args.links.split(",") if s]:
            delay, loss = spec.split("/")
            runs = []
            with Lab(int(delay), float(loss)) as lab:
                for rep in range(args.reps):
                    ip_up = iperf(lab, args.size, False)
                    ip_down = iperf(lab, args.size, True)
                    up, down = ours(lab, args, data.name, args.size)
                    runs.append({"iperf_up_s": ip_up, "iperf_down_s": ip_down, "upload_s": up, "offer_s": down,
                                 "upload_ratio": ip_up / up, "offer_ratio": ip_down / down})
                    print("%s ms/%s %%: iperf3 up %.2f s down %.2f s, upload %.2f s (%.2f), offer %.2f s (%.2f)"
                          % (2 * int(delay), loss, ip_up, ip_down, up, ip_up / up, down, ip_down / down), flush=True)
                phase_runs = phases(lab, args, data.name, args.size, args.phases) if args.phases else []
            med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
            mib = args.size / 1048576
            report["links"].append({"rtt_ms": 2 * int(delay), "loss_percent": float(loss), "runs": runs,
                                    "median": med, "phases": phase_runs})
            print("median %d ms/%s %%: upload %.1f MiB/s = %.2f of iperf3, offer %.1f MiB/s = %.2f of iperf3"
                  % (2 * int(delay), loss, mib / med["upload_s"], med["upload_ratio"], mib / med["offer_s"],
                     med["offer_ratio"]), flush=True)
    finally:
        os.unlink(data.name)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
