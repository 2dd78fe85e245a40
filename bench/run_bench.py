#!/usr/bin/env python3
"""Runs every benchmark program of a build, side by side and interleaved,
and writes bench/results/*.json, docs/benchmarks.md and docs/benchmarks.png.

    bench/run_bench.py BUILD_DIR [--reps N] [--quick]

Figures are medians over N repetitions; every ratio compares programs
measured in the same run on the same machine.
"""
import argparse
import datetime
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(REPO, "bench", "results")
DOCS = os.path.join(REPO, "docs")

CLIENTS = [1, 10, 100]
WINDOWS = [1, 16]          # one at a time, pipelined
SCALE = [100, 1000, 3000]
STACKS = [0, 256]          # KiB; 0 is the system's default (8 MiB)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Server:
    """A server process that prints READY once it listens."""

    def __init__(self, argv, ready="READY", cwd=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, cwd=cwd)
        deadline = time.time() + 10
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith(ready):
                return
        self.stop()
        raise RuntimeError("server did not start: %s" % " ".join(argv))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Mosquitto:
    """Debian's broker on a loopback port of its own plus the echoing client."""

    def __init__(self, echo_prog):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="zq-mosquitto-")
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "log_dest none\nmax_queued_messages 100000\n" % self.port)
        broker = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.broker = subprocess.Popen([broker, "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                if time.time() > deadline or self.broker.poll() is not None:
                    self.broker.kill()
                    raise RuntimeError("mosquitto did not start")
                time.sleep(0.05)
        self.echo = Server([echo_prog, "--port", str(self.port)])

    def stop(self):
        self.echo.stop()
        self.broker.terminate()
        self.broker.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_json(argv, timeout):
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError("failed (%d): %s" % (out.returncode, " ".join(argv)))
    return json.loads(out.stdout.strip().splitlines()[-1])


def med(values):
    return statistics.median(values) if values else None


# ---- control round trips ---------------------------------------------------

def roundtrips(build, reps, seconds):
    rt = os.path.join(build, "bench", "roundtrip")
    load = os.path.join(rt, "bench_rt_load")
    servers = [
        ("ours", "ours", True),
        ("ours_nagle", "ours-Nagle", True),
        ("qt", "Qt-echo", False),
        ("qt_nagle", "Qt-echo-Nagle", False),
        ("epoll", "epoll-echo", False),
        ("mqtt", "Mosquitto", False),
    ]
    have_mqtt = os.path.exists(os.path.join(rt, "bench_rt_mqttecho")) and \
        (shutil.which("mosquitto") or os.path.exists("/usr/sbin/mosquitto"))
    if not have_mqtt:
        servers = [s for s in servers if s[0] != "mqtt"]
        log("mosquitto or libmosquitto missing: the Mosquitto path is left out")
    runs = {}
    for rep in range(reps):
        # All servers listen at once; each point is measured on every server
        # back to back, in a fresh order, so drift on a shared machine hits
        # all of them alike.
        started = {}
        try:
            for key, _, _ in servers:
                port = free_port()
                if key.startswith("ours"):
                    started[key] = (Server([os.path.join(rt, "bench_rt_host"), "--port", str(port), "--users",
                                            str(max(CLIENTS)), "--lowdelay",
                                            "0" if key.endswith("nagle") else "1"]), port)
                elif key.startswith("qt"):
                    started[key] = (Server([os.path.join(rt, "bench_rt_qtecho"), "--port", str(port),
                                            "--lowdelay", "0" if key.endswith("nagle") else "1"]), port)
                elif key == "epoll":
                    started[key] = (Server([os.path.join(rt, "bench_rt_epollecho"), "--port", str(port)]), port)
                else:
                    broker = Mosquitto(os.path.join(rt, "bench_rt_mqttecho"))
                    started[key] = (broker, broker.port)
            for window in WINDOWS:
                for clients in CLIENTS:
                    order = [key for key, _, _ in servers]
                    random.shuffle(order)
                    for key in order:
                        port = started[key][1]
                        argv = [load, "--proto", "mqtt" if key == "mqtt" else "frame", "--port", str(port),
                                "--clients", str(clients), "--window", str(window),
                                "--seconds", str(seconds), "--warmup", "0.3"]
                        if key.startswith("ours"):
                            argv.append("--heartbeat")
                        r = run_json(argv, 60)
                        r["rep"] = rep
                        runs.setdefault((key, clients, window), []).append(r)
        finally:
            for server, _ in started.values():
                server.stop()
        log("round trips: repetition %d of %d done" % (rep + 1, reps))

    rows = []
    for key, label, _ in servers:
        for window in WINDOWS:
            for clients in CLIENTS:
                rs = runs[(key, clients, window)]
                rows.append({"server": key, "label": label, "clients": clients, "window": window,
                             "rps": med([r["rps"] for r in rs]), "p50_us": med([r["p50_us"] for r in rs]),
                             "p99_us": med([r["p99_us"] for r in rs]),
                             "rps_runs": [r["rps"] for r in rs], "p50_runs": [r["p50_us"] for r in rs]})
    return {"seconds_per_run": seconds, "reps": reps, "payload_bytes": 100, "rows": rows}


def paired(data, a, b, clients, window, field="rps_runs"):
    """Median over the repetitions of a/b measured back to back."""
    ra, rb = rt_row(data, a, clients, window), rt_row(data, b, clients, window)
    if not ra or not rb:
        return None
    return med([x / y for x, y in zip(ra[field], rb[field]) if y])


def rt_row(data, server, clients, window):
    for r in data["rows"]:
        if r["server"] == server and r["clients"] == clients and r["window"] == window:
            return r
    return None


# ---- scale -----------------------------------------------------------------

def scale(build, reps):
    prog = os.path.join(build, "bench", "scale", "bench_scale")
    runs = {}
    for rep in range(reps):
        for clients in SCALE:
            for stack in STACKS:
                r = run_json([prog, "--clients", str(clients), "--stack-kib", str(stack)], 120)
                runs.setdefault((clients, stack), []).append(r)
        log("scale: repetition %d of %d done" % (rep + 1, reps))
    rows = []
    for clients in SCALE:
        for stack in STACKS:
            rs = runs[(clients, stack)]
            rows.append({"clients": clients, "stack_kib": stack,
                         "online_ms": med([r["online_ms"] for r in rs]),
                         "rss_kib_per_client": med([r["rss_kib_per_client"] for r in rs]),
                         "vm_kib_per_client": med([r["vm_kib_per_client"] for r in rs]),
                         "threads": med([r["threads"] for r in rs]),
                         "rss_mib": med([r["rss_mib"] for r in rs]),
                         "online_ms_runs": [r["online_ms"] for r in rs]})
    return {"reps": reps, "rows": rows}


# ---- transfers and decoder (programs of their own) ---------------------------

def transfer(build, reps, sizes):
    prog = os.path.join(build, "bench", "transfer", "bench_transfer")
    if not os.path.exists(prog):
        log("bench_transfer not built: transfers left out")
        return None
    fd, path = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    try:
        subprocess.run([prog, "--sizes", ",".join(str(s) for s in sizes), "--reps", str(reps),
                        "--json", path], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=600)
        with open(path) as f:
            return json.load(f)
    finally:
        os.unlink(path)


def decoder(build, reps):
    prog = os.path.join(build, "bench", "decoder_gbench", "bench_decoder_gbench")
    if not os.path.exists(prog):
        log("bench_decoder_gbench not built (Google Benchmark missing): decoder left out")
        return None
    fd, path = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    try:
        subprocess.run([prog, "--benchmark_repetitions=%d" % reps, "--benchmark_min_time=0.2",
                        "--benchmark_enable_random_interleaving=true",
                        "--benchmark_out=" + path, "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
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
        rates[name] = {"mb_per_s": b["bytes_per_second"] / 1e6,
                       "frames_per_s": b.get("items_per_second")}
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


# ---- report ------------------------------------------------------------------

def fmt(x, digits=0):
    if x is None:
        return "-"
    return ("{:,.%df}" % digits).format(x)


def ratio(a, b):
    return a / b if a is not None and b else None


def write_plot_data(rt, sc, xfer, plotdir):
    servers = []
    for r in rt["rows"]:
        if r["server"] not in servers:
            servers.append(r["server"])
    with open(os.path.join(plotdir, "roundtrip.dat"), "w") as f:
        f.write("# clients window " + " ".join(servers) + "\n")
        for window in WINDOWS:
            for clients in CLIENTS:
                f.write("%d %d %s\n" % (clients, window, " ".join(
                    "%.1f" % rt_row(rt, s, clients, window)["rps"] for s in servers)))
            f.write("\n\n")
    with open(os.path.join(plotdir, "latency.dat"), "w") as f:
        for window in WINDOWS:
            for clients in CLIENTS:
                f.write("%d %d %s\n" % (clients, window, " ".join(
                    "%.2f" % rt_row(rt, s, clients, window)["p50_us"] for s in servers)))
            f.write("\n\n")
    with open(os.path.join(plotdir, "transfer.dat"), "w") as f:
        f.write("# MiB upload offer limit\n")
        for r in (xfer or {}).get("results", []):
            f.write("%g %.1f %.1f %.1f\n" % (r["size_bytes"] / 1048576.0, r["upload_mbps"], r["offer_mbps"],
                                            r["limit_mbps"]))
    with open(os.path.join(plotdir, "scale.dat"), "w") as f:
        f.write("# clients online_ms(default stack) online_ms(256 KiB) rss_kib_per_client(default)\n")
        for clients in SCALE:
            rows = {r["stack_kib"]: r for r in sc["rows"] if r["clients"] == clients}
            f.write("%d %.1f %.1f %.1f\n" % (clients, rows[0]["online_ms"], rows[256]["online_ms"],
                                           rows[0]["rss_kib_per_client"]))
    labels = {r["server"]: r["label"] for r in rt["rows"]}
    return [labels[s] for s in servers]


def plot(rt, sc, xfer, png):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        log("gnuplot missing: no plot")
        return False
    plotdir = tempfile.mkdtemp(prefix="zq-plot-")
    try:
        labels = write_plot_data(rt, sc, xfer, plotdir)
        subprocess.run([gnuplot, "-e", "datadir='%s'; out='%s'; labels='%s'; nservers=%d"
                        % (plotdir, png, " ".join(labels), len(labels)),
                        os.path.join(REPO, "bench", "benchmarks.gp")], check=True)
    finally:
        shutil.rmtree(plotdir, ignore_errors=True)
    return True


def markdown(meta, rt, sc, xfer, dec):
    L = []
    L.append("# Benchmarks")
    L.append("")
    L.append("One run of `scripts/bench.sh` on %s: %d cores (`nproc`), %s, commit %s. "
             "Every figure is the median of %d repetitions; every ratio compares programs measured in "
             "this same run, interleaved. Everything runs on loopback. The machine was shared with other "
             "work (load average %s at the start), so absolute figures drift from run to run; the ratios "
             "hold better." % (meta["date"], meta["cores"], meta["cpu"], meta["commit"], rt["reps"],
                               meta["loadavg"]))
    L.append("")
    L.append("![round trips, latency and transfer rates](benchmarks.png)")
    L.append("")
    L.append("## Control round trips")
    L.append("")
    L.append("Each client sends 100-byte JSON messages in frames and waits for the answer; *one at a time* "
             "keeps 1 message outstanding per client, *pipelined* keeps 16. The load generator "
             "(`bench_rt_load`) runs on epoll in a process of its own. Servers: **ours** is a host "
             "running the library that answers `OnMessage` with `ISendMessage` (clients come online by "
             "heartbeat first); **Qt echo** is a single-threaded QTcpServer/QTcpSocket server with the same "
             "codec (ProtocolParser and packMessage); **epoll echo** echoes each frame without Qt; "
             "**Mosquitto** is Debian's broker with an echoing libmosquitto client: client -> broker -> "
             "echo client -> broker -> client, QoS 0. %.1f s measured per point after 0.3 s warm-up."
             % rt["seconds_per_run"])
    L.append("")
    servers = []
    for r in rt["rows"]:
        if r["server"] not in servers:
            servers.append(r["server"])
    labels = {r["server"]: r["label"] for r in rt["rows"]}
    L.append("| mode | clients | " + " | ".join(labels[s] + " rt/s" for s in servers) + " |")
    L.append("|---|---:|" + "---:|" * len(servers))
    for window in WINDOWS:
        for clients in CLIENTS:
            L.append("| %s | %d | " % ("one at a time" if window == 1 else "pipelined (16)", clients)
                     + " | ".join(fmt(rt_row(rt, s, clients, window)["rps"]) for s in servers) + " |")
    L.append("")
    L.append("Latency, median / 99th percentile in microseconds:")
    L.append("")
    L.append("| mode | clients | " + " | ".join(labels[s] for s in servers) + " |")
    L.append("|---|---:|" + "---:|" * len(servers))
    for window in WINDOWS:
        for clients in CLIENTS:
            L.append("| %s | %d | " % ("one at a time" if window == 1 else "pipelined (16)", clients)
                     + " | ".join("%s / %s" % (fmt(rt_row(rt, s, clients, window)["p50_us"]),
                                               fmt(rt_row(rt, s, clients, window)["p99_us"]))
                                  for s in servers) + " |")
    L.append("")
    L.append("Ratios of round trips per second, ours with its default (TCP_NODELAY on) against the Qt echo "
             "server with TCP_NODELAY on; each is the median over the repetitions of the ratio of two "
             "measurements taken back to back:")
    L.append("")
    L.append("| mode | clients | ours / Qt echo | ours / epoll echo | ours / Mosquitto |")
    L.append("|---|---:|---:|---:|---:|")
    for window in WINDOWS:
        for clients in CLIENTS:
            m = paired(rt, "ours", "mqtt", clients, window)
            L.append("| %s | %d | %.2f | %.2f | %s |" % (
                "one at a time" if window == 1 else "pipelined (16)", clients,
                paired(rt, "ours", "qt", clients, window), paired(rt, "ours", "epoll", clients, window),
                "%.2f" % m if m else "-"))
    L.append("")
    L.append("Nagle's algorithm (TCP_NODELAY off) against TCP_NODELAY on, same server, paired as above: "
             "median latency (above 1: Nagle is slower) and round trips per second (below 1: Nagle is slower):")
    L.append("")
    L.append("| mode | clients | ours p50 Nagle/nodelay | ours rt/s Nagle/nodelay | Qt echo p50 Nagle/nodelay | Qt echo rt/s Nagle/nodelay |")
    L.append("|---|---:|---:|---:|---:|---:|")
    for window in WINDOWS:
        for clients in CLIENTS:
            L.append("| %s | %d | %.2f | %.2f | %.2f | %.2f |" % (
                "one at a time" if window == 1 else "pipelined (16)", clients,
                paired(rt, "ours_nagle", "ours", clients, window, "p50_runs"),
                paired(rt, "ours_nagle", "ours", clients, window),
                paired(rt, "qt_nagle", "qt", clients, window, "p50_runs"),
                paired(rt, "qt_nagle", "qt", clients, window)))
    L.append("")
    L.append("## Clients online at once")
    L.append("")
    L.append("`bench_scale`: the library in the main thread, a plain-socket thread of the same process "
             "connects N clients at once and sends one heartbeat on each. *Online* is the time from the "
             "first connect to the Nth `OnClientOnline`; memory and threads are the process's over its "
             "figures before the first connection (the clients' own memory is a descriptor each). "
             "Every session owns an idle thread; the stack column compares the system's default stack "
             "(8 MiB of address space) with 256 KiB.")
    L.append("")
    L.append("| clients | session stack | online (ms) | RSS per client (KiB) | address space per client (KiB) | threads | RSS total (MiB) |")
    L.append("|---:|---|---:|---:|---:|---:|---:|")
    for r in sc["rows"]:
        L.append("| %d | %s | %s | %.1f | %s | %d | %.1f |" % (
            r["clients"], "default" if r["stack_kib"] == 0 else "%d KiB" % r["stack_kib"],
            fmt(r["online_ms"], 1), r["rss_kib_per_client"], fmt(r["vm_kib_per_client"]),
            r["threads"], r["rss_mib"]))
    L.append("")
    if xfer:
        L.append("## Bulk data")
        L.append("")
        L.append("`bench_transfer`: uploads and offers through the library against one plain QTcpSocket "
                 "stream writing the same bytes as fast as it can (the loopback limit), MB/s (10^6 B/s), "
                 "median of %d." % xfer.get("reps", 0))
        L.append("")
        L.append("| size | upload MB/s | offer MB/s | limit MB/s | upload / limit | offer / limit |")
        L.append("|---:|---:|---:|---:|---:|---:|")
        for r in xfer["results"]:
            L.append("| %g MiB | %s | %s | %s | %.2f | %.2f |" % (
                r["size_bytes"] / 1048576.0, fmt(r["upload_mbps"]), fmt(r["offer_mbps"]), fmt(r["limit_mbps"]),
                r["upload_over_limit"], r["offer_over_limit"]))
        L.append("")
    if dec:
        L.append("## Decoder alone")
        L.append("")
        L.append("`bench_decoder_gbench` (Google Benchmark): frames through ProtocolParser against "
                 "`QJsonDocument::fromJson` of the same bodies alone, median of %d." % dec["reps"])
        L.append("")
        L.append("| benchmark | MB/s | frames/s | parse alone MB/s | decoder / parse |")
        L.append("|---|---:|---:|---:|---:|")
        for r in dec["rows"]:
            L.append("| %s | %s | %s | %s | %s |" % (r["benchmark"], fmt(r["mb_per_s"], 1),
                                                  fmt(r["frames_per_s"]), fmt(r["parse_mb_per_s"], 1),
                                                  "%.2f" % r["over_parse"] if r["over_parse"] else "-"))
        L.append("")
    return L


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--sizes", default="1,64,512")
    ap.add_argument("--notes", help="markdown file appended to docs/benchmarks.md")
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite docs/benchmarks.md and the plot from bench/results/*.json")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.makedirs(RESULTS, exist_ok=True)

    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cores": os.cpu_count(),
        "cpu": "unknown CPU",
        "loadavg": "%.1f" % os.getloadavg()[0],
        "commit": subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                                 text=True).stdout.strip() or "unknown",
    }
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.*)", f.read())
            if m:
                meta["cpu"] = m.group(1).strip()
    except OSError:
        pass

    if args.report_only:
        loaded = {}
        for name in ("roundtrip", "scale", "transfer", "decoder"):
            path = os.path.join(RESULTS, name + ".json")
            if os.path.exists(path):
                with open(path) as f:
                    loaded[name] = json.load(f)
        rt, sc = loaded["roundtrip"], loaded["scale"]
        xfer, dec = loaded.get("transfer"), loaded.get("decoder")
        meta = rt["machine"]
    else:
        started = time.time()
        rt = roundtrips(build, args.reps, args.seconds)
        sc = scale(build, args.reps)
        xfer = transfer(build, args.reps, [int(s) for s in args.sizes.split(",")])
        dec = decoder(build, max(args.reps, 5))
        meta["seconds"] = round(time.time() - started, 1)
        for name, data in (("roundtrip", rt), ("scale", sc), ("transfer", xfer), ("decoder", dec)):
            if data is not None:
                with open(os.path.join(RESULTS, name + ".json"), "w") as f:
                    json.dump(dict(data, machine=meta), f, indent=1)
                    f.write("\n")

    png = os.path.join(DOCS, "benchmarks.png")
    plot(rt, sc, xfer, png)
    lines = markdown(meta, rt, sc, xfer, dec)
    if args.notes and os.path.exists(args.notes):
        with open(args.notes) as f:
            lines.append(f.read().rstrip())
            lines.append("")
    lines.append("The whole run took %.0f s. Raw figures: `bench/results/*.json`." % meta["seconds"])
    with open(os.path.join(DOCS, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    log("wrote docs/benchmarks.md, docs/benchmarks.png and bench/results/ in %.0f s" % meta["seconds"])


if __name__ == "__main__":
    main()
