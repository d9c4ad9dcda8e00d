# Sourced by each scenario's run.sh, in the VM (ENV=kernel) and in the
# sandbox (ENV=devsim) alike: IN holds the inputs, OUT takes the results.

cd "$IN" || exit 1

# step COMMAND...: runs COMMAND; the command line, everything it prints and
# its exit status go to OUT/console, which both sides must show alike.
step() {
    echo "\$ $*" >>"$OUT/console"
    "$@" >>"$OUT/console" 2>&1
    echo "exit $?" >>"$OUT/console"
}

# readback mtdN...: the partitions whose data and spare bytes are compared.
# The kernel's are read through its own interface (nanddump, pages with
# their spare bytes, bad blocks as they read); the sandbox's are its kept
# flash files.
readback() {
    for part in "$@"; do
        echo "$part" >>"$OUT/readback"
        if [ "$ENV" = kernel ]; then
            /usr/lib/mtd-utils/nanddump -q --oob --bb=dumpbad -f "$OUT/$part.dump" "/dev/$part"
        fi
    done
}

# expect mtdN OFFSET FILE: the partition holds FILE at OFFSET (both sides).
expect() {
    echo "$1 $2 $3" >>"$OUT/expect"
}
