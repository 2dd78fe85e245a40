#!/usr/bin/env python3
"""Runs the benchmark programs of one build, interleaved, and writes a report.

    bench/run_bench.py BUILD_DIR --out DIR [--reps N] [--seconds S] ...
                       [--compare LABEL=COMMIT=BUILD_DIR,...] [--publish]

DIR receives results/*.json, benchmarks.md, benchmarks.png,
benchmarks-scale.png and reliability-load.md / reliability-soak.md (the
generated sections of docs/reliability.md). With --publish the same files
go to docs/ as well; that is refused from a tree with uncommitted changes or
when a program that ran is not part of the commit the report names.

Every figure is a median over the repetitions, every ratio is paired:
computed within one repetition, where the programs compared ran back to back
in a fresh random order, and then reported as the median and the min-max of
those ratios. Every judgement in the prose is computed from the figures.
"""
import argparse
import datetime
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(REPO, "docs")

WINDOWS = [1, 16]            # one at a time, pipelined
GOAL_MQTT = {1: 1.0, 16: 2.0}  # ours / Mosquitto one hop
FLAT_WITHIN = 1.5            # a per-client cost counts as flat when max/min over the counts stays within this
PAYLOAD = 100

# The programs a run may start, by key: the build-relative path and the
# committed source it is built from (checked before publishing).
PROGRAMS = {
    "load": ("bench/roundtrip/bench_rt_load", "bench/roundtrip/rtload.cpp"),
    "host": ("bench/roundtrip/bench_rt_host", "bench/roundtrip/rthost.cpp"),
    "qtecho": ("bench/roundtrip/bench_rt_qtecho", "bench/roundtrip/qtecho.cpp"),
    "epollecho": ("bench/roundtrip/bench_rt_epollecho", "bench/roundtrip/epollecho.cpp"),
    "mqttecho": ("bench/roundtrip/bench_rt_mqttecho", "bench/roundtrip/mqttecho.cpp"),
    "scale": ("bench/scale/bench_scale", "bench/scale/scale.cpp"),
    "transfer": ("bench/transfer/bench_transfer", "bench/transfer/bench_transfer.cpp"),
    "decoder": ("bench/decoder_gbench/bench_decoder_gbench", "bench/decoder_gbench/bench_decoder_gbench.cpp"),
    "benchload": ("bench/load/bench_load", "bench/load/bench_load.cpp"),
    "soak": ("bench/soak/bench_soak", "bench/soak/bench_soak.cpp"),
}
ALL_PARTS = ["roundtrip", "compare", "scale", "transfer", "decoder", "load", "soak", "profile"]
MARKERS = {
    "load": ("<!-- generated: load begin -->", "<!-- generated: load end -->"),
    "soak": ("<!-- generated: soak begin -->", "<!-- generated: soak end -->"),
}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def prog(build, key):
    return os.path.join(build, PROGRAMS[key][0])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def git(*args):
    out = subprocess.run(["git", "-C", REPO] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def tool_version(argv):
    try:
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=10)
        return out.stdout.strip().splitlines()[0] if out.stdout.strip() else None
    except (OSError, subprocess.TimeoutExpired):
        return None


def deb_version(pkg):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


class Server:
    """A server process that prints READY once it listens."""

    def __init__(self, argv, ready="READY", env=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        deadline = time.time() + 20
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith(ready):
                return
        self.stop()
        raise RuntimeError("server did not start: %s" % " ".join(argv))

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_listening(port, proc, what):
    deadline = time.time() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            if time.time() > deadline or proc.poll() is not None:
                proc.kill()
                raise RuntimeError("%s did not start" % what)
            time.sleep(0.05)


def mosquitto_binary():
    return shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)


