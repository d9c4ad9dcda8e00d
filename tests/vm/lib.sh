# Sourced by each scenario's run.sh, in the VM (ENV=kernel) and in the
# sandbox (ENV=devsim) alike: IN holds the inputs, OUT takes the results.
# A scenario names what it compares first, then runs, then calls finish.
cd "$IN" || exit 1

# step COMMAND...: runs COMMAND; the command line, everything it prints and
# its exit status go to OUT/console, which both sides must show alike.
step() {
    echo "\$ $*" >>"$OUT/console"
    "$@" >>"$OUT/console" 2>&1
    echo "exit $?" >>"$OUT/console"
}

# until_reset COMMAND...: runs COMMAND (an update) until the recorder's
# reset, its output the console. The sandbox's reset ends the run there and
# keeps its files; the VM's board driver holds the reset's writer and tells
# of it, and everything but this script is stopped then, as the reset would.
until_reset() {
    echo "\$ $*" >>"$OUT/console"
    if [ "$ENV" = devsim ]; then
        "$@" >>"$OUT/console" 2>&1
        echo "exit $? without a reset" >>"$OUT/console"
        return
    fi
    "$@" >>"$OUT/console" 2>&1 &
    pid=$!
    (cat /proc/vmboard/reset >/dev/null && touch /tmp/.reset) &
    while [ ! -e /tmp/.reset ] && kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
    if [ -e /tmp/.reset ]; then
        kill -9 -1
        sleep 1
        return
    fi
    wait "$pid"
    echo "exit $? without a reset" >>"$OUT/console"
}

# readback mtdN[:LENGTH]...: the partitions whose data and spare bytes are
# compared (the first LENGTH bytes). The kernel's are read through its own
# interface (nanddump, pages with their spare bytes, bad blocks as they
# read); the sandbox's are its kept flash files.
readback() {
    for part in "$@"; do echo "$part" >>"$OUT/readback"; done
}

# keepfile PATH: a file of the recorder compared after the run.
keepfile() {
    echo "$1" >>"$OUT/keepfiles"
}

# expect mtdN OFFSET FILE: the partition holds FILE at OFFSET (both sides).
expect() {
    echo "$1 $2 $3" >>"$OUT/expect"
}

# The kernel's side read back; the sandbox keeps its files by itself.
finish() {
    [ "$ENV" = kernel ] || return 0
    for part in $(cat "$OUT/readback" 2>/dev/null); do
        len=${part#*:}
        part=${part%%:*}
        if [ "$len" = "$part" ]; then len=""; fi
        /usr/lib/mtd-utils/nanddump -q --oob --bb=dumpbad ${len:+-l $len} -f "$OUT/$part.dump" "/dev/$part"
    done
    for f in $(cat "$OUT/keepfiles" 2>/dev/null); do
        [ -f "$f" ] && mkdir -p "$OUT/files$(dirname "$f")" && cp "$f" "$OUT/files$f"
    done
    cat /proc/vmboard/nvram >"$OUT/nvram"
}
