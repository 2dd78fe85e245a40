#!/usr/bin/env python3
"""Per-client cost curves and round trips of several builds or dispatchers,
interleaved: each point is measured on every variant back to back, in a fresh
order each repetition, so that a shared machine's drift hits them alike.

  bench/dispatchers.py --variant NAME=BUILD_DIR:DISPATCHER [--variant ...]
                       [--reps N] [--counts 100,1000,3000,max]
                       [--rt-clients 1,10,100,1000] [--rt-windows 1,16]
                       [--seconds S] [--skip-scale] [--skip-roundtrip]
                       [--json FILE]

BUILD_DIR holds bench/scale/bench_scale and bench/roundtrip/bench_rt_host
and bench_rt_load (a Release build with ZQ_BUILD_BENCH=ON); DISPATCHER is
epoll, unix or glib (a build without --dispatcher: glib or unix, which are
then given as QT_NO_GLIB). The first variant is the reference of the ratios.
Raise the descriptor limit first (ulimit -n to the hard limit) for "max".
"""
import argparse
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import time


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Variant:
    def __init__(self, spec):
        name, rest = spec.split("=", 1)
        build, dispatcher = rest.rsplit(":", 1)
        self.name, self.build, self.dispatcher = name, build, dispatcher

    def prog(self, sub, name):
        for path in (os.path.join(self.build, "bench", sub, name), os.path.join(self.build, name)):
            if os.path.exists(path):
                return path
        raise SystemExit("%s: no %s under %s" % (self.name, name, self.build))

    def command(self, argv):
        """argv plus the dispatcher switch; QT_NO_GLIB as well, for builds
        that predate the switch (they ignore the argument)."""
        env = dict(os.environ)
        env.pop("ZQNET_DISPATCHER", None)
        if self.dispatcher == "unix":
            env["QT_NO_GLIB"] = "1"
        else:
            env.pop("QT_NO_GLIB", None)
        return argv + ["--dispatcher", self.dispatcher], env


def run_json(argv, env, timeout):
    out = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         timeout=timeout, check=False).stdout.decode()
    lines = [l for l in out.splitlines() if l.startswith("{")]
    if not lines:
        raise RuntimeError("no result from %s" % " ".join(argv))
    return json.loads(lines[-1])


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


SCALE_FIELDS = ("online_us_per_client", "offline_us_per_client", "one_at_a_time_us", "pipelined_us",
                "rss_kib_per_client", "slab_kib_per_client", "kernel_stack_kib_per_client")


def scale(variants, counts, reps):
    runs = {}
    for rep in range(reps):
        for count in counts:
            order = list(variants)
            random.shuffle(order)
            for v in order:
                argv, env = v.command([v.prog("scale", "bench_scale"), "--clients", count])
                try:
                    r = run_json(argv, env, 600)
                except Exception as e:  # noqa: BLE001 - one failed point is reported, not fatal
                    log("scale %s %s: %s" % (v.name, count, e))
                    continue
                runs.setdefault((v.name, count), []).append(r)
        log("scale: repetition %d of %d done" % (rep + 1, reps))
    return runs


def roundtrips(variants, clients, windows, reps, seconds):
    runs = {}
    servers = {}
    try:
        for v in variants:
            port = free_port()
            argv, env = v.command([v.prog("roundtrip", "bench_rt_host"), "--port", str(port), "--users",
                                   str(max(clients))])
            proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if not proc.stdout.readline().startswith(b"READY"):
                raise SystemExit("%s: bench_rt_host did not start" % v.name)
            servers[v.name] = (proc, port)
        load = variants[0].prog("roundtrip", "bench_rt_load")
        for rep in range(reps):
            for window in windows:
                for count in clients:
                    order = list(variants)
                    random.shuffle(order)
                    for v in order:
                        argv = [load, "--proto", "frame", "--port", str(servers[v.name][1]), "--clients",
                                str(count), "--window", str(window), "--seconds", str(seconds), "--warmup",
                                "0.3", "--heartbeat"]
                        r = run_json(argv, dict(os.environ), 120)
                        runs.setdefault((v.name, count, window), []).append(r)
            log("round trips: repetition %d of %d done" % (rep + 1, reps))
    finally:
        for proc, _ in servers.values():
            proc.terminate()
            proc.wait()
    return runs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--variant", action="append", required=True)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--counts", default="100,1000,3000,max")
    ap.add_argument("--rt-clients", default="1,10,100,1000")
    ap.add_argument("--rt-windows", default="1,16")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--skip-scale", action="store_true")
    ap.add_argument("--skip-roundtrip", action="store_true")
    ap.add_argument("--json")
    args = ap.parse_args()
    variants = [Variant(s) for s in args.variant]
    ref = variants[0].name
    result = {"variants": [s for s in args.variant], "reps": args.reps, "started": time.time()}

    if not args.skip_scale:
        counts = args.counts.split(",")
        sc = scale(variants, counts, args.reps)
        result["scale"] = {"%s/%s" % k: v for k, v in sc.items()}
        print("## per-client costs (medians of %d; us, KiB)" % args.reps)
        print("| variant | clients | " + " | ".join(SCALE_FIELDS) + " |")
        print("|---|---|" + "---|" * len(SCALE_FIELDS))
        for count in counts:
            for v in variants:
                rs = sc.get((v.name, count), [])
                if not rs:
                    continue
                cells = ["%.2f" % med([r.get(f) for r in rs]) for f in SCALE_FIELDS]
                print("| %s | %d | %s |" % (v.name, rs[0]["clients"], " | ".join(cells)))

    if not args.skip_roundtrip:
        clients = [int(c) for c in args.rt_clients.split(",")]
        windows = [int(w) for w in args.rt_windows.split(",")]
        rt = roundtrips(variants, clients, windows, args.reps, args.seconds)
        result["roundtrip"] = {"%s/%d/%d" % k: v for k, v in rt.items()}
        print("\n## round trips per second (medians of %d) and paired ratios against %s" % (args.reps, ref))
        print("| window | clients | " + " | ".join(v.name for v in variants) + " | " +
              " | ".join("%s/%s" % (v.name, ref) for v in variants[1:]) + " |")
        print("|---|---|" + "---|" * (2 * len(variants) - 1))
        for window in windows:
            for count in clients:
                rps = {v.name: [r["rps"] for r in rt[(v.name, count, window)]] for v in variants}
                ratios = []
                for v in variants[1:]:
                    ratios.append("%.3f [%.3f-%.3f]" % (
                        med([a / b for a, b in zip(rps[v.name], rps[ref]) if b]),
                        min(a / b for a, b in zip(rps[v.name], rps[ref]) if b),
                        max(a / b for a, b in zip(rps[v.name], rps[ref]) if b)))
                print("| %d | %d | %s | %s |" % (window, count, " | ".join("%.0f" % med(rps[v.name])
                                                                            for v in variants), " | ".join(ratios)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
