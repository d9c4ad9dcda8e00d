"""The fleet's processes: the server host and the recorders, each a devsim
sandbox joined to the run's network, what the server uses, and the clean-up
that removes everything of the run, also when it is interrupted or killed
(a reaper process of the run cleans up after it)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from fleet_command import die
from fleet_network import SERVER, Network
from fleet_package import REPO, tool_of

HERE = os.path.dirname(os.path.abspath(__file__))
DEVSIM = os.path.join(REPO, "sim", "devsim")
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


class Fleet:
    def __init__(self, a):
        self.a = a
        self.run_dir = tempfile.mkdtemp(prefix="fleet.", dir=a.tmp)
        os.chmod(self.run_dir, 0o755)
        self.share = os.path.join(self.run_dir, "share")
        for d in ("net", "serve", "share", "vde", "log"):
            os.makedirs(os.path.join(self.run_dir, d))
        self.pgids = os.path.join(self.run_dir, "pgids")
        self.net = Network(self.run_dir, self.track)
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
            [sys.executable, os.path.join(HERE, "fleet.py"), "--reap", self.run_dir,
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
        if self.net.hub:
            self.net.hub.proc.kill()
            self.net.hub.proc.wait()

    def leftovers(self):
        """What of the run is still there: processes that name its folder,
        and any process still in the hub's network namespace."""
        left = ["process %d: %s" % (pid, cmd[:100]) for pid, cmd in naming(self.run_dir)]
        for pid in os.listdir("/proc"):
            try:
                if self.net.hub and pid.isdigit() and \
                        os.stat("/proc/%s/ns/net" % pid).st_ino == self.net.hub.inode:
                    left.append("process %s in the hub's namespace" % pid)
            except OSError:
                pass
        return left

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

