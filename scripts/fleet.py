#!/usr/bin/env python3
"""A fleet of sandboxed recorders updating at once from one server.

The network: one namespace of the run's own (the hub, held by a process
that dies with this script) with the bridge br0; the server host and every
recorder are devsim sandboxes joined to it (devsim run --net). Faults of
the links: loss and outages with nftables on the hub's bridge, delay and
jitter with vde_switch and wirefilter between a recorder's own bridge and
br0. Everything is removed at the end, also when the run is interrupted or
killed (a reaper process of the run cleans up after it). See docs/fleet.md.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DEVSIM = os.path.join(REPO, "sim", "devsim")
FLEET_BOARD = os.path.join(REPO, "sim", "boards", "fleet")

SERVER = "198.18.0.1"
INNER, PUB = "TQKDV300R003B04", "A1204"
COMPAT = "QKD-K400-T8-B$QKD-K400-T16-B"
PAGE, OOB = 2048, 64
# The build's layout (the fleet board's): kernel and program partitions, the
# program written with its spare bytes (nandwrite -o). --layout N takes
# layout N's from the layout table.
PARTS = (("kernel", "/dev/mtd4"), ("program", "/dev/mtd5"))
FLEET_LAYOUT = 9
DELAY = re.compile(r"^[0-9]+(\.[0-9]+)?(\+[0-9]+(\.[0-9]+)?)?$")
# Room in the recorder's /tmp beside the package: the tool's copy of itself,
# its helpers and logs.
TMP_ROOM = 16 << 20
STALL_LIMIT = 30  # the web download's: below 1 byte/s for 30 s
# Each attempt after the first asks for the rest (a range) and is answered
# with 206: the tool logs its end as a breakpoint with that code.
TOOL_RESUME = "Http breakpoint transmission fails. err is [0-9]*/206"
URLS = {
    "https": "-mycloud https://%s/Program.bin all" % SERVER,
    "http": "-mycloud http://%s/Program.bin all" % SERVER,
    "tftp": "-tftp %s all" % SERVER,
}

RECORDER_SH = r"""#!/bin/sh
# One recorder of the fleet: trusts the run's authority, waits for the
# start, updates, then checks its own flash against the package's images.
here=$(dirname "$0")
mkdir -p /etc/ssl/certs
cp "$here/ca.pem" /etc/ssl/certs/ca-certificates.crt
exec 3< "$here/go"
echo ready
read go <&3
exec 3<&-
echo "start $(cut -d' ' -f1 /proc/uptime)"
# This script stands outside the recorder: the reset that ends the update is
# recorded only, so that the checks below still run.
echo $$ > /sim/harness
/usr/bin/update $1 </dev/null >/var/log/fleet-update.log 2>&1
rc=$?
echo "end $(cut -d' ' -f1 /proc/uptime) $rc"
for p in %(parts)s; do
    name=${p%%%%=*}; dev=${p#*=}
    if head -c "$(wc -c < "$here/expect/$name")" "$dev" | cmp -s - "$here/expect/$name"; then
        echo "part $name ok"
    else
        echo "part $name differs"
    fi
done
echo "records $(grep -c 'Upgraded Verion' /var/runtime/log/update_record.log 2>/dev/null)"
echo "reboot $(grep -c '^sigterm pid1' /sim/events) $(grep -c '^write /proc/rmc/test r' /sim/events)"
echo "resumes $(grep -c '%(resume)s' /var/log/fleet-update.log)"
# Each failed run of the TFTP client, which the tool starts again from the
# beginning (it has no resume).
echo "restarts $(grep -c '^tftp: ' /var/log/update.log 2>/dev/null)"
# The round trip to the server, while the rest of the fleet may still work.
echo "rtt $(ping -c 5 -i 0.2 -q %(server)s 2>&1 | sed -n 's|.*= *\([0-9.]*\)/\([0-9.]*\)/\([0-9.]*\).*|\1 \2 \3|p')"
echo "--- tail"
tail -n 40 /var/log/fleet-update.log
echo "--- end"
"""


def die(msg, code=2):
    print("fleet: " + msg, file=sys.stderr)
    sys.exit(code)


def run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stdout[-2000:]))
    return r.stdout


def addr_of(i):
    """Recorder i (from 1): 198.18.1.1 ... 198.18.1.250, 198.18.2.1 ..."""
    return "198.18.%d.%d" % (1 + (i - 1) // 250, 1 + (i - 1) % 250)


def hex_of(addr):
    return "".join("%02x" % int(b) for b in addr.split("."))


class Hub:
    """The hub namespace, held by a process that dies with this one."""

    def __init__(self, run_dir):
        self.proc = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--", "unshare", "--net", "--", "sleep", "infinity"],
            stdin=subprocess.DEVNULL)
        self.ns = "/proc/%d/ns/net" % self.proc.pid
        host = os.stat("/proc/self/ns/net").st_ino
        # A new namespace waits while the kernel still takes down the last
        # run's hundreds of them.
        for _ in range(3000):
            try:
                if os.stat(self.ns).st_ino != host:
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        else:
            die("the hub's network namespace did not come up")
        self.inode = os.stat(self.ns).st_ino
        with open(os.path.join(run_dir, "net", "hub"), "w") as f:
            f.write("%d\n" % self.proc.pid)

    def sh(self, argv, **kw):
        """A command in the hub's namespace (never the host's)."""
        return run(["nsenter", "--net=" + self.ns, "--"] + argv, **kw)

    def ip(self, commands):
        self.sh(["ip", "-batch", "-"], input=commands)

    def nft(self, text):
        self.sh(["nft", "-f", "-"], input=text)


def pages_data(with_spare):
    step = PAGE + OOB
    return b"".join(with_spare[i:i + PAGE] for i in range(0, len(with_spare), step))


def pkgtool_of(a):
    return os.path.join(a.build, "tools", "pkgtool")


def tool_of(a):
    """The update tool the recorders run: the build's, or layout N's."""
    if a.layout is None:
        return os.path.join(a.build, "update")
    return os.path.join(a.build, "layouts", "update-layout-%d" % a.layout)


def layout_of(a, n):
    """Layout n of the table (pkgtool layouts): kind and partitions by role."""
    out = run([pkgtool_of(a), "layouts", "--json", "-"])
    for entry in json.loads(out)["layouts"]:
        if entry["layout"] == n:
            return entry
    die("--layout %d is not in the layout table (pkgtool layouts)" % n)


def build_package(a, run_dir, share):
    expect = os.path.join(share, "expect")
    os.makedirs(expect)
    serve = os.path.join(run_dir, "serve")
    pkg = os.path.join(serve, "Program.bin")
    if a.package:
        if not a.images:
            die("--package needs --images DIR (kernel, program and signer.pub it was built from)")
        shutil.copy(a.package, pkg)
        kernel = open(os.path.join(a.images, "kernel"), "rb").read()
        program = open(os.path.join(a.images, "program"), "rb").read()
        pub = os.path.join(a.images, "signer.pub")
    else:
        pkgtool = pkgtool_of(a)
        img = os.path.join(run_dir, "images")
        os.makedirs(img)
        rnd = random.Random(22)
        kernel = rnd.randbytes(a.kernel_kib * 1024)
        program = rnd.randbytes(a.program_pages * (PAGE + OOB))
        for name, data in (("kernel", kernel), ("program", program)):
            with open(os.path.join(img, name), "wb") as f:
                f.write(data)
        key = os.path.join(img, "signer")
        run([pkgtool, "keygen", "--bits", "2048", "--out", key])
        run([pkgtool, "build", "-o", pkg, "--inner", INNER, "--pub", PUB, "--field4", "fleet",
             "--compat", COMPAT, "--kernel", os.path.join(img, "kernel"),
             "--program", os.path.join(img, "program"), "--tool", tool_of(a),
             "--encrypt", "--key", key] +
            (["--layout", str(a.layout)] if a.layout is not None else []))
        pub = key + ".pub"
    # NAND takes the program with its spare bytes; NOR and eMMC as it is.
    on_flash = pages_data(program) if a.kind == "NAND" else program
    for name, data in (("kernel", kernel), ("program", on_flash)):
        with open(os.path.join(expect, name), "wb") as f:
            f.write(data)
    return pkg, os.path.getsize(pkg), pub


# The sandbox's quick pauses (sim/README.md, "Pauses"): the service stop and
# the reboot passes cost nothing, the watch loops poll at the pace of the
# work. The network and the download's retries keep their real time.
QUICK_PAUSES = "instant\nfollow 1\n"


def make_board(a, run_dir, pub, size):
    board = os.path.join(run_dir, "board")
    if a.layout is not None:
        run([pkgtool_of(a), "layouts", "--board", str(a.layout), board])
        shutil.copytree(a.board, board, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("mtd.conf") if a.board == FLEET_BOARD
                        else None)
    else:
        shutil.copytree(a.board, board)
    shutil.copy(pub, os.path.join(board, ".pub_key"))
    os.makedirs(os.path.join(board, "sim"), exist_ok=True)
    if a.quick_pauses:
        with open(os.path.join(board, "sim", "pauses"), "w") as f:
            f.write(QUICK_PAUSES)
    # /tmp takes the downloaded package and the tool's own files.
    tmpsize = os.path.join(board, "sim", "tmpsize")
    have = 0
    try:
        t = open(tmpsize).read().strip().lower()
        have = int(t[:-1]) << {"k": 10, "m": 20, "g": 30}[t[-1]] if t[-1] in "kmg" else int(t)
    except (OSError, ValueError, IndexError, KeyError):
        pass
    need = size + TMP_ROOM
    if have < need:
        with open(tmpsize, "w") as f:
            f.write("%dm\n" % ((need + (1 << 20) - 1) >> 20))
    return board


def board_sizes(board):
    """The board's flash nodes and their sizes (sim/mtd.conf, sim/mmc.conf)."""
    sizes = {}
    for conf, prefix in (("mtd.conf", "/dev/"), ("mmc.conf", "/dev/")):
        try:
            lines = open(os.path.join(board, "sim", conf)).read().splitlines()
        except FileNotFoundError:
            continue
        for line in lines:
            w = line.split()
            if not w or w[0].startswith("#"):
                continue
            for kv in w[1:]:
                if kv.startswith("size="):
                    sizes[prefix + w[0]] = int(kv[5:], 0)
    return sizes


