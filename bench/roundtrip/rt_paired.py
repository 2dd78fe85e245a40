#!/usr/bin/env python3
"""Paired round-trip figures of two builds of bench_rt_host.

    bench/roundtrip/rt_paired.py BEFORE_BUILD AFTER_BUILD [--reps R]
        [--seconds S] [--clients 1,10,100,1000] [--windows 1,16]

Each repetition starts one host of each build, then measures every cell
(clients x window) on both, back to back in a fresh random order, with
bench_rt_load --heartbeat from the AFTER build. The ratio after/before is
taken per repetition, so drift on a shared machine hits both alike; the
output is one JSON line per cell with the median round trips per second of
each build and the median, minimum and maximum of the paired ratios.
"""
import argparse
import json
import os
import random
import socket
import statistics
import subprocess
import sys


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_host(build, users):
    port = free_port()
    proc = subprocess.Popen([os.path.join(build, "bench", "roundtrip", "bench_rt_host"), "--port", str(port),
                             "--users", str(users), "--lowdelay", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if not proc.stdout.readline().startswith("READY"):
        sys.exit("bench_rt_host of %s did not start" % build)
    return proc, port


def load(loader, port, clients, window, seconds):
    r = subprocess.run([loader, "--proto", "frame", "--port", str(port), "--clients", str(clients),
                        "--window", str(window), "--seconds", str(seconds), "--warmup", "0.5",
                        "--heartbeat"], capture_output=True, text=True, timeout=60 + seconds)
    if r.returncode != 0:
        return None
    return json.loads(r.stdout)["rps"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--clients", default="1,10,100,1000")
    ap.add_argument("--windows", default="1,16")
    args = ap.parse_args()
    clients = [int(c) for c in args.clients.split(",")]
    windows = [int(w) for w in args.windows.split(",")]
    loader = os.path.join(args.after, "bench", "roundtrip", "bench_rt_load")
    runs = {}
    for _ in range(args.reps):
        hosts = {"before": start_host(args.before, max(clients)), "after": start_host(args.after, max(clients))}
        try:
            for window in windows:
                for c in clients:
                    order = ["before", "after"]
                    random.shuffle(order)
                    got = {key: load(loader, hosts[key][1], c, window, args.seconds) for key in order}
                    runs.setdefault((c, window), []).append(got)
        finally:
            for proc, _ in hosts.values():
                proc.terminate()
                proc.wait()
    for (c, window), reps in sorted(runs.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        good = [r for r in reps if r["before"] and r["after"]]
        ratios = [r["after"] / r["before"] for r in good]
        print(json.dumps({
            "clients": c, "window": window, "reps": len(good),
            "before_rps": round(statistics.median(r["before"] for r in good)) if good else None,
            "after_rps": round(statistics.median(r["after"] for r in good)) if good else None,
            "ratio_median": round(statistics.median(ratios), 3) if ratios else None,
            "ratio_min": round(min(ratios), 3) if ratios else None,
            "ratio_max": round(max(ratios), 3) if ratios else None,
        }), flush=True)


if __name__ == "__main__":
    main()
