"""Writing the report, re-rendering it from results/*.json, publishing it into docs/."""

import json
import os

from .common import ALL_PARTS, MARKERS, PROGRAMS, git, log
from .plots import write_plots
from .render import markdown
from .render_reliability import md_load, md_soak


def splice(path, key, lines):
    begin, end = MARKERS[key]
    with open(path) as f:
        text = f.read()
    a, b = text.find(begin), text.find(end)
    if a < 0 or b < a:
        raise RuntimeError("%s has no %s ... %s section" % (path, begin, end))
    text = text[:a + len(begin)] + "\n" + "\n".join(lines).rstrip() + "\n" + text[b:]
    with open(path, "w") as f:
        f.write(text)


def programs_for(parts):
    need = set()
    if "roundtrip" in parts:
        need |= {"load", "host", "qtecho", "epollecho", "mqttecho"}
    if "compare" in parts:
        need |= {"load"}
    if "scale" in parts:
        need.add("scale")
    if "transfer" in parts:
        need.add("transfer")
    if "decoder" in parts:
        need.add("decoder")
    if "load" in parts:
        need.add("benchload")
    if "soak" in parts:
        need.add("soak")
    if "profile" in parts:
        need |= {"load", "host"}
    return need


def publish_check(build, parts):
    """Refuses a report that could not be traced to one commit."""
    problems = []
    dirty = git("status", "--porcelain", "--untracked-files=normal")
    if dirty is None:
        problems.append("not a git checkout")
    elif dirty:
        problems.append("the tree has uncommitted changes:\n" + dirty)
    for key in sorted(programs_for(parts)):
        binary, source = PROGRAMS[key]
        if not os.path.exists(os.path.join(build, binary)):
            continue
        if git("ls-files", "--error-unmatch", source) is None or git("cat-file", "-e", "HEAD:" + source) is None:
            problems.append("%s is run but %s is not in commit HEAD" % (binary, source))
    return problems


def write_report(out_dir, meta, results):
    made = write_plots(out_dir, results.get("roundtrip"), results.get("scale"), results.get("transfer"))
    with open(os.path.join(out_dir, "benchmarks.md"), "w") as f:
        f.write("\n".join(markdown(meta, results)) + "\n")
    fragments = {}
    if results.get("load"):
        fragments["load"] = md_load(meta, results["load"])
    if results.get("soak"):
        fragments["soak"] = md_soak(meta, results["soak"])
    for key, lines in fragments.items():
        with open(os.path.join(out_dir, "reliability-%s.md" % key), "w") as f:
            f.write("\n".join(lines) + "\n")
    return ["benchmarks.md"] + made, fragments


def report_only(out_dir):
    results = {}
    meta = None
    for p in ALL_PARTS:
        path = os.path.join(out_dir, "results", p + ".json")
        if os.path.exists(path):
            with open(path) as f:
                results[p] = json.load(f)
            meta = results[p].pop("machine")
    if meta is None:
        log("no results in %s/results" % out_dir)
        return 1
    meta.setdefault("seconds", sum(r.get("seconds_taken", 0) for r in results.values()))
    written, fragments = write_report(out_dir, meta, results)
    log("rewrote %s in %s" % (", ".join(written + ["reliability-%s.md" % k for k in fragments]), out_dir))
    return 0