def package_lengths(a, pkg):
    """The package's image lengths by table index (pkgtool info), or {}."""
    r = subprocess.run([pkgtool_of(a), "info", pkg, "--json", "-"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    try:
        return {i["index"]: i["bytes"] for i in json.loads(r.stdout)["images"]}
    except (ValueError, KeyError, TypeError):
        return {}


def check_fit(a, board, pkg):
    """Refuses, before any recorder starts, images the board's partitions
    cannot take: the package's own (by the layout's table indexes), else the
    images the run checks against. The reasons, or an empty list."""
    sizes = board_sizes(board)
    lengths = package_lengths(a, pkg)
    why = []
    for name, dev in a.parts:
        data = os.path.getsize(os.path.join(a.share, "expect", name))
        length = lengths.get(a.indexes.get(name))
        if length is not None:
            # NAND takes the program without its spare bytes.
            data = length // (PAGE + OOB) * PAGE if a.kind == "NAND" and name == "program" \
                else length
        room = sizes.get(dev)
        if room is None:
            why.append("the board has no %s for the %s image" % (dev, name))
        elif data > room:
            why.append("the %s image (%d bytes on flash) is larger than the board's %s "
                       "(%d bytes)" % (name, data, dev, room))
    return why


class Fleet:
    def __init__(self, a):
        self.a = a
        self.run_dir = tempfile.mkdtemp(prefix="fleet.", dir=a.tmp)
        os.chmod(self.run_dir, 0o755)
        self.share = os.path.join(self.run_dir, "share")
        for d in ("net", "serve", "share", "vde", "log"):
            os.makedirs(os.path.join(self.run_dir, d))
        self.pgids = os.path.join(self.run_dir, "pgids")
        self.hub = None
        self.server = None
        self.recorders = []
        self.reaper = None

    # -- clean-up ---------------------------------------------------------

    def start_reaper(self):
        """A process of its own session: once this one is gone (its pipe
        closes), it kills what the run started outside its process tree
        (vde processes) and removes the run's files."""
        r, w = os.pipe()
        self.reaper = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--reap", self.run_dir,
             "--keep-run", self.a.keep_run or ""],
            stdin=r, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(r)
        self.reaper_pipe = w

    def track(self, pgid):
        with open(self.pgids, "a") as f:
            f.write("%d\n" % pgid)

    def stop_all(self):
        for rec in self.recorders:
            if rec["proc"].poll() is None:
                rec["proc"].send_signal(signal.SIGTERM)
        for rec in self.recorders:
            try:
                rec["proc"].wait(timeout=40)
            except subprocess.TimeoutExpired:
                rec["proc"].kill()
                rec["proc"].wait()
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            self.server.wait()
        kill_tracked(self.run_dir)
        if self.hub:
            self.hub.proc.kill()
            self.hub.proc.wait()

    def leftovers(self):
        """What of the run is still there: processes that name its folder,
        and any process still in the hub's network namespace."""
        left = ["process %d: %s" % (pid, cmd[:100]) for pid, cmd in naming(self.run_dir)]
        for pid in os.listdir("/proc"):
            try:
                if self.hub and pid.isdigit() and \
                        os.stat("/proc/%s/ns/net" % pid).st_ino == self.hub.inode:
                    left.append("process %s in the hub's namespace" % pid)
            except OSError:
                pass
        return left

    # -- the network ----------------------------------------------------------

    def build_network(self, n):
        a = self.a
        self.hub = Hub(self.run_dir)
        hosts = [SERVER] + [addr_of(i) for i in range(1, n + 1)]
        with open(os.path.join(self.run_dir, "net", "hosts"), "w") as f:
            f.write("\n".join(hosts) + "\n")
        self.hub.ip("link add br0 type bridge\nlink set br0 addrgenmode none\nlink set br0 up\n")
        self.ports = {}  # recorder index -> its port on br0
        cmds = []
        for i in range(1, n + 1):
            h = hex_of(addr_of(i))
            if a.delay:
                # The recorder's link goes to a bridge of its own with tap A;
                # wirefilter carries it to tap B on br0.
                cmds += ["link add b%s type bridge" % h, "link set b%s addrgenmode none" % h,
                         "link set b%s up" % h,
                         "tuntap add a%s mode tap" % h, "tuntap add t%s mode tap" % h,
                         "link set a%s addrgenmode none" % h, "link set t%s addrgenmode none" % h,
                         "link set a%s master b%s up" % (h, h), "link set t%s master br0 up" % h]
                self.ports[i] = "t" + h
            else:
                self.ports[i] = "v" + h
        if cmds:
            self.hub.ip("\n".join(cmds) + "\n")
        # The server's sends to each recorder (TCP and UDP: not the pings
        # that measure the round trip) are counted before the loss strikes;
        # an outage is a link in the set "down".
        rules = ["table bridge fleet {", " set down { type ifname; }",
                 " chain links { type filter hook forward priority 0; policy accept;"]
        for i in range(1, n + 1):
            rules.append('  oifname "%s" meta l4proto { tcp, udp } counter' % self.ports[i])
        rules += ["  iifname @down drop", "  oifname @down drop"]
        if a.loss:
            # Each packet crosses br0 once: P % of each direction of a link.
            rules.append("  numgen random mod 10000 < %d drop" % round(a.loss * 100))
        rules += [" }", "}"]
        self.hub.nft("\n".join(rules) + "\n")
        if a.delay:
            self.start_delays(n)

    def start_delays(self, n):
        vde = os.path.join(self.run_dir, "vde")
        for i in range(1, n + 1):
            h = hex_of(addr_of(i))
            sock = os.path.join(vde, h)
            log = os.path.join(self.run_dir, "log", "vde-%s.log" % h)
            pidf = os.path.join(vde, h + ".switch.pid")
            wf_pid = os.path.join(vde, h + ".wire.pid")
            self.hub.sh(["sh", "-c",
                         'vde_switch --daemon --hub --tap "$1" --sock "$2" --pidfile "$3" '
                         '</dev/null >"$4" 2>&1', "sh", "a" + h, sock, pidf, log])
            self.track(wait_pid_file(pidf))
            self.hub.sh(["sh", "-c",
                         'setsid -f sh -c \'echo $$ >"$3"; sleep infinity | wirefilter -v "$1" '
                         '-d "$2"\' sh "$1" "$2" "$3" </dev/null >"$4" 2>&1',
                         "sh", sock + ":tap://t" + h, self.a.delay, wf_pid, log + ".wire"])
            self.track(wait_pid_file(wf_pid))

    def sent_bytes(self):
        """Bytes the server sent towards each recorder's link, by port."""
        out = json.loads(self.hub.sh(["nft", "-j", "list", "chain", "bridge", "fleet", "links"]))
        sent = {}
        for item in out["nftables"]:
            rule = item.get("rule")
            if not rule:
                continue
            port, count = None, None
            for e in rule["expr"]:
                m = e.get("match")
                if m and m.get("left", {}).get("meta", {}).get("key") == "oifname" and \
                        isinstance(m.get("right"), str):
                    port = m["right"]
                if "counter" in e:
                    count = e["counter"]["bytes"]
            if port and count is not None:
                sent[port] = count
        return sent

    def outage(self, port, on):
        self.hub.nft("%s element bridge fleet down { \"%s\" }\n" % ("add" if on else "delete", port))

    # -- the hosts --------------------------------------------------------

    def devsim(self, extra, log):
        argv = ["setpriv", "--pdeathsig", "KILL", "--", DEVSIM, "run",
                "--simdir", os.path.join(self.a.build, "sim"),
                "--tool", tool_of(self.a),
                "--net", os.path.join(self.run_dir, "net")] + extra
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(log, "w"),
                                stderr=subprocess.STDOUT)

    def start_server(self):
        serve = os.path.join(self.run_dir, "serve")
        os.mkfifo(os.path.join(self.run_dir, "share", "stop"))
        self.server_keep = os.path.join(self.run_dir, "server")
        self.server = self.devsim(
            ["--addr", SERVER, "--no-pin", "--serve", serve, "--keep", self.server_keep, "--",
             os.path.join(self.share, "server.sh")],
            os.path.join(self.run_dir, "log", "server.log"))
        ca = os.path.join(serve, "ca.pem")
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(serve, "up")):
            if self.server.poll() is not None or time.monotonic() > deadline:
                die("the server host did not start: " +
                    open(os.path.join(self.run_dir, "log", "server.log")).read()[-2000:], 1)
            time.sleep(0.05)
        shutil.copy(ca, os.path.join(self.share, "ca.pem"))

    def stop_server(self):
        with open(os.path.join(self.share, "stop"), "w") as f:
            f.write("stop\n")
        try:
            self.server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()

    def server_usage(self):
        """CPU seconds and resident bytes of the server's programs (nginx,
        in.tftpd and the transfers it forks), children of its launcher."""
        cpu, rss = 0.0, 0
        tick = os.sysconf("SC_CLK_TCK")
        page = os.sysconf("SC_PAGE_SIZE")

        def walk(pid, counted):
            nonlocal cpu, rss
            try:
                kids = []
                for t in os.listdir("/proc/%d/task" % pid):
                    kids += open("/proc/%d/task/%s/children" % (pid, t)).read().split()
                stat = open("/proc/%d/stat" % pid).read()
                comm = stat[stat.index("(") + 1:stat.rindex(")")]
                f = stat[stat.rindex(")") + 2:].split()
                mine = counted or comm in ("nginx", "in.tftpd")
                if mine:
                    cpu += sum(int(x) for x in f[11:15]) / tick
                    rss += int(f[21]) * page
                for k in kids:
                    walk(int(k), mine)
            except (OSError, ValueError):
                pass

        if self.server and self.server.poll() is None:
            # The launcher is setpriv's exec: devsim's sh execs it too.
            walk(self.server.pid, False)
        return cpu, rss


