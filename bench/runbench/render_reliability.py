"""The generated sections of docs/reliability.md."""


from .common import med
from .render import fmt


def md_load(meta, ld):
    L = ["Generated from one run of commit `%s`, %s, on %s (%d cores), Release build; %d repetitions of the "
         "message load." % (meta["commit"], meta["date"], meta["cpu"], meta["cores"], ld["reps"]), ""]
    m = ld["messages"]
    last = m[-1]
    L.append("Messages: %d clients, each online by heartbeat, each sending %d messages that the host echoes back "
             "with `ISendMessage` from `OnMessage`." % (last["clients"], last["messages_per_client"]))
    L.append("")
    L.append("| Figure | Value |")
    L.append("|---|---|")
    L.append("| runs passed (every check) | %d of %d |" % (sum(1 for r in m if r["passed"]), len(m)))
    L.append("| messages received by the host, in order per client (last run) | %d of %d, %d out of order |" % (
        last["messages_received"], last["clients"] * last["messages_per_client"], last["messages_out_of_order"]))
    L.append("| echoes checked in order by the clients (last run) | %d of %d |" % (
        last["echoes_checked_by_clients"], last["clients"] * last["messages_per_client"]))
    L.append("| clients online exactly once / offline exactly once (last run) | %d / %d |" % (
        last["online_exactly_once"], last["offline_exactly_once"]))
    s = ld["messages_per_s"]
    L.append("| echoed messages per second (first heartbeat to last message), median (min–max) | %s (%s–%s) |" % (
        fmt(s["median"]), fmt(s["min"]), fmt(s["max"])))
    L.append("| wall time, median | %.2f s |" % (med([r["elapsed_ms"] for r in m]) / 1000.0))
    L.append("| peak resident set of the server process (VmHWM), median | %s KiB |" % fmt(
        med([r["peak_rss_kib"] for r in m])))
    L.append("| peak thread count (one idle thread per control session, by design) | %d |" % max(
        r["peak_threads"] for r in m))
    L.append("| descriptors before / after (last run) | %d / %d |" % (last["descriptors_before"],
                                                                      last["descriptors_after"]))
    L.append("")
    t = ld.get("transfers")
    if t:
        L.append("Transfers: %d uploads and %d offers of %s bytes each, all at once." % (
            t["clients"], t["clients"], fmt(t["bytes_per_transfer"])))
        L.append("")
        L.append("| Figure | Value |")
        L.append("|---|---|")
        L.append("| passed (every check) | %s |" % ("yes" if t["passed"] else "**no**"))
        L.append("| uploads byte-exact (SHA-256 checked by the host) | %d of %d, %d corrupt |" % (
            t["uploads_ok"], t["clients"], t["uploads_corrupt"]))
        L.append("| offers ended (`OnDataSendEnd`) | %d of %d |" % (t["offers_ended"], t["clients"]))
        L.append("| data session registry afterwards | %s |" % ("empty" if t["registries_drained"] else "**not empty**"))
        L.append("| descriptors before / after | %d / %d |" % (t["descriptors_before"], t["descriptors_after"]))
        L.append("| wall time, aggregate rate | %.1f s, %.0f MiB/s |" % (t["elapsed_ms"] / 1000.0,
                                                                       t["transfer_mib_per_s"]))
        L.append("| peak resident set / threads | %s KiB / %d |" % (fmt(t["peak_rss_kib"]), t["peak_threads"]))
        L.append("")
    return L


def md_soak(meta, sk):
    w = sk["worker"]
    h = sk["host"]
    L = ["Generated from one run of commit `%s`, %s, on %s (%d cores), Release build: %d s, concurrency %d, "
         "seed %d." % (meta["commit"], meta["date"], meta["cpu"], meta["cores"], sk["seconds"], sk["concurrency"],
                       sk["seed"]), ""]
    L.append("| Figure | Value |")
    L.append("|---|---|")
    L.append("| passed (every check) | %s |" % ("yes" if sk["passed"] and sk["exit_status"] == 0 else "**no**"))
    L.append("| client sessions (online = offline) | %d = %d |" % (h["online"], h["offline"]))
    L.append("| garbage-only connections | %d |" % w["junk_connections"])
    L.append("| ended by close / abort / mid-frame / mid-upload | %d / %d / %d / %d |" % (
        w["ended_by_close"], w["ended_by_abort"], w["ended_mid_frame"], w["ended_mid_upload"]))
    L.append("| echoes checked | %d |" % w["echoes_checked"])
    L.append("| uploads checked, corrupt | %d, %d |" % (w["uploads_checked"], h["uploads_corrupt"]))
    L.append("| offers checked | %d |" % w["offers_checked"])
    L.append("| bytes moved (uploads + offers) | %.2f GB |" % ((h["upload_bytes"] + h["offer_bytes"]) / 1e9))
    L.append("| resident set: first sample, first-third median, last-third median | %s, %s, %s KiB (slope %.0f "
             "KiB/min) |" % (fmt(sk["first_sample"]["rss_kib"]), fmt(sk["rss_first_third_median_kib"]),
                             fmt(sk["rss_last_third_median_kib"]), sk["rss_slope_kib_per_min"]))
    L.append("| descriptors: start, peak, after the clients left | %d, %d, %d |" % (
        sk["fds_baseline"], sk["fds_peak"], sk["fds_final"]))
    L.append("| resident set flat (last-third median at most %s KiB above the first third's) | %s |" % (
        fmt(sk["rss_allowance_kib"]), "yes" if sk["rss_flat"] else "**no**"))
    L.append("| descriptors back to the start, registries drained | %s, %s |" % (
        "yes" if sk["fds_back_to_baseline"] else "**no**", "yes" if sk["registries_drained"] else "**no**"))
    L.append("| failures | %d |" % w["failures"])
    L.append("")
    return L
