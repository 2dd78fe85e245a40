"""Per-client costs at growing numbers of clients."""

import resource

from .common import log, med, prog
from .servers import run_json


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
