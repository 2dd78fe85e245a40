"""The command line of bench/run_bench.py and one whole run."""

import argparse
import datetime
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import time

from .common import ALL_PARTS, DOCS, REPO, deb_version, git, log
from .decoder import decoder
from .profile import profile
from .publish import publish_check, report_only, splice, write_report
from .reliability import benchload, soak
from .roundtrip import compare, roundtrips
from .scale import scale
from .transfer import transfer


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
    ap.add_argument("--dispatcher", choices=["epoll", "unix", "glib"], help="the event dispatcher of our "
                    "programs (bench_rt_host, bench_scale, zqnet-host: ZQNET_DISPATCHER); default: theirs, epoll "
                    "on Linux. glib is the one a Qt application embedding the library has")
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

    # Every program of ours started from here reads it; the echo servers and
    # Mosquitto do not.
    if args.dispatcher:
        os.environ["ZQNET_DISPATCHER"] = args.dispatcher
    else:
        os.environ.pop("ZQNET_DISPATCHER", None)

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
        "parts": parts, "argv": sys.argv[1:], "dispatcher": args.dispatcher or "epoll",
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
