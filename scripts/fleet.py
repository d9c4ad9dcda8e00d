#!/usr/bin/env python3
"""A fleet of sandboxed recorders updating at once from one server.

The network: one namespace of the run's own (the hub, held by a process
that dies with this script) with the bridge br0; the server host and every
recorder are devsim sandboxes joined to it (devsim run --net). Faults of
the links: loss and outages with nftables on the hub's bridge, delay and
jitter with vde_switch and wirefilter between a recorder's own bridge and
br0. Everything is removed at the end, also when the run is interrupted or
killed (a reaper process of the run cleans up after it). See docs/fleet.md.

Its modules beside it: fleet_network (the hub and the links), fleet_package
(the package and the board), fleet_recorders (the sandboxes and the
clean-up), fleet_logs (reading the consoles and the server's log) and
fleet_report.
"""
import argparse
import os
import re
import shutil
import signal
import sys
import time

# The modules beside this one are not compiled into the source tree.
sys.dont_write_bytecode = True

from fleet_command import die
from fleet_logs import parse_console, parse_nginx
from fleet_network import SERVER, addr_of
from fleet_package import (FLEET_BOARD, FLEET_LAYOUT, PARTS, REPO, build_package,
                           check_fit, layout_of, make_board, tool_of)
from fleet_recorders import RECORDER_SH, TOOL_RESUME, URLS, Fleet, host_used, reap
from fleet_report import report

DELAY = re.compile(r"^[0-9]+(\.[0-9]+)?(\+[0-9]+(\.[0-9]+)?)?$")


def main():
    p = argparse.ArgumentParser(prog="fleet.sh")
    p.add_argument("n", type=int, nargs="?")
    p.add_argument("--loss", type=float, default=0.0, help="percent dropped on each link")
    p.add_argument("--delay", default="", help="MS[+JITTER] each way on each link")
    p.add_argument("--outage", default="", help="S@FRACTION: recorder 1's link down S s "
                   "once FRACTION of the package went to it")
    p.add_argument("--transport", default="https", choices=sorted(URLS))
    p.add_argument("--board", default=FLEET_BOARD)
    p.add_argument("--layout", type=int, default=None,
                   help="the recorders are layout N's board of the layout table (pkgtool "
                   "layouts), with its tool; the package is built for it")
    p.add_argument("--package", default="")
    p.add_argument("--images", default="")
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--time-limit", type=int, default=900)
    p.add_argument("--kernel-kib", type=int, default=512)
    p.add_argument("--program-pages", type=int, default=512)
    p.add_argument("--keep-run", default="")
    p.add_argument("--quick-pauses", action="store_true",
                   help="the tool's fixed pauses cost nothing (the network stays real)")
    p.add_argument("--tmp", default=os.environ.get("TMPDIR", "/var/tmp"))
    p.add_argument("--reap", default="")
    a = p.parse_args()
    if a.reap:
        reap(a.reap, a.keep_run)
        return 0
    if a.n is None or not 1 <= a.n <= 250:
        die("N must be 1..250 (the limits here fit 250 namespaces on one bridge)")
    if os.geteuid() != 0:
        die("needs root (namespaces)")
    if not 0 <= a.loss < 100:
        die("--loss takes a percentage below 100")
    if a.delay and not DELAY.match(a.delay):
        die("--delay takes MS[+JITTER] in milliseconds, e.g. 50 or 50+10, not %r" % a.delay)
    outage = None
    if a.outage:
        try:
            s, f = a.outage.split("@")
            outage = (float(s), float(f))
        except ValueError:
            die("--outage takes S@FRACTION, e.g. 40@0.3")
    needs = ["ip", "nsenter", "setpriv", "unshare", "nft"]
    if a.delay:
        needs += ["vde_switch", "wirefilter"]
    for prog in needs:
        if not shutil.which(prog):
            die("%s is missing (scripts/install-deps.sh)" % prog)
    a.build = os.path.abspath(a.build)
    a.keep_run = os.path.abspath(a.keep_run) if a.keep_run else ""
    a.kind, a.parts = "NAND", PARTS
    if a.layout is not None and not os.access(tool_of(a), os.X_OK):
        die("--layout %d: %s is missing (build the project)" % (a.layout, tool_of(a)))
    # The fleet board has layout 9's partitions, at smaller sizes.
    entry = layout_of(a, FLEET_LAYOUT if a.layout is None else a.layout)
    a.indexes = {p["role"]: p["image_index"] for p in entry["partitions"]}
    if a.layout is not None:
        a.kind = entry["kind"]
        a.parts = tuple((p["role"], p["device"]) for p in entry["partitions"]
                        if p["role"] in ("kernel", "program"))

    fleet = Fleet(a)
    fleet.start_reaper()
    # SIGTERM and SIGHUP end the run as Ctrl-C does, through the clean-up;
    # SIGINT too when the caller started the run with it ignored.
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    status = 1
    try:
        status = fleet_run(fleet, a, outage)
    except KeyboardInterrupt:
        print("fleet: interrupted", file=sys.stderr)
        status = 130
    except (RuntimeError, OSError) as e:
        print("fleet: " + str(e), file=sys.stderr)
        status = 2
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        fleet.stop_all()
        time.sleep(0.2)
        left = fleet.leftovers()
        os.close(fleet.reaper_pipe)
        fleet.reaper.wait()
        if os.path.exists(fleet.run_dir):
            left.append("the run's folder " + fleet.run_dir)
        if left:
            print("fleet: LEFT BEHIND: " + "; ".join(left), file=sys.stderr)
            status = status or 1
        else:
            print("clean-up: nothing left (processes, namespaces, bridges, files)")
    return status


