#!/bin/sh
# A fleet of sandboxed recorders updating at once from one server over a
# simulated network with loss, delay and outages; see docs/fleet.md.
#   scripts/fleet.sh N [--loss P] [--delay MS[+JITTER]] [--outage S@FRACTION]
#                      [--transport https|http|tftp] [--board DIR]
#                      [--package FILE --images DIR] [--build DIR]
#                      [--time-limit SECONDS] [--keep-run DIR] [--quick-pauses]
exec python3 "$(dirname "$0")/fleet.py" "$@"
