"""Constants, the programs a run starts and small helpers shared by every part."""

import os
import socket
import statistics
import subprocess
import sys


REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(REPO, "docs")

WINDOWS = [1, 16]            # one at a time, pipelined
GOAL_MQTT = {1: 1.0, 16: 2.0}  # ours / Mosquitto one hop
GOAL_EPOLL_PIPELINED = 0.5    # ours / epoll echo, pipelined
GOAL_SHARE = 0.8               # a goal cell is met when this share of its repetitions meets it (4 of 5)
GOAL_TRANSFER = 0.85           # uploads / iperf3 default, offers / iperf3 -N -l 8192
DISPATCHER_NAMES = {"epoll": "epoll", "glib": "GLib", "unix": "Qt's UNIX"}
FLAT_WITHIN = 1.5            # a per-client cost counts as flat when max/min over the counts stays within this
PAYLOAD = 100

# The programs a run may start, by key: the build-relative path and the
# committed source it is built from (checked before publishing).
PROGRAMS = {
    "load": ("bench/roundtrip/bench_rt_load", "bench/roundtrip/rtload.cpp"),
    "host": ("bench/roundtrip/bench_rt_host", "bench/roundtrip/rthost.cpp"),
    "qtecho": ("bench/roundtrip/bench_rt_qtecho", "bench/roundtrip/qtecho.cpp"),
    "epollecho": ("bench/roundtrip/bench_rt_epollecho", "bench/roundtrip/epollecho.cpp"),
    "mqttecho": ("bench/roundtrip/bench_rt_mqttecho", "bench/roundtrip/mqttecho.cpp"),
    "scale": ("bench/scale/bench_scale", "bench/scale/scale.cpp"),
    "transfer": ("bench/transfer/bench_transfer", "bench/transfer/bench_transfer.cpp"),
    "decoder": ("bench/decoder_gbench/bench_decoder_gbench", "bench/decoder_gbench/bench_decoder_gbench.cpp"),
    "benchload": ("bench/load/bench_load", "bench/load/bench_load.cpp"),
    "soak": ("bench/soak/bench_soak", "bench/soak/bench_soak.cpp"),
}
ALL_PARTS = ["roundtrip", "compare", "scale", "transfer", "decoder", "load", "soak", "profile"]
MARKERS = {
    "load": ("<!-- generated: load begin -->", "<!-- generated: load end -->"),
    "soak": ("<!-- generated: soak begin -->", "<!-- generated: soak end -->"),
}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def prog(build, key):
    return os.path.join(build, PROGRAMS[key][0])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def git(*args):
    out = subprocess.run(["git", "-C", REPO] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def tool_version(argv):
    try:
        out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=10)
        return out.stdout.strip().splitlines()[0] if out.stdout.strip() else None
    except (OSError, subprocess.TimeoutExpired):
        return None


def deb_version(pkg):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    return out.stdout.strip() if out.returncode == 0 else None