def wait_pid_file(path):
    """The pid a daemon writes once it runs (after its fork)."""
    for _ in range(500):
        try:
            return int(open(path).read())
        except (OSError, ValueError):
            time.sleep(0.01)
    raise RuntimeError("no pid in " + path)


def naming(run_dir):
    """Processes whose command line names the run's folder, but the
    reaper's and this one's."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            cmd = open("/proc/%s/cmdline" % pid, "rb").read().replace(b"\0", b" ")
        except OSError:
            continue
        if run_dir.encode() in cmd and b"--reap" not in cmd:
            found.append((int(pid), cmd.decode(errors="replace")))
    return found


def host_used():
    """Bytes of the host's memory in use (shared with whatever else runs)."""
    info = {}
    for line in open("/proc/meminfo"):
        k, v = line.split(":")
        info[k] = int(v.split()[0]) * 1024
    return info["MemTotal"] - info["MemAvailable"]


def kill_tracked(run_dir):
    """The run's processes outside its process tree: the process groups of
    the delays (vde_switch, and wirefilter with its sleep), then anything
    else that names the run's folder."""
    try:
        for line in open(os.path.join(run_dir, "pgids")):
            try:
                os.killpg(int(line), signal.SIGKILL)
            except (OSError, ValueError):
                pass
    except FileNotFoundError:
        pass
    for pid, _ in naming(run_dir):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def reap(run_dir, keep_run):
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    while sys.stdin.buffer.read(4096):
        pass
    kill_tracked(run_dir)
    if keep_run:
        try:
            shutil.rmtree(keep_run, ignore_errors=True)
            shutil.copytree(run_dir, keep_run, symlinks=True,
                            ignore=shutil.ignore_patterns("go", "stop", "*.ctl"))
        except (OSError, shutil.Error):
            pass  # what could be copied is there
    shutil.rmtree(run_dir, ignore_errors=True)


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = min(len(s) - 1, max(0, int(round(p / 100 * len(s) + 0.5)) - 1))
    return s[k]


