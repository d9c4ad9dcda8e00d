"""Running the host's commands for the fleet, and ending the run with a
message."""
import subprocess
import sys


def die(msg, code=2):
    print("fleet: " + msg, file=sys.stderr)
    sys.exit(code)


def run(argv, **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stdout[-2000:]))
    return r.stdout