class Mosquitto:
    """Debian's broker on a loopback port of its own, TCP_NODELAY on its
    sockets; with an echo program, the client that returns every req/N
    publish on rep/N (the two-hop layout)."""

    def __init__(self, echo_prog=None):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="zq-mosquitto-")
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "log_dest none\nmax_queued_messages 100000\nset_tcp_nodelay true\n" % self.port)
        self.broker = subprocess.Popen([mosquitto_binary(), "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.broker, "mosquitto")
        self.echo = Server([echo_prog, "--port", str(self.port)]) if echo_prog else None

    @property
    def pid(self):
        return self.broker.pid

    def stop(self):
        if self.echo:
            self.echo.stop()
        self.broker.terminate()
        self.broker.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_json(argv, timeout, whole=False, env=None):
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                         env=env)
    if out.returncode != 0:
        raise RuntimeError("failed (%d): %s\n%s" % (out.returncode, " ".join(argv), out.stderr[-2000:]))
    return json.loads(out.stdout) if whole else json.loads(out.stdout.strip().splitlines()[-1])


# ---- control round trips ---------------------------------------------------

def start_server(kind, build, port, users):
    if kind == "ours":
        return Server([prog(build, "host"), "--port", str(port), "--users", str(users), "--lowdelay", "1"])
    if kind == "ours_nagle":
        return Server([prog(build, "host"), "--port", str(port), "--users", str(users), "--lowdelay", "0"])
    if kind == "qt":
        return Server([prog(build, "qtecho"), "--port", str(port), "--lowdelay", "1"])
    if kind == "epoll":
        return Server([prog(build, "epollecho"), "--port", str(port)])
    raise ValueError(kind)


def load_argv(build, key, port, clients, window, seconds):
    argv = [prog(build, "load"), "--port", str(port), "--clients", str(clients), "--window", str(window),
            "--seconds", str(seconds), "--warmup", "0.3"]
    if key.startswith("mqtt"):
        argv += ["--proto", "mqtt", "--hops", "2" if key == "mqtt2" else "1"]
    else:
        argv += ["--proto", "frame"]
        if key.startswith("ours") or key.startswith("rev:"):
            argv.append("--heartbeat")
    return argv


def measure_cells(build, servers, starters, clients_list, reps, seconds, what):
    """servers: [key]; starters: key -> callable(port) -> process with stop().
    Every repetition starts every server afresh and measures each cell on all
    of them back to back, in a fresh random order."""
    runs = {}
    for rep in range(reps):
        started = {}
        try:
            for key in servers:
                port = free_port()
                proc = starters[key](port)
                started[key] = (proc, getattr(proc, "port", port))
            for window in WINDOWS:
                for clients in clients_list:
                    order = list(servers)
                    random.shuffle(order)
                    for key in order:
                        try:
                            r = run_json(load_argv(build, key, started[key][1], clients, window, seconds), 120)
                        except (RuntimeError, subprocess.SubprocessError) as e:
                            # e.g. no round trip completed inside the measured window: the cell
                            # keeps the repetitions that did, and the report lists the failure.
                            log("%s, %d clients, window %d: %s" % (key, clients, window, str(e).splitlines()[0]))
                            r = {"rps": None, "p50_us": None, "p99_us": None, "failed": str(e).strip()}
                        r["rep"] = rep
                        runs.setdefault((key, clients, window), []).append(r)
        finally:
            for proc, _ in started.values():
                proc.stop()
        log("%s: repetition %d of %d done" % (what, rep + 1, reps))
    return runs


def roundtrips(build, args):
    servers = ["ours", "qt", "epoll"]
    labels = {"ours": "ours", "ours_nagle": "ours, Nagle", "qt": "Qt echo", "epoll": "epoll echo",
              "mqtt1": "Mosquitto, one hop", "mqtt2": "Mosquitto, two hops via an echo client"}
    if args.nagle:
        servers.insert(1, "ours_nagle")
    users = max(args.clients)
    starters = {k: (lambda port, k=k: start_server(k, build, port, users)) for k in servers}
    if mosquitto_binary():
        servers.append("mqtt1")
        starters["mqtt1"] = lambda port: Mosquitto()
        if os.path.exists(prog(build, "mqttecho")):
            servers.append("mqtt2")
            starters["mqtt2"] = lambda port: Mosquitto(prog(build, "mqttecho"))
        else:
            log("bench_rt_mqttecho not built (libmosquitto missing): the two-hop row is left out")
    else:
        log("mosquitto missing: the Mosquitto rows are left out")
    runs = measure_cells(build, servers, starters, args.clients, args.reps, args.seconds, "round trips")
    rows = []
    for key in servers:
        for window in WINDOWS:
            for clients in args.clients:
                rs = runs[(key, clients, window)]
                rows.append({"server": key, "label": labels[key], "clients": clients, "window": window,
                             "rps": med([r["rps"] for r in rs]), "p50_us": med([r["p50_us"] for r in rs]),
                             "p99_us": med([r["p99_us"] for r in rs]),
                             "failed_runs": sum(1 for r in rs if r.get("failed")),
                             "rps_runs": [r["rps"] for r in rs], "p50_runs": [r["p50_us"] for r in rs]})
    return {"seconds_per_run": args.seconds, "reps": args.reps, "payload_bytes": PAYLOAD,
            "clients": args.clients, "servers": servers, "rows": rows}


def rt_row(data, server, clients, window):
    for r in data["rows"]:
        if r["server"] == server and r["clients"] == clients and r["window"] == window:
            return r
    return None


def paired(data, a, b, clients, window, field="rps_runs"):
    ra, rb = rt_row(data, a, clients, window), rt_row(data, b, clients, window)
    if not ra or not rb:
        return None
    return spread([x / y for x, y in zip(ra[field], rb[field]) if x is not None and y])


# ---- revisions compared ------------------------------------------------------

def compare(build, revs, args):
    """revs: [(label, commit, build_dir, environment)]. Each revision's
    bench_rt_host, driven by this build's load generator, on the same cells."""
    servers = []
    starters = {}
    users = max(args.clients)
    for label, commit, rbuild, env in revs:
        key = "rev:" + label
        servers.append(key)
        host = prog(rbuild, "host")
        full_env = dict(os.environ, **env) if env else None
        starters[key] = (lambda port, host=host, full_env=full_env: Server(
            [host, "--port", str(port), "--users", str(users), "--lowdelay", "1"], env=full_env))
    runs = measure_cells(build, servers, starters, args.clients, args.reps, args.seconds, "revisions")
    rows = []
    for (label, commit, _, _), key in zip(revs, servers):
        for window in WINDOWS:
            for clients in args.clients:
                rs = runs[(key, clients, window)]
                rows.append({"server": key, "label": label, "commit": commit, "clients": clients,
                             "window": window, "rps": med([r["rps"] for r in rs]),
                             "failed_runs": sum(1 for r in rs if r.get("failed")),
                             "p50_us": med([r["p50_us"] for r in rs]), "rps_runs": [r["rps"] for r in rs],
                             "p50_runs": [r["p50_us"] for r in rs]})
    return {"revisions": [{"label": l, "commit": c, "env": e} for l, c, _, e in revs], "servers": servers,
            "clients": args.clients, "reps": args.reps, "seconds_per_run": args.seconds, "rows": rows}


# ---- per-client costs --------------------------------------------------------

SCALE_FIELDS = ["online_us_per_client", "offline_us_per_client", "one_at_a_time_us", "pipelined_us",
                "rss_kib_per_client", "slab_kib_per_client", "kernel_stack_kib_per_client",
                "vm_kib_per_client", "online_ms", "offline_ms", "threads"]


def scale(build, args):
    runs = {}
    order = []
    for rep in range(args.scale_reps):
        for clients in args.scale:
            r = run_json([prog(build, "scale"), "--clients", str(clients)], 900)
            key = r["clients"]
            if key not in order:
                order.append(key)
            runs.setdefault(key, []).append(r)
        log("per-client costs: repetition %d of %d done" % (rep + 1, args.scale_reps))
    rows = []
    for clients in sorted(order):
        rs = runs[clients]
        row = {"clients": clients, "all_offline": all(r.get("all_offline") for r in rs)}
        for f in SCALE_FIELDS:
            row[f] = med([r.get(f) for r in rs])
            row[f + "_runs"] = [r.get(f) for r in rs]
        row["kib_per_client_total"] = row["rss_kib_per_client"] + max(row["slab_kib_per_client"], 0) + \
            max(row["kernel_stack_kib_per_client"], 0)
        rows.append(row)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    return {"reps": args.scale_reps, "nofile_soft": soft, "nofile_hard": hard, "rows": rows}


# ---- bulk data and iperf3 ------------------------------------------------------

def iperf_run(port, seconds, extra):
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"] + extra,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=seconds + 30)
    if out.returncode != 0:
        raise RuntimeError("iperf3 %s failed" % " ".join(extra))
    return json.loads(out.stdout)["end"]["sum_received"]["bits_per_second"] / 8e6


def transfer(build, args):
    have_iperf = shutil.which("iperf3") is not None
    if not have_iperf:
        log("iperf3 missing: the second loopback limit is left out")
    iperf_kinds = {"iperf_nodelay_8k": ["-N", "-l", "8192"], "iperf_default": []}
    xfer_runs = []
    iperf = {k: [] for k in iperf_kinds}
    server = None
    if have_iperf:
        port = free_port()
        server = subprocess.Popen(["iperf3", "-s", "-p", str(port)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        wait_listening(port, server, "iperf3")
    try:
        for rep in range(args.reps):
            # One repetition of each, in a fresh order, so drift hits both.
            steps = ["transfer"] + (list(iperf_kinds) if have_iperf else [])
            random.shuffle(steps)
            for step in steps:
                if step == "transfer":
                    fd, path = tempfile.mkstemp(suffix=".json")
                    os.close(fd)
                    try:
                        subprocess.run([prog(build, "transfer"), "--sizes", ",".join(str(s) for s in args.sizes),
                                        "--reps", "1", "--json", path], check=True, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, timeout=600)
                        with open(path) as f:
                            xfer_runs.append(json.load(f)["results"])
                    finally:
                        os.unlink(path)
                else:
                    time.sleep(0.2)   # iperf3's server takes one test at a time
                    iperf[step].append(iperf_run(port, args.iperf_seconds, iperf_kinds[step]))
            log("bulk data: repetition %d of %d done" % (rep + 1, args.reps))
    finally:
        if server:
            server.terminate()
            server.wait()
    rows = []
    for i, size in enumerate(args.sizes):
        per = [runs[i] for runs in xfer_runs]
        row = {"size_mib": size, "size_bytes": per[0]["size_bytes"]}
        for f in ("upload_mbps", "offer_mbps", "limit_mbps"):
            row[f + "_runs"] = [r[f] for r in per]
            row[f] = med(row[f + "_runs"])
        row["upload_over_limit"] = spread([r["upload_mbps"] / r["limit_mbps"] for r in per])
        row["offer_over_limit"] = spread([r["offer_mbps"] / r["limit_mbps"] for r in per])
        if have_iperf:
            row["offer_over_iperf_nodelay_8k"] = spread(
                [r["offer_mbps"] / i for r, i in zip(per, iperf["iperf_nodelay_8k"])])
            row["upload_over_iperf_default"] = spread(
                [r["upload_mbps"] / i for r, i in zip(per, iperf["iperf_default"])])
        rows.append(row)
    return {"reps": args.reps, "iperf_seconds": args.iperf_seconds, "rows": rows,
            "iperf": {k: {"runs": v, "median": med(v)} for k, v in iperf.items()} if have_iperf else None}


def decoder(build, args):
    path_prog = prog(build, "decoder")
    if not os.path.exists(path_prog):
        log("bench_decoder_gbench not built (Google Benchmark missing): decoder left out")
        return None
    reps = max(args.reps, 3)
    fd, path = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    try:
        subprocess.run([path_prog, "--benchmark_repetitions=%d" % reps, "--benchmark_min_time=0.2",
                        "--benchmark_enable_random_interleaving=true",
                        "--benchmark_out=" + path, "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        with open(path) as f:
            raw = json.load(f)
    finally:
        os.unlink(path)
    rates = {}
    for b in raw["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if reps > 1 and b.get("run_type") != "aggregate":
            continue
        name = b.get("run_name", b["name"])
        rates[name] = {"mb_per_s": b["bytes_per_second"] / 1e6, "frames_per_s": b.get("items_per_second")}
    rows = []
    for name, rate in sorted(rates.items()):
        if name.startswith("parse/"):
            continue
        body = name.split("/", 1)[1]
        parse = rates.get("parse/" + body)
        rows.append({"benchmark": name, "mb_per_s": rate["mb_per_s"], "frames_per_s": rate["frames_per_s"],
                     "parse_mb_per_s": parse["mb_per_s"] if parse else None,
                     "over_parse": rate["mb_per_s"] / parse["mb_per_s"] if parse else None})
    return {"reps": reps, "rows": rows}


# ---- load and soak (docs/reliability.md) -------------------------------------

def benchload(build, args):
    runs = []
    for rep in range(args.load_reps):
        runs.append(run_json([prog(build, "benchload"), "--clients", str(args.load_clients), "--messages",
                              str(args.load_messages)], 600, whole=True))
        log("load: repetition %d of %d done" % (rep + 1, args.load_reps))
    transfers = None
    if args.load_transfer_clients > 0:
        transfers = run_json([prog(build, "benchload"), "--transfers", "--clients",
                              str(args.load_transfer_clients), "--size", str(args.load_transfer_bytes)],
                             900, whole=True)
        log("load: transfers done")
    return {"reps": args.load_reps, "messages": runs, "transfers": transfers,
            "messages_per_s": spread([r["messages_per_s"] for r in runs])}


def soak(build, args):
    fd, path = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    try:
        out = subprocess.run([prog(build, "soak"), "--seconds", str(args.soak_seconds), "--seed",
                              str(args.soak_seed), "--json", path], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=args.soak_seconds + 300)
        with open(path) as f:
            data = json.load(f)
    finally:
        os.unlink(path)
    data.pop("series", None)
    data["exit_status"] = out.returncode
    log("soak: done (%s)" % ("passed" if out.returncode == 0 else "FAILED"))
    return data


# ---- profile of our server -----------------------------------------------------

def profile(build, args):
    """perf's flat profile of bench_rt_host under 10 clients, pipelined."""
    perf = shutil.which("perf")
    if not perf:
        log("perf missing: no profile")
        return None
    port = free_port()
    server = start_server("ours", build, port, 10)
    data = tempfile.mktemp(prefix="zq-perf-", suffix=".data")
    try:
        rec = subprocess.Popen([perf, "record", "-F", "999", "-o", data, "-p", str(server.pid)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        run_json(load_argv(build, "ours", port, 10, 16, args.profile_seconds), 120)
        rec.send_signal(signal.SIGINT)
        rec.wait(30)
        out = subprocess.run([perf, "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,sym",
                              "--percent-limit", "0.5"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, timeout=300)
        dsos = subprocess.run([perf, "report", "-i", data, "--stdio", "--no-children", "--sort", "dso"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=300)
    finally:
        server.stop()
        if os.path.exists(data):
            os.unlink(data)
    top = []
    for line in out.stdout.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[[.kA-Za-z]\]\s+(.*)$", line)
        if m:
            top.append({"percent": float(m.group(1)), "dso": m.group(2), "symbol": m.group(3).strip()})
    if not top:
        log("perf gave no samples: no profile")
        return None
    by_dso = {}
    for line in dsos.stdout.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s*$", line)
        if m:
            by_dso[m.group(2)] = float(m.group(1))
    return {"clients": 10, "window": 16, "seconds": args.profile_seconds, "top": top[:15],
            "by_dso": sorted(({"dso": d, "percent": p} for d, p in by_dso.items()), key=lambda x: -x["percent"])}


# ---- report ------------------------------------------------------------------

def fmt(x, digits=0):
    if x is None:
        return "-"
    return ("{:,.%df}" % digits).format(x)


def fr(s, digits=2):
    """A paired ratio: median (min-max)."""
    if not s:
        return "-"
    return ("%.*f (%.*f–%.*f)" % (digits, s["median"], digits, s["min"], digits, s["max"]))


def mode(window):
    return "one at a time" if window == 1 else "pipelined (%d)" % window


def verdict(s, goal):
    if not s:
        return "not measured"
    if s["min"] >= goal:
        return "**met** in every repetition"
    if s["median"] >= goal:
        return "**met** by the median, not in every repetition"
    return "**missed**"


def write_plots(out_dir, rt, sc, xfer):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        log("gnuplot missing: no plots")
        return []
    made = []
    plotdir = tempfile.mkdtemp(prefix="zq-plot-")
    try:
        if rt:
            servers = rt["servers"]
            for name, field in (("roundtrip.dat", "rps"), ("latency.dat", "p50_us")):
                with open(os.path.join(plotdir, name), "w") as f:
                    f.write("# clients window " + " ".join(servers) + "\n")
                    for window in WINDOWS:
                        for clients in rt["clients"]:
                            f.write("%d %d %s\n" % (clients, window, " ".join(
                                "%.2f" % v if v is not None else "NaN"
                                for v in (rt_row(rt, s, clients, window)[field] for s in servers))))
                        f.write("\n\n")
            with open(os.path.join(plotdir, "transfer.dat"), "w") as f:
                f.write("# MiB upload offer limit\n")
                for r in (xfer or {}).get("rows", []):
                    f.write("%g %.1f %.1f %.1f\n" % (r["size_mib"], r["upload_mbps"], r["offer_mbps"],
                                                     r["limit_mbps"]))
            def iperf_med(key):
                return ((xfer or {}).get("iperf") or {}).get(key, {}).get("median") or 0.0
            labels = "".join("; l%d='%s'" % (i + 1, rt_row(rt, s, rt["clients"][0], 1)["label"])
                             for i, s in enumerate(servers))
            png = os.path.join(out_dir, "benchmarks.png")
            xt = ", ".join('"%d" %d' % (c, c) for c in rt["clients"])
            subprocess.run([gnuplot, "-e", "datadir='%s'; out='%s'; nservers=%d; havexfer=%d; iperfn=%.1f; iperfd=%.1f; ctics='%s'%s"
                            % (plotdir, png, len(servers), int(bool(xfer and xfer["rows"])),
                               iperf_med("iperf_nodelay_8k"), iperf_med("iperf_default"), xt, labels),
                            os.path.join(REPO, "bench", "benchmarks.gp")], check=True)
            made.append("benchmarks.png")
        if sc:
            with open(os.path.join(plotdir, "scale.dat"), "w") as f:
                f.write("# clients online_us offline_us one_at_a_time_us pipelined_us rss slab kstack total\n")
                for r in sc["rows"]:
                    f.write("%d %.3f %.3f %.3f %.3f %.2f %.2f %.2f %.2f\n" % (
                        r["clients"], r["online_us_per_client"], r["offline_us_per_client"],
                        r["one_at_a_time_us"], r["pipelined_us"], r["rss_kib_per_client"],
                        r["slab_kib_per_client"], r["kernel_stack_kib_per_client"], r["kib_per_client_total"]))
            png = os.path.join(out_dir, "benchmarks-scale.png")
            subprocess.run([gnuplot, "-e", "datadir='%s'; out='%s'; xmax=%d" % (
                plotdir, png, int(max(r["clients"] for r in sc["rows"]) * 1.3)),
                os.path.join(REPO, "bench", "scale.gp")], check=True)
            made.append("benchmarks-scale.png")
    finally:
        shutil.rmtree(plotdir, ignore_errors=True)
    return made


def header(meta):
    L = ["Generated by `scripts/bench.sh` from one run of commit `%s` (%s), %s, on %s (%d cores, load average "
         "%s at the start); Release build, loopback only. The whole run took %.0f s; its raw figures are "
         "`results/*.json` of the report's folder (`bench/results/` once published)." % (meta["commit"], meta["commit_subject"], meta["date"],
                                                    meta["cpu"], meta["cores"], meta["loadavg"], meta["seconds"])]
    tools = ", ".join("%s %s" % (k, v) for k, v in sorted(meta["tools"].items()) if v)
    if tools:
        L.append("")
        L.append("Other programs: %s (Debian packages)." % tools)
    return L


def md_failed_runs(data):
    bad = [r for r in data["rows"] if r.get("failed_runs")]
    if not bad:
        return []
    L = ["Runs that measured nothing (no round trip completed inside the measured window, or the load "
         "generator failed); their cells use the remaining repetitions:", ""]
    for r in bad:
        L.append("- %s, %s, %d clients: %d of %d" % (r["label"], mode(r["window"]), r["clients"], r["failed_runs"],
                                                     len(r["rps_runs"])))
    L.append("")
    return L


def md_roundtrip(rt):
    L = ["## Control round trips", ""]
    L.append("`bench_rt_load` (epoll, plain sockets, TCP_NODELAY) keeps each client's window of %d-byte JSON "
             "messages outstanding for %g s after a 0.3 s warm-up; %d repetitions, each starting every server "
             "afresh and measuring each cell on all servers back to back in a fresh random order. Figures are "
             "medians; ratios are paired within a repetition and given as median (min–max)."
             % (rt["payload_bytes"], rt["seconds_per_run"], rt["reps"]))
    L.append("")
    L.append("Servers: *ours* is the library under `bench_rt_host`, answering every message with "
             "`ISendMessage` from `OnMessage`; *Qt echo* is a QTcpServer echo with the same codec; *epoll echo* "
             "only finds frame boundaries and copies bytes. *Mosquitto, one hop*: each client subscribes to "
             "its own topic and publishes to it, so the broker itself returns every publish (QoS 0, "
             "`set_tcp_nodelay true`, MQTT on the load generator's raw sockets). *Mosquitto, two hops via an "
             "echo client*: client → broker → one libmosquitto client that republishes → broker → client.")
    L.append("")
    servers = rt["servers"]
    L.append("| mode | clients | " + " | ".join(rt_row(rt, s, rt["clients"][0], 1)["label"] + " rt/s"
                                             for s in servers) + " |")
    L.append("|---|---:|" + "---:|" * len(servers))
    for window in WINDOWS:
        for clients in rt["clients"]:
            L.append("| %s | %d | %s |" % (mode(window), clients, " | ".join(
                fmt(rt_row(rt, s, clients, window)["rps"]) for s in servers)))
    L.append("")
    L += md_failed_runs(rt)
    L.append("Median latency (µs), same runs:")
    L.append("")
    L.append("| mode | clients | " + " | ".join(rt_row(rt, s, rt["clients"][0], 1)["label"] for s in servers) + " |")
    L.append("|---|---:|" + "---:|" * len(servers))
    for window in WINDOWS:
        for clients in rt["clients"]:
            L.append("| %s | %d | %s |" % (mode(window), clients, " | ".join(
                fmt(rt_row(rt, s, clients, window)["p50_us"], 1) for s in servers)))
    L.append("")
    if "mqtt1" in servers:
        L.append("### Against Mosquitto, one hop")
        L.append("")
        L.append("Goal: ours / Mosquitto one hop ≥ %.0f one at a time and ≥ %.0f pipelined, at every client "
                 "count. A cell counts as met when the median of its paired ratios reaches the goal."
                 % (GOAL_MQTT[1], GOAL_MQTT[16]))
        L.append("")
        L.append("| mode | clients | ours / Mosquitto one hop | goal | judgement | ours / two hops via an echo client |")
        L.append("|---|---:|---:|---:|---|---:|")
        met = total = 0
        for window in WINDOWS:
            for clients in rt["clients"]:
                s = paired(rt, "ours", "mqtt1", clients, window)
                total += 1
                met += bool(s and s["median"] >= GOAL_MQTT[window])
                L.append("| %s | %d | %s | %.0f | %s | %s |" % (
                    mode(window), clients, fr(s), GOAL_MQTT[window], verdict(s, GOAL_MQTT[window]),
                    fr(paired(rt, "ours", "mqtt2", clients, window))))
        L.append("")
        L.append("Met in %d of %d cells." % (met, total))
        L.append("")
    L.append("### Against the echo servers")
    L.append("")
    L.append("| mode | clients | ours / Qt echo | ours / epoll echo |")
    L.append("|---|---:|---:|---:|")
    for window in WINDOWS:
        for clients in rt["clients"]:
            L.append("| %s | %d | %s | %s |" % (mode(window), clients, fr(paired(rt, "ours", "qt", clients, window)),
                                               fr(paired(rt, "ours", "epoll", clients, window))))
    L.append("")
    if "ours_nagle" in servers:
        L.append("Nagle's algorithm on our control connections, Nagle / TCP_NODELAY, round trips per second:")
        L.append("")
        L.append("| mode | clients | ours Nagle / nodelay |")
        L.append("|---|---:|---:|")
        for window in WINDOWS:
            for clients in rt["clients"]:
                L.append("| %s | %d | %s |" % (mode(window), clients, fr(paired(rt, "ours_nagle", "ours", clients,
                                                                                window))))
        L.append("")
    return L


def md_compare(cmp):
    L = ["## Gains between revisions", ""]
    L.append("Each revision's `bench_rt_host`, built in a temporary worktree, driven by this run's load "
             "generator on the same cells, %d repetitions interleaved across the revisions as above. Each step "
             "is the paired ratio of round trips per second, revision N / revision N-1: median (min–max)."
             % cmp["reps"])
    L.append("")
    revs = cmp["revisions"]
    L.append("| revision | commit | server's environment |")
    L.append("|---|---|---|")
    for r in revs:
        L.append("| %s | `%s` | %s |" % (r["label"], r["commit"], " ".join(
            "`%s=%s`" % kv for kv in sorted(r.get("env", {}).items())) or "-"))
    L.append("")
    cols = []
    for i in range(1, len(revs)):
        cols.append((cmp["servers"][i], cmp["servers"][i - 1], "%s / %s" % (revs[i]["label"], revs[i - 1]["label"])))
    if len(revs) > 2:
        cols.append((cmp["servers"][-1], cmp["servers"][0], "%s / %s (all steps)" % (revs[-1]["label"],
                                                                                     revs[0]["label"])))
    L.append("| mode | clients | " + " | ".join("%s rt/s" % r["label"] for r in revs) + " | "
             + " | ".join(c[2] for c in cols) + " |")
    L.append("|---|---:|" + "---:|" * (len(revs) + len(cols)))
    for window in WINDOWS:
        for clients in cmp["clients"]:
            L.append("| %s | %d | %s | %s |" % (
                mode(window), clients,
                " | ".join(fmt(rt_row(cmp, s, clients, window)["rps"]) for s in cmp["servers"]),
                " | ".join(fr(paired(cmp, a, b, clients, window)) for a, b, _ in cols)))
    L.append("")
    L += md_failed_runs(cmp)
    return L


def flat_judgement(rows, field):
    vals = [(r["clients"], r[field]) for r in rows if r[field] is not None and r[field] > 0]
    if len(vals) < 2:
        return "-", "not measured"
    lo = min(v for _, v in vals)
    hi = max(v for _, v in vals)
    last_over_first = vals[-1][1] / vals[0][1]
    ok = hi / lo <= FLAT_WITHIN
    return ("%.2f (max/min %.2f)" % (last_over_first, hi / lo)), ("**flat**" if ok else "**not flat**")


def md_scale(sc):
    L = ["## Cost per client", ""]
    counts = [r["clients"] for r in sc["rows"]]
    L.append("`bench_scale`: the library in the main thread, a plain-socket thread of the same process opens N "
             "control connections at once and sends a heartbeat on each; then every client sends messages the "
             "host echoes (one at a time, then 16 outstanding), and at last all clients close at once. "
             "*Online*: first connect to the Nth `OnClientOnline`; *offline*: the close to the last "
             "`OnClientOffline`; per message: the server's time per round trip over all clients. Memory per "
             "client: the process's resident set over its figure before the first connection, plus what RSS "
             "does not show: the kernel's slab (both ends of each loopback connection) and kernel stacks "
             "(`/proc/meminfo`). Slab and kernel stacks are machine-wide figures that other processes move as "
             "well, so at small counts they are mostly noise: a negative figure is shown as measured and counted "
             "as 0 in the total. Counts %s; the largest is what the descriptor limit allows (soft limit raised "
             "to the hard one, %d); medians of %d runs." % (", ".join(str(c) for c in counts), sc["nofile_hard"],
                                                          sc["reps"]))
    L.append("")
    L.append("![per-client costs](benchmarks-scale.png)")
    L.append("")
    L.append("| clients | online µs/client | offline µs/client | µs/message one at a time | µs/message pipelined "
             "| RSS KiB/client | slab KiB/client | kernel stack KiB/client | total KiB/client | threads |")
    L.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in sc["rows"]:
        L.append("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["clients"], fmt(r["online_us_per_client"], 1), fmt(r["offline_us_per_client"], 1),
            fmt(r["one_at_a_time_us"], 2), fmt(r["pipelined_us"], 2), fmt(r["rss_kib_per_client"], 1),
            fmt(r["slab_kib_per_client"], 1), fmt(r["kernel_stack_kib_per_client"], 1),
            fmt(r["kib_per_client_total"], 1), fmt(r["threads"])))
    L.append("")
    L.append("Goal: every per-client cost flat from %d to %d clients. A cost counts as flat when its largest "
             "figure over the counts is at most %.1f times its smallest." % (counts[0], counts[-1], FLAT_WITHIN))
    L.append("")
    L.append("| cost | at %d / at %d clients | judgement |" % (counts[-1], counts[0]))
    L.append("|---|---:|---|")
    for field, label in (("online_us_per_client", "time per client online"),
                         ("offline_us_per_client", "time per client offline"),
                         ("one_at_a_time_us", "time per message, one at a time"),
                         ("pipelined_us", "time per message, pipelined"),
                         ("kib_per_client_total", "memory per client (RSS + slab + kernel stack)")):
        ratio, judged = flat_judgement(sc["rows"], field)
        L.append("| %s | %s | %s |" % (label, ratio, judged))
    L.append("")
    return L


def md_transfer(xfer):
    L = ["## Bulk data", ""]
    L.append("`bench_transfer`: uploads and offers through the library against one plain QTcpSocket stream "
             "writing the same bytes as fast as it can; iperf3 on loopback as a second, independent limit "
             "(%g s per run: `-N -l 8192`, 8 KiB writes with TCP_NODELAY, the ceiling for an offer that "
             "writes one 8192-byte chunk per written-bytes notification; and iperf3's default writes). "
             "%d repetitions, each program once per repetition in a fresh order; MB/s are 10^6 B/s, medians; "
             "ratios paired within a repetition, median (min–max)." % (xfer["iperf_seconds"], xfer["reps"]))
    L.append("")
    if xfer.get("iperf"):
        L.append("| loopback limit | MB/s (median) | min–max |")
        L.append("|---|---:|---:|")
        for key, label in (("iperf_nodelay_8k", "iperf3 `-N -l 8192`"), ("iperf_default", "iperf3, default writes")):
            runs = xfer["iperf"][key]["runs"]
            L.append("| %s | %s | %s–%s |" % (label, fmt(med(runs)), fmt(min(runs)), fmt(max(runs))))
        big = xfer["rows"][-1]
        L.append("| QTcpSocket stream, %g MiB | %s | %s–%s |" % (big["size_mib"], fmt(big["limit_mbps"]),
                                                                 fmt(min(big["limit_mbps_runs"])),
                                                                 fmt(max(big["limit_mbps_runs"]))))
        L.append("")
    L.append("| size | upload MB/s | offer MB/s | QTcpSocket stream MB/s | upload / stream | offer / stream "
             "| offer / iperf3 `-N -l 8192` |")
    L.append("|---|---:|---:|---:|---:|---:|---:|")
    for r in xfer["rows"]:
        size = "%g MiB" % r["size_mib"]
        if r["size_mib"] <= 1:
            size += " (includes setup)"
        L.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            size, fmt(r["upload_mbps"]), fmt(r["offer_mbps"]), fmt(r["limit_mbps"]), fr(r["upload_over_limit"]),
            fr(r["offer_over_limit"]), fr(r.get("offer_over_iperf_nodelay_8k"))))
    L.append("")
    big = xfer["rows"][-1]
    small = [r for r in xfer["rows"] if r["size_mib"] <= 1 and r is not big]
    for r in small:
        L.append("A %g MiB transfer's time includes the setup of its data connection (the offer, the port, the "
                 "connect): its upload reached %.2f and its offer %.2f of the %g MiB rates. Its row shows that setup "
                 "cost; its ratios to the stream limits are not a judgement of the stream." % (r["size_mib"], r["upload_mbps"] / big["upload_mbps"],
                                                          r["offer_mbps"] / big["offer_mbps"], big["size_mib"]))
        L.append("")
    if big.get("offer_over_iperf_nodelay_8k"):
        s = big["offer_over_iperf_nodelay_8k"]
        L.append("Offers of %g MiB reached %.2f to %.2f of iperf3 with 8 KiB writes and TCP_NODELAY (median %.2f) "
                 "over %d repetitions." % (big["size_mib"], s["min"], s["max"], s["median"], s["n"]))
        L.append("")
    return L


def md_decoder(dec):
    L = ["## Decoder alone", ""]
    L.append("`bench_decoder_gbench` (Google Benchmark): frames through the decoder against "
             "`QJsonDocument::fromJson` of the same bodies alone, median of %d." % dec["reps"])
    L.append("")
    L.append("| benchmark | MB/s | frames/s | parse alone MB/s | decoder / parse |")
    L.append("|---|---:|---:|---:|---:|")
    for r in dec["rows"]:
        L.append("| %s | %s | %s | %s | %s |" % (r["benchmark"], fmt(r["mb_per_s"], 1), fmt(r["frames_per_s"]),
                                              fmt(r["parse_mb_per_s"], 1),
                                              "%.2f" % r["over_parse"] if r["over_parse"] else "-"))
    L.append("")
    return L


def md_closing(rt, cmp, prof):
    L = ["## Closing note", ""]
    if cmp and len(cmp["revisions"]) >= 2:
        first, last = cmp["revisions"][0], cmp["revisions"][-1]
        L.append("Before / after (%s `%s` → %s `%s`), paired round trips per second, after / before:"
                 % (first["label"], first["commit"], last["label"], last["commit"]))
        L.append("")
        for window in WINDOWS:
            parts = []
            for clients in cmp["clients"]:
                s = paired(cmp, cmp["servers"][-1], cmp["servers"][0], clients, window)
                parts.append("%d client%s %s" % (clients, "" if clients == 1 else "s", fr(s)))
            L.append("- %s: %s." % (mode(window), "; ".join(parts)))
        L.append("")
    else:
        L.append("No revisions were compared in this run (`scripts/bench.sh --compare REV1,REV2,...`).")
        L.append("")
    if rt and "mqtt1" in rt["servers"]:
        for window in WINDOWS:
            rs = [paired(rt, "ours", "mqtt1", c, window) for c in rt["clients"]]
            rs = [r for r in rs if r]
            if rs:
                L.append("- Against Mosquitto one hop, %s: ours / Mosquitto between %.2f and %.2f (medians over "
                         "the client counts), goal %.0f." % (mode(window), min(r["median"] for r in rs),
                                                             max(r["median"] for r in rs), GOAL_MQTT[window]))
        L.append("")
    if prof:
        t = prof["top"][0]
        L.append("Largest cost left: `perf record` of `bench_rt_host` under %d clients pipelined (%d outstanding) "
                 "for %g s puts `%s` (%s) first with %.1f %% of the server's samples. By library: %s." % (
                     prof["clients"], prof["window"], prof["seconds"], t["symbol"], t["dso"], t["percent"],
                     ", ".join("%s %.1f %%" % (d["dso"], d["percent"]) for d in prof["by_dso"][:5])))
        L.append("")
        L.append("| share | library | symbol |")
        L.append("|---:|---|---|")
        for t in prof["top"][:10]:
            L.append("| %.1f %% | %s | `%s` |" % (t["percent"], t["dso"], t["symbol"].replace("|", "\\|")))
        L.append("")
    else:
        L.append("No profile was taken in this run.")
        L.append("")
    return L


def markdown(meta, parts):
    L = ["# Benchmarks", ""]
    L += header(meta)
    L.append("")
    if parts.get("roundtrip") or parts.get("transfer"):
        L.append("![benchmarks](benchmarks.png)")
        L.append("")
    if parts.get("roundtrip"):
        L += md_roundtrip(parts["roundtrip"])
    if parts.get("compare"):
        L += md_compare(parts["compare"])
    if parts.get("scale"):
        L += md_scale(parts["scale"])
    if parts.get("transfer"):
        L += md_transfer(parts["transfer"])
    if parts.get("decoder"):
        L += md_decoder(parts["decoder"])
    L += md_closing(parts.get("roundtrip"), parts.get("compare"), parts.get("profile"))
    if meta.get("failures"):
        L.append("## Parts that failed in this run")
        L.append("")
        for name, why in sorted(meta["failures"].items()):
            L.append("- %s: `%s`" % (name, why.splitlines()[0] if why else "?"))
        L.append("")
    return L


def md_load(meta, ld):
    L = ["Generated from one run of commit `%s`, %s, on %s (%d cores), Release build; %d repetitions of the "
         "message load." % (meta["commit"], meta["date"], meta["cpu"], meta["cores"], ld["reps"]), ""]
    m = ld["messages"]
    last = m[-1]
    L.append("Messages: %d clients, each online by heartbeat, each sending %d messages that the host echoes back "
             "with `ISendMessage` from `OnMessage`." % (last["clients"], last["messages_per_client"]))
    L.append("")
    L.append("| Figure | Value |")
    L.append("|---|---|")
    L.append("| runs passed (every check) | %d of %d |" % (sum(1 for r in m if r["passed"]), len(m)))
    L.append("| messages received by the host, in order per client (last run) | %d of %d, %d out of order |" % (
        last["messages_received"], last["clients"] * last["messages_per_client"], last["messages_out_of_order"]))
    L.append("| echoes checked in order by the clients (last run) | %d of %d |" % (
        last["echoes_checked_by_clients"], last["clients"] * last["messages_per_client"]))
    L.append("| clients online exactly once / offline exactly once (last run) | %d / %d |" % (
        last["online_exactly_once"], last["offline_exactly_once"]))
    s = ld["messages_per_s"]
    L.append("| echoed messages per second (first heartbeat to last message), median (min–max) | %s (%s–%s) |" % (
        fmt(s["median"]), fmt(s["min"]), fmt(s["max"])))
    L.append("| wall time, median | %.2f s |" % (med([r["elapsed_ms"] for r in m]) / 1000.0))
    L.append("| peak resident set of the server process (VmHWM), median | %s KiB |" % fmt(
        med([r["peak_rss_kib"] for r in m])))
    L.append("| peak thread count (one idle thread per control session, by design) | %d |" % max(
        r["peak_threads"] for r in m))
    L.append("| descriptors before / after (last run) | %d / %d |" % (last["descriptors_before"],
                                                                      last["descriptors_after"]))
    L.append("")
    t = ld.get("transfers")
    if t:
        L.append("Transfers: %d uploads and %d offers of %s bytes each, all at once." % (
            t["clients"], t["clients"], fmt(t["bytes_per_transfer"])))
        L.append("")
        L.append("| Figure | Value |")
        L.append("|---|---|")
        L.append("| passed (every check) | %s |" % ("yes" if t["passed"] else "**no**"))
        L.append("| uploads byte-exact (SHA-256 checked by the host) | %d of %d, %d corrupt |" % (
            t["uploads_ok"], t["clients"], t["uploads_corrupt"]))
        L.append("| offers ended (`OnDataSendEnd`) | %d of %d |" % (t["offers_ended"], t["clients"]))
        L.append("| data session registry afterwards | %s |" % ("empty" if t["registries_drained"] else "**not empty**"))
        L.append("| descriptors before / after | %d / %d |" % (t["descriptors_before"], t["descriptors_after"]))
        L.append("| wall time, aggregate rate | %.1f s, %.0f MiB/s |" % (t["elapsed_ms"] / 1000.0,
                                                                       t["transfer_mib_per_s"]))
        L.append("| peak resident set / threads | %s KiB / %d |" % (fmt(t["peak_rss_kib"]), t["peak_threads"]))
        L.append("")
    return L


def md_soak(meta, sk):
    w = sk["worker"]
    h = sk["host"]
    L = ["Generated from one run of commit `%s`, %s, on %s (%d cores), Release build: %d s, concurrency %d, "
         "seed %d." % (meta["commit"], meta["date"], meta["cpu"], meta["cores"], sk["seconds"], sk["concurrency"],
                       sk["seed"]), ""]
    L.append("| Figure | Value |")
    L.append("|---|---|")
    L.append("| passed (every check) | %s |" % ("yes" if sk["passed"] and sk["exit_status"] == 0 else "**no**"))
    L.append("| client sessions (online = offline) | %d = %d |" % (h["online"], h["offline"]))
    L.append("| garbage-only connections | %d |" % w["junk_connections"])
    L.append("| ended by close / abort / mid-frame / mid-upload | %d / %d / %d / %d |" % (
        w["ended_by_close"], w["ended_by_abort"], w["ended_mid_frame"], w["ended_mid_upload"]))
    L.append("| echoes checked | %d |" % w["echoes_checked"])
    L.append("| uploads checked, corrupt | %d, %d |" % (w["uploads_checked"], h["uploads_corrupt"]))
    L.append("| offers checked | %d |" % w["offers_checked"])
    L.append("| bytes moved (uploads + offers) | %.2f GB |" % ((h["upload_bytes"] + h["offer_bytes"]) / 1e9))
    L.append("| resident set: first sample, first-third median, last-third median | %s, %s, %s KiB (slope %.0f "
             "KiB/min) |" % (fmt(sk["first_sample"]["rss_kib"]), fmt(sk["rss_first_third_median_kib"]),
                             fmt(sk["rss_last_third_median_kib"]), sk["rss_slope_kib_per_min"]))
    L.append("| descriptors: start, peak, after the clients left | %d, %d, %d |" % (
        sk["fds_baseline"], sk["fds_peak"], sk["fds_final"]))
    L.append("| resident set flat (last-third median at most %s KiB above the first third's) | %s |" % (
        fmt(sk["rss_allowance_kib"]), "yes" if sk["rss_flat"] else "**no**"))
    L.append("| descriptors back to the start, registries drained | %s, %s |" % (
        "yes" if sk["fds_back_to_baseline"] else "**no**", "yes" if sk["registries_drained"] else "**no**"))
    L.append("| failures | %d |" % w["failures"])
    L.append("")
    return L


def splice(path, key, lines):
    begin, end = MARKERS[key]
    with open(path) as f:
        text = f.read()
    a, b = text.find(begin), text.find(end)
    if a < 0 or b < a:
        raise RuntimeError("%s has no %s ... %s section" % (path, begin, end))
    text = text[:a + len(begin)] + "\n" + "\n".join(lines).rstrip() + "\n" + text[b:]
    with open(path, "w") as f:
        f.write(text)


def programs_for(parts):
    need = set()
    if "roundtrip" in parts:
        need |= {"load", "host", "qtecho", "epollecho", "mqttecho"}
    if "compare" in parts:
        need |= {"load"}
    if "scale" in parts:
        need.add("scale")
    if "transfer" in parts:
        need.add("transfer")
    if "decoder" in parts:
        need.add("decoder")
    if "load" in parts:
        need.add("benchload")
    if "soak" in parts:
        need.add("soak")
    if "profile" in parts:
        need |= {"load", "host"}
    return need


def publish_check(build, parts):
    """Refuses a report that could not be traced to one commit."""
    problems = []
    dirty = git("status", "--porcelain", "--untracked-files=normal")
    if dirty is None:
        problems.append("not a git checkout")
    elif dirty:
        problems.append("the tree has uncommitted changes:\n" + dirty)
    for key in sorted(programs_for(parts)):
        binary, source = PROGRAMS[key]
        if not os.path.exists(os.path.join(build, binary)):
            continue
        if git("ls-files", "--error-unmatch", source) is None or git("cat-file", "-e", "HEAD:" + source) is None:
            problems.append("%s is run but %s is not in commit HEAD" % (binary, source))
    return problems


def write_report(out_dir, meta, results):
    made = write_plots(out_dir, results.get("roundtrip"), results.get("scale"), results.get("transfer"))
    with open(os.path.join(out_dir, "benchmarks.md"), "w") as f:
        f.write("\n".join(markdown(meta, results)) + "\n")
    fragments = {}
    if results.get("load"):
        fragments["load"] = md_load(meta, results["load"])
    if results.get("soak"):
        fragments["soak"] = md_soak(meta, results["soak"])
    for key, lines in fragments.items():
        with open(os.path.join(out_dir, "reliability-%s.md" % key), "w") as f:
            f.write("\n".join(lines) + "\n")
    return ["benchmarks.md"] + made, fragments


def report_only(out_dir):
    results = {}
    meta = None
    for p in ALL_PARTS:
        path = os.path.join(out_dir, "results", p + ".json")
        if os.path.exists(path):
            with open(path) as f:
                results[p] = json.load(f)
            meta = results[p].pop("machine")
    if meta is None:
        log("no results in %s/results" % out_dir)
        return 1
    meta.setdefault("seconds", sum(r.get("seconds_taken", 0) for r in results.values()))
    written, fragments = write_report(out_dir, meta, results)
    log("rewrote %s in %s" % (", ".join(written + ["reliability-%s.md" % k for k in fragments]), out_dir))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--out", required=True, help="folder for the report")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=1.0, help="measured seconds per round-trip cell")
    ap.add_argument("--clients", default="1,10,100,1000")
    ap.add_argument("--scale", default="100,300,1000,3000,max")
    ap.add_argument("--scale-reps", type=int, default=3)
    ap.add_argument("--sizes", default="1,64,512", help="transfer sizes in MiB")
    ap.add_argument("--iperf-seconds", type=int, default=2, help="whole seconds per iperf3 run (at least 1)")
    ap.add_argument("--load-clients", type=int, default=500)
    ap.add_argument("--load-messages", type=int, default=1000)
    ap.add_argument("--load-reps", type=int, default=3)
    ap.add_argument("--load-transfer-clients", type=int, default=50)
    ap.add_argument("--load-transfer-bytes", type=int, default=8388608)
    ap.add_argument("--soak-seconds", type=int, default=60)
    ap.add_argument("--soak-seed", type=int, default=7)
    ap.add_argument("--profile-seconds", type=float, default=3.0)
    ap.add_argument("--nagle", action="store_true", help="also measure ours with Nagle's algorithm")
    ap.add_argument("--only", help="comma-separated parts to run: " + ",".join(ALL_PARTS))
    ap.add_argument("--skip", default="", help="comma-separated parts to leave out")
    ap.add_argument("--compare", default="", help="a file of revisions, one a line: LABEL, COMMIT, BUILD_DIR and "
                    "K=V+K=V environment, tab-separated (scripts/bench.sh --compare writes it)")
    ap.add_argument("--publish", action="store_true", help="also write docs/benchmarks.md, docs/*.png and the "
                    "generated sections of docs/reliability.md")
    ap.add_argument("--report-only", action="store_true", help="rewrite the report in --out from its "
                    "results/*.json without running anything (never published)")
    args = ap.parse_args()
    if args.report_only:
        if args.publish:
            ap.error("--report-only is never published: publish from a run")
        return report_only(os.path.abspath(args.out))
    build = os.path.abspath(args.build)
    args.iperf_seconds = max(1, args.iperf_seconds)
    out_dir = os.path.abspath(args.out)
    args.clients = [int(c) for c in args.clients.split(",") if c]
    args.scale = [c for c in args.scale.split(",") if c]
    args.sizes = [float(s) if "." in s else int(s) for s in args.sizes.split(",") if s]
    parts = [p for p in (args.only.split(",") if args.only else ALL_PARTS) if p and p not in args.skip.split(",")]
    revs = []
    if args.compare:
        with open(args.compare) as f:
            for line in f:
                if line.strip():
                    label, commit, rbuild, env = (line.rstrip("\n").split("\t") + [""])[:4]
                    revs.append((label, commit, rbuild, dict(kv.split("=", 1) for kv in env.split("+") if "=" in kv)))
    if not revs and "compare" in parts:
        parts.remove("compare")
    for p in parts:
        if p not in ALL_PARTS:
            ap.error("unknown part %s" % p)

    if args.publish:
        problems = publish_check(build, parts)
        if problems:
            log("refusing to publish:\n  " + "\n  ".join(problems))
            log("commit first, or run without --publish (the report then goes to --out only)")
            return 2

    # Children inherit the raised limit (1000 Mosquitto clients, the largest scale).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    head = git("rev-parse", "--short", "HEAD") or "unknown"
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cores": os.cpu_count(), "cpu": "unknown CPU", "loadavg": "%.1f" % os.getloadavg()[0],
        "commit": head + ("" if not git("status", "--porcelain") else " with uncommitted changes"),
        "commit_subject": git("log", "-1", "--format=%s") or "",
        "tools": {"mosquitto": deb_version("mosquitto"), "iperf3": deb_version("iperf3"),
                  "gnuplot": deb_version("gnuplot-nox")},
        "parts": parts, "argv": sys.argv[1:],
    }
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.*)", f.read())
            if m:
                meta["cpu"] = m.group(1).strip()
    except OSError:
        pass

    os.makedirs(os.path.join(out_dir, "results"), exist_ok=True)
    started = time.time()
    results = {}
    runners = {"roundtrip": lambda: roundtrips(build, args), "compare": lambda: compare(build, revs, args),
               "scale": lambda: scale(build, args), "transfer": lambda: transfer(build, args),
               "decoder": lambda: decoder(build, args), "load": lambda: benchload(build, args),
               "soak": lambda: soak(build, args), "profile": lambda: profile(build, args)}
    failures = {}
    for p in parts:
        t0 = time.time()
        try:
            results[p] = runners[p]()
        except (RuntimeError, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
            results[p] = None
            failures[p] = str(e).strip()
            log("%s FAILED: %s" % (p, failures[p]))
        log("%s: %.0f s" % (p, time.time() - t0))
        if results[p] is not None:
            results[p]["seconds_taken"] = round(time.time() - t0, 1)
            with open(os.path.join(out_dir, "results", p + ".json"), "w") as f:
                json.dump(dict(results[p], machine=meta), f, indent=1)
                f.write("\n")
    meta["seconds"] = round(time.time() - started, 1)
    meta["failures"] = failures
    refuse = None
    if args.publish and failures:
        refuse = "refusing to publish: %s failed" % ", ".join(sorted(failures))
    if args.publish and (git("rev-parse", "--short", "HEAD") != head or git("status", "--porcelain")):
        refuse = "refusing to publish: the tree changed during the run"

    for name, data in results.items():
        if data is not None:
            with open(os.path.join(out_dir, "results", name + ".json"), "w") as f:
                json.dump(dict(data, machine=meta), f, indent=1)
                f.write("\n")
    written, fragments = write_report(out_dir, meta, results)
    status = 1 if failures else 0
    log("report in %s (%s) after %.0f s" % (out_dir, ", ".join(written + ["reliability-%s.md" % k for k in fragments]),
                                            meta["seconds"]))
    if refuse:
        log(refuse)
        return 2
    if args.publish:
        for name in written:
            shutil.copy(os.path.join(out_dir, name), os.path.join(DOCS, name))
        for key, lines in fragments.items():
            splice(os.path.join(DOCS, "reliability.md"), key, lines)
        for name in results:
            src = os.path.join(out_dir, "results", name + ".json")
            if os.path.exists(src):
                shutil.copy(src, os.path.join(REPO, "bench", "results", name + ".json"))
        log("published into docs/: %s" % ", ".join(written + ["reliability.md"] * bool(fragments)))
    return status


if __name__ == "__main__":
    sys.exit(main())
