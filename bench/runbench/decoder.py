"""The decoder's micro-benchmark (Google Benchmark)."""

import json
import os
import subprocess
import tempfile

from .common import log, prog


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
