#!/usr/bin/env python3
"""TLS against plain TCP on loopback, as paired ratios.

    bench/tls_bench.py BUILD_DIR [--reps 5] [--sizes 256] [--json FILE]

Makes a throw-away self-signed certificate with openssl, then:
- round trips: bench_rt_host twice (plain and with "tls"), driven by
  bench_rt_load (--tls for the TLS one); every cell (clients x window) is
  measured on both back to back, the order alternating between repetitions;
- transfers: bench_transfer --tls-cert/--tls-key, which pairs an upload and
  an offer of each size over both in the same way.
Prints each cell's median figures and the median of the per-repetition
ratios TLS / plain.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile


def make_certificate(directory):
    cert = os.path.join(directory, "server.pem")
    key = os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Host:
    def __init__(self, program, port, users, tls):
        args = [program, "--port", str(port), "--users", str(users)]
        if tls:
            args += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("READY"):
            self.process.wait(10)
            raise RuntimeError("bench_rt_host did not start: %r" % line)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def round_trips(load, port, clients, window, tls, seconds):
    args = [load, "--proto", "frame", "--port", str(port), "--clients", str(clients), "--window", str(window),
            "--seconds", str(seconds), "--warmup", "0.3", "--heartbeat"]
    if tls:
        args.append("--tls")
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--sizes", default="256")
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--json")
    args = parser.parse_args()
    rt = os.path.join(args.build, "bench", "roundtrip")
    host_program = os.path.join(rt, "bench_rt_host")
    load = os.path.join(rt, "bench_rt_load")
    transfer = os.path.join(args.build, "bench", "transfer", "bench_transfer")

    results = {"round_trips": [], "transfers": None}
    with tempfile.TemporaryDirectory() as directory:
        tls = make_certificate(directory)
        cells = [(1, 1), (10, 1), (1, 16), (10, 16)]
        measured = {cell: {"plain": [], "tls": [], "ratio": []} for cell in cells}
        for rep in range(args.reps):
            hosts = {}
            ports = {}
            try:
                for mode in ("plain", "tls"):
                    for attempt in range(20):   # a port someone else holds: try another
                        port = 20000 + random.randrange(20000)
                        try:
                            hosts[mode] = Host(host_program, port, 16, tls if mode == "tls" else None)
                            ports[mode] = port
                            break
                        except RuntimeError:
                            continue
                    else:
                        raise RuntimeError("bench_rt_host did not start")
                for cell in cells:
                    order = ["plain", "tls"] if rep % 2 == 0 else ["tls", "plain"]
                    got = {}
                    for mode in order:
                        got[mode] = round_trips(load, ports[mode], cell[0], cell[1], mode == "tls", args.seconds)["rps"]
                    measured[cell]["plain"].append(got["plain"])
                    measured[cell]["tls"].append(got["tls"])
                    measured[cell]["ratio"].append(got["tls"] / got["plain"])
            finally:
                for host in hosts.values():
                    host.stop()
        print("%-10s %7s %6s %12s %12s %10s" % ("mode", "clients", "window", "plain rt/s", "tls rt/s", "tls/plain"))
        for cell in cells:
            m = measured[cell]
            row = {"clients": cell[0], "window": cell[1], "plain_rps": statistics.median(m["plain"]),
                   "tls_rps": statistics.median(m["tls"]), "tls_over_plain": statistics.median(m["ratio"]),
                   "ratio_runs": m["ratio"]}
            results["round_trips"].append(row)
            print("%-10s %7d %6d %12.0f %12.0f %10.3f" % ("pipelined" if cell[1] > 1 else "one",
                                                          cell[0], cell[1], row["plain_rps"], row["tls_rps"],
                                                          row["tls_over_plain"]))
        sys.stdout.flush()
        out = os.path.join(directory, "transfer.json")
        subprocess.run([transfer, "--sizes", args.sizes, "--reps", str(args.reps), "--tls-cert", tls[0],
                        "--tls-key", tls[1], "--json", out], check=True, stderr=subprocess.DEVNULL)
        with open(out) as f:
            results["transfers"] = json.load(f)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