def fleet_run(fleet, a, outage):
    n = a.n
    t_begin = time.monotonic()
    deadline = t_begin + a.time_limit
    a.share = fleet.share
    pkg, size, pub = build_package(a, fleet.run_dir, fleet.share)
    board = make_board(a, fleet.run_dir, pub, size)
    refused = check_fit(a, board, pkg)
    if refused:
        die("the package does not fit the recorders' board (%s); no recorder was started:\n  %s\n"
            "  (--layout N runs layout N's board from the layout table, --board DIR your own)" %
            ("layout %d" % a.layout if a.layout is not None else a.board, "\n  ".join(refused)))
    with open(os.path.join(fleet.share, "recorder.sh"), "w") as f:
        f.write(RECORDER_SH % {"parts": " ".join("%s=%s" % p for p in a.parts),
                               "resume": TOOL_RESUME, "server": SERVER})
    with open(os.path.join(fleet.share, "server.sh"), "w") as f:
        f.write("#!/bin/sh\ncp /sim/servers/trusted-ca.pem /sim/serve/ca.pem\n"
                "touch /sim/serve/up\nread x < \"$(dirname \"$0\")/stop\"\n")
    for s in ("recorder.sh", "server.sh"):
        os.chmod(os.path.join(fleet.share, s), 0o755)
    go = os.path.join(fleet.share, "go")
    os.mkfifo(go)
    # Held open for reading and writing: the recorders' opens never wait,
    # and each reads its one line when the start is written.
    go_fd = os.open(go, os.O_RDWR)

    mem_base = host_used()
    fleet.net.build(n, a.loss, a.delay)
    fleet.start_server()
    print("fleet: %d recorders, package %d bytes, %s, loss %g %%, delay %s, outage %s" %
          (n, size, a.transport, a.loss, a.delay or "none", a.outage or "none"), flush=True)
    limit = str(max(30, int(deadline - time.monotonic())))
    for i in range(1, n + 1):
        log = os.path.join(fleet.run_dir, "log", "r%d.log" % i)
        proc = fleet.devsim(["--addr", addr_of(i), "--board", board, "--timeout", limit, "--",
                             os.path.join(fleet.share, "recorder.sh"), URLS[a.transport]], log)
        fleet.recorders.append({"i": i, "addr": addr_of(i), "proc": proc, "log": log})
    while True:
        states = [parse_console(r["log"]) for r in fleet.recorders]
        if all(s["ready"] for s in states):
            break
        dead = [r["i"] for r in fleet.recorders if r["proc"].poll() is not None]
        if dead or time.monotonic() > deadline:
            for r in fleet.recorders:
                if r["i"] in dead:
                    sys.stderr.write(open(r["log"]).read()[-1500:])
            die("recorders %s did not start" % (dead or "(time limit)"), 1)
        time.sleep(0.1)
    t_setup = time.monotonic() - t_begin
    go_at = time.clock_gettime(time.CLOCK_BOOTTIME)
    os.write(go_fd, b"go\n" * n)
    print("fleet: %d recorders ready after %.1f s; started" % (n, t_setup), flush=True)

    out_port = fleet.net.ports.get(1) if outage else None
    out_start = out_end = None
    peak_cpu, peak_rss = 0.0, 0
    last_cpu, last_t = fleet.server_usage()[0], time.monotonic()
    last_show = last_count = 0
    mem_peak = host_used()
    sent, counted, sent_end = {}, {}, {}
    while True:
        now = time.monotonic()
        cpu, rss = fleet.server_usage()
        if now - last_t >= 0.9:
            peak_cpu = max(peak_cpu, (cpu - last_cpu) / (now - last_t))
            last_cpu, last_t = cpu, now
        peak_rss = max(peak_rss, rss)
        mem_peak = max(mem_peak, host_used())
        if now - last_count >= 1 or (outage and out_start is None):
            # When the server last sent a recorder anything: its transfer's
            # end, to a second.
            last_count = now
            sent = fleet.net.sent_bytes()
            since_go = time.clock_gettime(time.CLOCK_BOOTTIME) - go_at
            for port, b in sent.items():
                if b != counted.get(port):
                    counted[port] = b
                    sent_end[port] = since_go
        if outage and out_start is None:
            if sent.get(out_port, 0) >= outage[1] * size:
                fleet.net.outage(out_port, True)
                out_start = now
                print("fleet: outage of recorder 1's link for %g s" % outage[0], flush=True)
        if out_start is not None and out_end is None and now - out_start >= outage[0]:
            fleet.net.outage(out_port, False)
            out_end = now
            print("fleet: recorder 1's link is back", flush=True)
        states = [parse_console(r["log"]) for r in fleet.recorders]
        ended = [r["proc"].poll() is not None for r in fleet.recorders]
        done = sum(1 for s in states if s["rc"] == 0)
        failed = sum(1 for s, e in zip(states, ended) if (s["rc"] not in (None, 0)) or
                     (e and s["rc"] is None))
        if now - last_show >= 2 or all(ended):
            # What the running ones do, from the server's sends to each: none
            # yet (the tool prepares: its checks and pauses), some, or all of
            # the package (it writes, or waits through its reboot passes).
            running = [fleet.net.ports[r["i"]] for r, s, e in zip(fleet.recorders, states, ended)
                       if s["rc"] is None and not e]
            preparing = sum(1 for p in running if sent.get(p, 0) == 0)
            fetched = sum(1 for p in running if sent.get(p, 0) >= size)
            print("  %6.1f s: done %d, failed %d, preparing %d, fetching %d, writing %d" %
                  (time.clock_gettime(time.CLOCK_BOOTTIME) - go_at, done, failed, preparing,
                   len(running) - preparing - fetched, fetched), flush=True)
            last_show = now
        if all(ended) and (out_start is None or out_end is not None):
            break
        if now > deadline:
            print("fleet: time limit of %d s reached" % a.time_limit, flush=True)
            break
        # Closely while the outage waits for its moment in the transfer.
        time.sleep(0.05 if outage and out_start is None else 0.25)
    os.close(go_fd)
    sent = fleet.net.sent_bytes()
    for r in fleet.recorders:
        if r["proc"].poll() is None:
            r["proc"].send_signal(signal.SIGTERM)
        r["proc"].wait()
    fleet.stop_server()
    wall = time.monotonic() - t_begin
    http = parse_nginx(os.path.join(fleet.server_keep, "sim", "servers", "nginx-fleet.log"))
    return report(fleet, a, size, sent, sent_end, http, go_at,
                  (peak_cpu, peak_rss, mem_peak - mem_base), outage, out_start is not None, wall,
                  t_setup)



if __name__ == "__main__":
    sys.exit(main())
