"""The fleet's network: one namespace of the run's own (the hub, held by a
process that dies with the run) with the bridge br0, which the server host
and every recorder join. Faults of the links: loss and outages with nftables
on the hub's bridge, delay and jitter with vde_switch and wirefilter between
a recorder's own bridge and br0."""
import json
import os
import subprocess
import time

from fleet_command import die, run

SERVER = "198.18.0.1"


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



class Network:
    """The hub with a port on br0 for each recorder; track(pgid) records the
    process groups the delays start outside the run's process tree."""

    def __init__(self, run_dir, track):
        self.run_dir = run_dir
        self.track = track
        self.hub = None
        self.ports = {}  # recorder index -> its port on br0

    def build(self, n, loss, delay):
        self.hub = Hub(self.run_dir)
        hosts = [SERVER] + [addr_of(i) for i in range(1, n + 1)]
        with open(os.path.join(self.run_dir, "net", "hosts"), "w") as f:
            f.write("\n".join(hosts) + "\n")
        self.hub.ip("link add br0 type bridge\nlink set br0 addrgenmode none\nlink set br0 up\n")
        self.ports = {}
        cmds = []
        for i in range(1, n + 1):
            h = hex_of(addr_of(i))
            if delay:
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
        if loss:
            # Each packet crosses br0 once: P % of each direction of a link.
            rules.append("  numgen random mod 10000 < %d drop" % round(loss * 100))
        rules += [" }", "}"]
        self.hub.nft("\n".join(rules) + "\n")
        if delay:
            self.start_delays(n, delay)

    def start_delays(self, n, delay):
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
                         "sh", sock + ":tap://t" + h, delay, wf_pid, log + ".wire"])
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

def wait_pid_file(path):
    """The pid a daemon writes once it runs (after its fork)."""
    for _ in range(500):
        try:
            return int(open(path).read())
        except (OSError, ValueError):
            time.sleep(0.01)
    raise RuntimeError("no pid in " + path)

