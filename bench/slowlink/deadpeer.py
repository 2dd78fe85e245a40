#!/usr/bin/env python3
"""What a host sees of a client whose machine vanishes, with the library's
default keep-alive: the figures of docs/reliability.md's Faults section.

    bench/slowlink/deadpeer.py BUILD_DIR [--host PATH --client PATH] [--wait S] [--json FILE]

Three runs, each on a fresh lab (bench/slowlink/slowlink.py's, without delay):
  stays-dropped: alice online, her packets dropped, her client killed and her
      machine removed; the drop stays. Seconds until the host says offline.
  returns: the same, but her machine comes back at once (same address, no
      drop) and a new client with --reconnect claims "alice". Seconds until
      the host says offline, and until the returning alice is online.
  sends: as stays-dropped, then the host sends --messages (600) of 1 MB to alice.
      The host's peak resident growth and the seconds until offline.
Each waits at most --wait seconds (default 150) for what it measures.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import slowlink as s  # noqa: E402


def kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def vanish(lab, client):
    lab.drop_client()
    client.close()
    lab.remove_client()


def seen(lines, pred, timeout):
    try:
        lines.wait(pred, timeout)
        return True
    except RuntimeError:
        return False


def run(args, kind):
    env = dict(os.environ)
    result = {"run": kind}
    with s.Lab(None, 0) as lab:
        host, client = s.start_pair(lab, args, env)
        back = None
        try:
            pid = host.p.pid
            before = kb(pid, "VmRSS:")
            vanish(lab, client)
            t = time.monotonic()
            if kind == "returns":
                # The old machine's port may outlive its namespace a moment.
                s.sh("ip", "-n", lab.lab, "link", "del", "v2", check=False)
                s.sh("ip", "netns", "add", lab.cli)
                s.sh("ip", "-n", lab.cli, "link", "set", "lo", "up")
                s.sh("ip", "-n", lab.lab, "link", "add", "v2", "type", "veth", "peer", "name", "eth0",
                     "netns", lab.cli)
                s.sh("ip", "-n", lab.lab, "link", "set", "v2", "master", "br0", "up")
                s.sh("ip", "-n", lab.cli, "addr", "add", s.CLIENT + "/24", "dev", "eth0")
                s.sh("ip", "-n", lab.cli, "link", "set", "eth0", "up")
                s.sh("ip", "netns", "exec", lab.lab, "nft", "flush chain bridge zqbench forward")
                back = s.Lines(["ip", "netns", "exec", lab.cli, args.client, "--quiet", "--host", s.SERVER,
                                "--port", str(s.PORT), "--name", "alice", "--reconnect"], env)
            if kind == "sends":
                line = (json.dumps({"cmd": "send", "client": "alice", "body": {"text": "x" * 1000000}})
                        + "\n").encode()
                for _ in range(args.messages):
                    host.p.stdin.write(line)
                    host.p.stdin.flush()
                result["sent_s"] = time.monotonic() - t
            offline = seen(host, s.event("offline", "alice"), max(0.0, args.wait - (time.monotonic() - t)))
            result["offline_s"] = time.monotonic() - t if offline else None
            if kind == "returns":
                online = offline and seen(host, s.event("online", "alice"),
                                          max(0.0, args.wait - (time.monotonic() - t)))
                result["returned_online_s"] = time.monotonic() - t if online else None
            if kind == "sends":
                result["rss_growth_mib"] = (kb(pid, "VmHWM:") - before) / 1024.0
            result["waited_s"] = args.wait
        finally:
            if back:
                back.close()
            client.close()
            host.close()
    print(json.dumps(result), flush=True)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--host")
    ap.add_argument("--client")
    ap.add_argument("--wait", type=float, default=150)
    ap.add_argument("--json")
    ap.add_argument("--only")
    ap.add_argument("--messages", type=int, default=600, help="of 1 MB, for the sends run")
    args = ap.parse_args()
    args.host = args.host or os.path.join(args.build, "tools/host/zqnet-host")
    args.client = args.client or os.path.join(args.build, "tools/client/zqnet-client")
    kinds = [args.only] if args.only else ["stays-dropped", "returns", "sends"]
    results = [run(args, k) for k in kinds]
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
