#!/usr/bin/env python3
"""Instruction counts per round trip of bench_rt_host, under callgrind.

Counts of executed instructions hardly move with the load on the machine,
so they compare two builds where timings on a shared machine cannot.

    bench/roundtrip/rt_callgrind.py BUILD_DIR [--clients C] [--window W]
                                    [--seconds S] [--top N] [--keep FILE]

Runs bench_rt_host under valgrind --tool=callgrind, drives it with
bench_rt_load --heartbeat for S seconds, dumps the profile, and prints one
JSON line: the messages the host answered (the calls of its OnMessage),
the instructions of the whole process, of the session's read handler
(everything from the bytes read to the replies written), of the frame
encoder and of the decoder per message, and the N functions with the
largest inclusive share.
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse(path):
    names = {}
    calls = {}
    inclusive = {}
    total = 0
    fn_re = re.compile(r"^c?fn=\((\d+)\)(?: (.*))?$")
    pending = None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = fn_re.match(line)
            if m:
                if m.group(2):
                    names[m.group(1)] = m.group(2)
                if line.startswith("cfn="):
                    pending = m.group(1)
                continue
            if line.startswith("calls=") and pending:
                n = int(line.split("=", 1)[1].split()[0])
                calls[pending] = calls.get(pending, 0) + n
                # The next line is the call's cost line: its inclusive cost.
                cost_line = next(f).split()
                if len(cost_line) >= 2:
                    inclusive[pending] = inclusive.get(pending, 0) + int(cost_line[1])
                pending = None
                continue
            if line.startswith("summary:") or line.startswith("totals:"):
                total = max(total, int(line.split()[1]))
    by_name = {}
    for fid, n in calls.items():
        name = names.get(fid, fid)
        entry = by_name.setdefault(name, [0, 0])
        entry[0] += n
        entry[1] += inclusive.get(fid, 0)
    return total, by_name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--window", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--top", type=int, default=0)
    ap.add_argument("--keep")
    args = ap.parse_args()
    rt = os.path.join(args.build, "bench", "roundtrip")
    port = free_port()
    out = args.keep or tempfile.mktemp(prefix="rt-callgrind-")
    host = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                             os.path.join(rt, "bench_rt_host"), "--port", str(port), "--users",
                             str(max(100, args.clients))],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = host.stdout.readline()
        if not line.startswith("READY"):
            sys.exit("bench_rt_host did not start")
        load = subprocess.run([os.path.join(rt, "bench_rt_load"), "--proto", "frame", "--port", str(port),
                               "--clients", str(args.clients), "--window", str(args.window),
                               "--seconds", str(args.seconds), "--warmup", "1", "--heartbeat"],
                              capture_output=True, text=True)
        subprocess.run(["callgrind_control", "--dump", str(host.pid)], capture_output=True)
        time.sleep(1)
    finally:
        host.terminate()
        host.wait()
    files = [p for p in (out, out + ".1") if os.path.exists(p)]
    dumped = out + ".1" if os.path.exists(out + ".1") else out
    total, by_name = parse(dumped)
    messages = sum(n for name, (n, _) in by_name.items() if "EchoHost::OnMessage" in name)
    read = sum(c for name, (_, c) in by_name.items() if name.startswith("zqClientSession::readyRead()"))
    # The encoder, whichever form the session calls, and the decoder.
    frame = sum(c for name, (_, c) in by_name.items()
                if name.startswith("packMessage(") or name.startswith("appendFrame("))
    decode = sum(c for name, (_, c) in by_name.items() if name.startswith("ProtocolParser::appendData("))
    result = {"clients": args.clients, "window": args.window, "messages": messages,
              "ir_total": total, "ir_per_message": round(total / messages) if messages else None,
              "ir_read_handler_per_message": round(read / messages) if messages else None,
              "ir_encode_per_message": round(frame / messages) if messages else None,
              "ir_decode_per_message": round(decode / messages) if messages else None,
              "load": json.loads(load.stdout) if load.stdout.strip() else load.stderr.strip()}
    if args.top:
        top = sorted(by_name.items(), key=lambda kv: -kv[1][1])[:args.top]
        result["top"] = [[name, round(c / messages) if messages else c, round(100.0 * c / total, 1)]
                         for name, (_, c) in top]
    print(json.dumps(result))
    if not args.keep:
        for p in files:
            os.remove(p)


if __name__ == "__main__":
    main()
