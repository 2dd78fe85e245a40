"""The message load and the soak, whose sections docs/reliability.md shows."""

import json
import os
import subprocess
import tempfile

from .common import log, prog, spread
from .servers import run_json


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
