"""Bulk data through the server beside the loopback limit (iperf3)."""

import json
import os
import random
import shutil
import subprocess
import tempfile
import time

from .common import free_port, log, med, prog, spread
from .servers import wait_listening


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
            row["offer_over_iperf_nodelay_8k_runs"] = [r["offer_mbps"] / i for r, i in
                                                       zip(per, iperf["iperf_nodelay_8k"])]
            row["upload_over_iperf_default_runs"] = [r["upload_mbps"] / i for r, i in
                                                     zip(per, iperf["iperf_default"])]
            row["offer_over_iperf_nodelay_8k"] = spread(row["offer_over_iperf_nodelay_8k_runs"])
            row["upload_over_iperf_default"] = spread(row["upload_over_iperf_default_runs"])
        rows.append(row)
    return {"reps": args.reps, "iperf_seconds": args.iperf_seconds, "rows": rows,
            "iperf": {k: {"runs": v, "median": med(v)} for k, v in iperf.items()} if have_iperf else None}
