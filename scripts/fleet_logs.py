"""What the run's logs tell: a recorder's console (the lines its script
prints, then the tail of the tool's log) and the server's nginx log."""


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
