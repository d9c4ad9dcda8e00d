"""The fleet's report: a row for each recorder, the failures summed up by
their likeness, the bytes, times and round trips, the server's and the
host's peaks, and the result."""
from fleet_logs import parse_console

STALL_LIMIT = 30  # the web download's: below 1 byte/s for 30 s


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = min(len(s) - 1, max(0, int(round(p / 100 * len(s) + 0.5)) - 1))
    return s[k]



def report(fleet, a, size, sent, sent_end, http, go_at, peak, outage, outage_done, wall,
           t_setup):
    n = a.n
    ports = fleet.net.ports
    rows, times, failures, bad_parts, transfers = [], [], [], [], []
    wire_ratios, http_ratios = [], []
    resumes_tool = resumes_server = 0
    for r in fleet.recorders:
        s = parse_console(r["log"])
        ok = s["rc"] == 0
        parts_ok = bool(s["parts"]) and all(v == "ok" for v in s["parts"].values())
        if ok:
            times.append(s["end"] - go_at)
            transfers.append(sent_end.get(ports[r["i"]], float("nan")))
        else:
            failures.append((r, s))
        if not parts_ok:
            bad_parts.append(r["i"])
        h = http.get(r["addr"], {"bytes": 0, "requests": 0, "ranges": 0, "statuses": []})
        wire = sent.get(ports[r["i"]], 0) / size
        wire_ratios.append(wire)
        if a.transport != "tftp":
            http_ratios.append(h["bytes"] / size)
        resumes_tool += s["resumes"]
        resumes_server += h["ranges"]
        reboot = s["reboot"]
        rows.append("  %3d %-12s %-6s %-4s %s %-7s %-8s %5s/%-5s %6.3f %6s %7s %7s" % (
            r["i"], r["addr"], "ok" if ok else "FAILED", "" if s["rc"] is None else s["rc"],
            " ".join("%s=%s" % kv for kv in sorted(s["parts"].items())) or "parts=unchecked",
            "-" if s["records"] is None else s["records"], "none" if not reboot or reboot == (0, 0) else
            ("1" if reboot == (3, 1) else "%d/%d" % reboot),
            s["resumes"] if a.transport != "tftp" else "r%d" % s["restarts"],
            h["ranges"] if a.transport != "tftp" else "-", wire,
            "%.3f" % (h["bytes"] / size) if a.transport != "tftp" else "-",
            "%.1f" % (s["end"] - go_at) if s["end"] else "-",
            "%.1f" % sent_end[ports[r["i"]]] if ports[r["i"]] in sent_end else "-"))
    print()
    print("== fleet report: %d recorders, %s, loss %g %%, delay %s, outage %s" %
          (n, a.transport, a.loss, a.delay or "none", a.outage or "none"))
    print("package: %d bytes; setup %.1f s; wall time %.1f s" % (size, t_setup, wall))
    print("completed %d / %d, failed %d" % (n - len(failures), n, len(failures)))
    # One summary for the recorders that failed alike (the same code and the
    # same last messages), not the same lines N times. The tool's processes
    # print side by side, so the same lines may come in another order: the
    # lines are compared as a set and the first recorder's order is shown.
    alike = {}
    for r, s in failures:
        code = "none (no end)" if s["rc"] is None else s["rc"]
        tail = tuple(s["tail"][-8:])
        alike.setdefault((code, tuple(sorted(tail))), (tail, []))[1].append(r)
    for (code, _), (tail, recs) in alike.items():
        names = ", ".join("%d (%s)" % (r["i"], r["addr"]) for r in recs[:5]) + \
            (" and %d more" % (len(recs) - 5) if len(recs) > 5 else "")
        print("  %s %s failed, code %s; last messages:" %
              ("recorder" if len(recs) == 1 else "%d recorders:" % len(recs), names, code))
        for l in tail:
            print("      " + l)
    print("per recorder: n addr result code partitions records reboots "
          "resumes(tool/server; TFTP: rN restarts) sent(wire/http)/package "
          "seconds(update/transfer)")
    for row in rows:
        print(row)
    if a.transport == "tftp":
        restarts = [parse_console(r["log"])["restarts"] for r in fleet.recorders]
        print("TFTP has no resume: %d failed client runs begun again from the start, on %d "
              "recorders" % (sum(restarts), sum(1 for x in restarts if x)))
    else:
        print("resumes: %d in the tools' logs, %d range requests in the server's log" %
              (resumes_tool, resumes_server))
    if wire_ratios:
        print("server bytes / package, on the wire: mean %.3f max %.3f" %
              (sum(wire_ratios) / n, max(wire_ratios)))
    if http_ratios:
        print("server bytes / package, nginx's account: mean %.3f max %.3f" %
              (sum(http_ratios) / n, max(http_ratios)))
    if times:
        print("time to complete: p50 %.1f s, p95 %.1f s, max %.1f s" %
              (pct(times, 50), pct(times, 95), max(times)))
        print("transfer (start to the server's last send): p50 %.1f s, p95 %.1f s, max %.1f s" %
              (pct(transfers, 50), pct(transfers, 95), max(transfers)))
    rtts = [parse_console(r["log"])["rtt"] for r in fleet.recorders]
    rtts = [x for x in rtts if x is not None]
    if rtts:
        print("round trip to the server after each update (ping): p50 %.1f ms, max %.1f ms" %
              (pct(rtts, 50), max(rtts)))
    print("server peak: CPU %.0f %% of one core, memory %.1f MiB" %
          (peak[0] * 100, peak[1] / 1048576))
    print("host memory in use at the peak, over the start: %.0f MiB (%.1f MiB a recorder; the "
          "machine's other work counts too)" % (peak[2] / 1048576, peak[2] / 1048576 / n))
    status = 0
    if failures or bad_parts:
        status = 1
    if bad_parts:
        print("partitions differ or unchecked on recorders %s" % bad_parts)
    if outage:
        r1 = parse_console(fleet.recorders[0]["log"])
        h1 = http.get(fleet.recorders[0]["addr"], {"ranges": 0})
        resumed = r1["resumes"] > 0 and (a.transport == "tftp" or h1["ranges"] > 0)
        print("outage: %s; recorder 1 %s" % (
            "struck" if outage_done else "never struck (the transfer ended first)",
            "resumed (tool and server agree)" if resumed else "did NOT resume"))
        if outage[0] > STALL_LIMIT and not resumed:
            status = 1
    print("result: %s" % ("PASS" if status == 0 else "FAIL"))
    return status

