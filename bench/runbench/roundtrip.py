"""Round trips: every server under the same load, and the paired comparison of revisions."""

import os
import random
import subprocess

from .common import DISPATCHER_NAMES, PAYLOAD, WINDOWS, free_port, log, med, prog, spread
from .servers import Mosquitto, Server, load_argv, mosquitto_binary, run_json, start_server


def measure_cells(build, servers, starters, clients_list, reps, seconds, what):
    """servers: [key]; starters: key -> callable(port) -> process with stop().
    Every repetition starts every server afresh and measures each cell on all
    of them back to back, in a fresh random order."""
    runs = {}
    for rep in range(reps):
        started = {}
        try:
            for key in servers:
                port = free_port()
                proc = starters[key](port)
                started[key] = (proc, getattr(proc, "port", port))
            for window in WINDOWS:
                for clients in clients_list:
                    order = list(servers)
                    random.shuffle(order)
                    for key in order:
                        try:
                            r = run_json(load_argv(build, key, started[key][1], clients, window, seconds), 120)
                        except (RuntimeError, subprocess.SubprocessError) as e:
                            # e.g. no round trip completed inside the measured window: the cell
                            # keeps the repetitions that did, and the report lists the failure.
                            log("%s, %d clients, window %d: %s" % (key, clients, window, str(e).splitlines()[0]))
                            r = {"rps": None, "p50_us": None, "p99_us": None, "failed": str(e).strip()}
                        r["rep"] = rep
                        runs.setdefault((key, clients, window), []).append(r)
        finally:
            for proc, _ in started.values():
                proc.stop()
        log("%s: repetition %d of %d done" % (what, rep + 1, reps))
    return runs


def roundtrips(build, args):
    dispatcher = args.dispatcher or "epoll"
    servers = ["ours", "qt", "epoll"]
    labels = {"ours": "ours, %s" % DISPATCHER_NAMES.get(dispatcher, dispatcher), "ours_glib": "ours, GLib",
              "ours_nagle": "ours, Nagle", "qt": "Qt echo", "epoll": "epoll echo",
              "mqtt1": "Mosquitto, one hop", "mqtt2": "Mosquitto, two hops via an echo client"}
    # The goals hold for both dispatchers: zqnet-host's and the one an
    # embedding host application has, measured in the same repetitions.
    if dispatcher != "glib":
        servers.insert(1, "ours_glib")
    if args.nagle:
        servers.insert(1, "ours_nagle")
    users = max(args.clients)
    starters = {k: (lambda port, k=k: start_server(k, build, port, users)) for k in servers}
    if mosquitto_binary():
        servers.append("mqtt1")
        starters["mqtt1"] = lambda port: Mosquitto()
        if os.path.exists(prog(build, "mqttecho")):
            servers.append("mqtt2")
            starters["mqtt2"] = lambda port: Mosquitto(prog(build, "mqttecho"))
        else:
            log("bench_rt_mqttecho not built (libmosquitto missing): the two-hop row is left out")
    else:
        log("mosquitto missing: the Mosquitto rows are left out")
    runs = measure_cells(build, servers, starters, args.clients, args.reps, args.seconds, "round trips")
    rows = []
    for key in servers:
        for window in WINDOWS:
            for clients in args.clients:
                rs = runs[(key, clients, window)]
                rows.append({"server": key, "label": labels[key], "clients": clients, "window": window,
                             "rps": med([r["rps"] for r in rs]), "p50_us": med([r["p50_us"] for r in rs]),
                             "p99_us": med([r["p99_us"] for r in rs]),
                             "failed_runs": sum(1 for r in rs if r.get("failed")),
                             "rps_runs": [r["rps"] for r in rs], "p50_runs": [r["p50_us"] for r in rs]})
    return {"seconds_per_run": args.seconds, "reps": args.reps, "payload_bytes": PAYLOAD,
            "clients": args.clients, "servers": servers, "rows": rows}


def rt_row(data, server, clients, window):
    for r in data["rows"]:
        if r["server"] == server and r["clients"] == clients and r["window"] == window:
            return r
    return None


def paired_values(data, a, b, clients, window, field="rps_runs"):
    """a / b of each repetition in which both were measured."""
    ra, rb = rt_row(data, a, clients, window), rt_row(data, b, clients, window)
    if not ra or not rb:
        return []
    return [x / y for x, y in zip(ra[field], rb[field]) if x is not None and y]


def paired(data, a, b, clients, window, field="rps_runs"):
    return spread(paired_values(data, a, b, clients, window, field))


# ---- revisions compared ------------------------------------------------------

def compare(build, revs, args):
    """revs: [(label, commit, build_dir, environment)]. Each revision's
    bench_rt_host, driven by this build's load generator, on the same cells."""
    servers = []
    starters = {}
    users = max(args.clients)
    for label, commit, rbuild, env in revs:
        key = "rev:" + label
        servers.append(key)
        host = prog(rbuild, "host")
        full_env = dict(os.environ, **env) if env else None
        starters[key] = (lambda port, host=host, full_env=full_env: Server(
            [host, "--port", str(port), "--users", str(users), "--lowdelay", "1"], env=full_env))
    runs = measure_cells(build, servers, starters, args.clients, args.reps, args.seconds, "revisions")
    rows = []
    for (label, commit, _, _), key in zip(revs, servers):
        for window in WINDOWS:
            for clients in args.clients:
                rs = runs[(key, clients, window)]
                rows.append({"server": key, "label": label, "commit": commit, "clients": clients,
                             "window": window, "rps": med([r["rps"] for r in rs]),
                             "failed_runs": sum(1 for r in rs if r.get("failed")),
                             "p50_us": med([r["p50_us"] for r in rs]), "rps_runs": [r["rps"] for r in rs],
                             "p50_runs": [r["p50_us"] for r in rs]})
    return {"revisions": [{"label": l, "commit": c, "env": e} for l, c, _, e in revs], "servers": servers,
            "clients": args.clients, "reps": args.reps, "seconds_per_run": args.seconds, "rows": rows}