def parse_console(path):
    r = {"ready": False, "start": None, "end": None, "rc": None, "parts": {}, "records": None,
         "reboot": None, "resumes": 0, "restarts": 0, "rtt": None, "tail": [], "finished": False}
    try:
        lines = open(path, errors="replace").read().splitlines()
    except FileNotFoundError:
        return r
    in_tail = False
    for l in lines:
        if in_tail:
            if l == "--- end":
                r["finished"] = True
                in_tail = False
            else:
                r["tail"].append(l)
            continue
        w = l.split()
        if l == "ready":
            r["ready"] = True
        elif w[:1] == ["start"] and len(w) == 2:
            r["start"] = float(w[1])
        elif w[:1] == ["end"] and len(w) == 3:
            r["end"], r["rc"] = float(w[1]), int(w[2])
        elif w[:1] == ["part"] and len(w) == 3:
            r["parts"][w[1]] = w[2]
        elif w[:1] == ["records"]:
            r["records"] = int(w[1]) if len(w) > 1 else 0
        elif w[:1] == ["reboot"] and len(w) == 3:
            r["reboot"] = (int(w[1]), int(w[2]))
        elif w[:1] == ["resumes"]:
            r["resumes"] = int(w[1])
        elif w[:1] == ["restarts"]:
            r["restarts"] = int(w[1]) if len(w) > 1 else 0
        elif w[:1] == ["rtt"] and len(w) == 4:
            r["rtt"] = float(w[2])
        elif l == "--- tail":
            in_tail = True
        elif not r["ready"] or r["end"] is not None:
            r["tail"].append(l)  # devsim's own words
    return r


