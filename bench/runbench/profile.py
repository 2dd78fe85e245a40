"""perf's flat profile of our server."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from .common import free_port, log
from .servers import load_argv, run_json, start_server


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
