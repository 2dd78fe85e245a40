"""The plots of the report (gnuplot)."""

import os
import shutil
import subprocess
import tempfile

from .common import REPO, WINDOWS, log
from .roundtrip import rt_row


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
