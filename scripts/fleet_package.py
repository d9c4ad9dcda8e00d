"""The package the fleet updates to (built here, or the caller's with the
images it was built from) and the recorders' board made for it."""
import codecs
import json
import os
import random
import re
import shutil
import subprocess

from fleet_command import die, run

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
FLEET_BOARD = os.path.join(REPO, "sim", "boards", "fleet")
# Where the sandbox keeps its quick pauses, the text of /sim/pauses.
PAUSES_HEADER = os.path.join(REPO, "sim", "pauses.h")
QUICK_PAUSES = re.compile(r'kQuickPauses\[\] = "((?:[^"\\]|\\.)*)";')

INNER, PUB = "TQKDV300R003B04", "A1204"
COMPAT = "QKD-K400-T8-B$QKD-K400-T16-B"
PAGE, OOB = 2048, 64
# The build's layout (the fleet board's): kernel and program partitions, the
# program written with its spare bytes (nandwrite -o). --layout N takes
# layout N's from the layout table.
PARTS = (("kernel", "/dev/mtd4"), ("program", "/dev/mtd5"))
FLEET_LAYOUT = 9
# Room in the recorder's /tmp beside the package: the tool's copy of itself,
# its helpers and logs.
TMP_ROOM = 16 << 20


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



def quick_pauses():
    """The sandbox's quick pauses (sim/README.md, "Pauses"): the service stop
    and the reboot passes cost nothing, the watch loops poll at the pace of
    the work. The network and the download's retries keep their real time."""
    try:
        m = QUICK_PAUSES.search(open(PAUSES_HEADER).read())
    except OSError:
        m = None
    if not m:
        die("no quick pauses (kQuickPauses) in " + PAUSES_HEADER)
    return codecs.decode(m.group(1), "unicode_escape")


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
            f.write(quick_pauses())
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