def parse_nginx(path):
    """Per client: bytes sent, requests, requests with a Range."""
    by = {}
    try:
        lines = open(path).read().splitlines()
    except FileNotFoundError:
        return by
    for l in lines:
        # ADDR MSEC "REQUEST" STATUS BYTES "RANGE" TIME
        try:
            addr, rest = l.split(" ", 1)
            q2 = rest.index('"', rest.index('"') + 1)
            f = rest[q2 + 2:].split(" ")
            status, sent = int(f[0]), int(f[1])
            rng = rest[q2 + 2:].split('"')[1]
        except (ValueError, IndexError):
            continue
        e = by.setdefault(addr, {"bytes": 0, "requests": 0, "ranges": 0, "statuses": []})
        e["bytes"] += sent
        e["requests"] += 1
        e["ranges"] += rng not in ("", "-")
        e["statuses"].append(status)
    return by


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
    fleet.build_network(n)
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

    out_port = fleet.ports.get(1) if outage else None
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
            sent = fleet.sent_bytes()
            since_go = time.clock_gettime(time.CLOCK_BOOTTIME) - go_at
            for port, b in sent.items():
                if b != counted.get(port):
                    counted[port] = b
                    sent_end[port] = since_go
        if outage and out_start is None:
            if sent.get(out_port, 0) >= outage[1] * size:
                fleet.outage(out_port, True)
                out_start = now
                print("fleet: outage of recorder 1's link for %g s" % outage[0], flush=True)
        if out_start is not None and out_end is None and now - out_start >= outage[0]:
            fleet.outage(out_port, False)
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
            running = [fleet.ports[r["i"]] for r, s, e in zip(fleet.recorders, states, ended)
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
    sent = fleet.sent_bytes()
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


def report(fleet, a, size, sent, sent_end, http, go_at, peak, outage, outage_done, wall,
           t_setup):
    n = a.n
    rows, times, failures, bad_parts, transfers = [], [], [], [], []
    wire_ratios, http_ratios = [], []
    resumes_tool = resumes_server = 0
    for r in fleet.recorders:
        s = parse_console(r["log"])
        ok = s["rc"] == 0
        parts_ok = bool(s["parts"]) and all(v == "ok" for v in s["parts"].values())
        if ok:
            times.append(s["end"] - go_at)
            transfers.append(sent_end.get(fleet.ports[r["i"]], float("nan")))
        else:
            failures.append((r, s))
        if not parts_ok:
            bad_parts.append(r["i"])
        h = http.get(r["addr"], {"bytes": 0, "requests": 0, "ranges": 0, "statuses": []})
        wire = sent.get(fleet.ports[r["i"]], 0) / size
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
            "%.1f" % sent_end[fleet.ports[r["i"]]] if fleet.ports[r["i"]] in sent_end else "-"))
    print()
    print("== fleet report: %d recorders, %s, loss %g %%, delay %s, outage %s" %
          (n, a.transport, a.loss, a.delay or "none", a.outage or "none"))
    print("package: %d bytes; setup %.1f s; wall time %.1f s" % (size, t_setup, wall))
    print("completed %d / %d, failed %d" % (n - len(failures), n, len(failures)))
    # One summary for the recorders that failed alike (the same code and the
    # same last messages), not the same lines N times.
    alike = {}
    for r, s in failures:
        code = "none (no end)" if s["rc"] is None else s["rc"]
        alike.setdefault((code, tuple(s["tail"][-8:])), []).append(r)
    for (code, tail), recs in alike.items():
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


if __name__ == "__main__":
    sys.exit(main())
