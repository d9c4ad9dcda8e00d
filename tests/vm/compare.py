#!/usr/bin/env python3
"""Holds the sandbox's run of a scenario against the kernel's.

compare.py IN KERNEL_OUT DEVSIM_KEEP: both sides must have run to the end,
printed the same console, and left the same data and spare bytes in every
partition read back; each image expected must be on the kernel's flash.
Spare bytes that the kernel itself fills (the software ECC of each written
page, the bad block marker) are its facts, not the sandbox's: they are left
out of the comparison, and listed in sim/README.md. Prints each difference
and exits 1 when there is one.
"""
import collections
import os
import re
import struct
import subprocess
import tempfile
import zlib
import sys

ECC = range(40, 64)  # the kernel's software ECC bytes of a 2 KiB page's spare area


def geometry(board):
    parts = {}
    for line in open(os.path.join(board, 'sim', 'mtd.conf')):
        words = line.split('#')[0].split()
        if not words:
            continue
        f = dict(w.split('=', 1) for w in words[1:] if '=' in w)
        page = int(f['writesize'], 16)
        parts[words[0]] = {
            'size': int(f['size'], 16),
            'erase': int(f['erasesize'], 16),
            'page': page,
            'spare': int(f.get('oobsize', hex(page // 32)), 16),
            'bad': [int(b, 16) for b in f.get('bad', '').split(',') if b],
            'name': f.get('name', words[0]),
        }
    return parts


def console(text):
    """The console's lines, as a multiset: the tool's stages, its watch and
    its decryptions print side by side, and the order of their lines is the
    scheduler's on either side."""
    return collections.Counter(text.decode(errors='replace').split('\n'))


def dated(text):
    """TEXT with its clock times (date's format) as DATE: the two runs differ in them."""
    return re.sub(rb'[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [A-Z]+ [0-9]{4}', b'DATE', text)


def judged(judge, name, data):
    """A boot environment copy on the kernel's flash as a real U-Boot (JUDGE,
    scripts/uboot-judge.sh) loads it: a copy whose CRC word holds must load,
    with the variables it holds; one whose word holds for neither size must
    be refused."""
    size = next((n for n in (0x20000, 0x80000)
                 if len(data) >= n and zlib.crc32(data[4:n]) == struct.unpack('<I', data[:4])[0]), None)
    with tempfile.NamedTemporaryFile() as f:
        f.write(data[:size or 0x20000])
        f.flush()
        p = subprocess.run([judge, 'judge', hex(size or 0x20000), f.name], capture_output=True, text=True)
    lines = p.stdout.splitlines()
    if size is None:
        return [] if lines[:1] == ['invalid'] else ['%s: no CRC holds, but U-Boot loads it: %s' % (name, lines)]
    wanted = [v.decode(errors='replace') for v in data[4:size].split(b'\0')]
    wanted = wanted[:wanted.index('')] if '' in wanted else wanted
    if lines[:1] != ['valid']:
        return ['%s: valid by its CRC, but U-Boot refuses it (%s)' % (name, p.stdout.strip() or p.stderr.strip())]
    # Those U-Boot sets itself at every boot it names apart, whatever the copy holds.
    own = {line.split(' ', 1)[1] for line in lines[1:] if line.startswith('set-by-boot ')}
    loaded = [line for line in lines[1:] if not line.startswith('set-by-boot ')]
    wanted = [v for v in wanted if v.split('=', 1)[0] not in own]
    if sorted(loaded) != sorted(wanted):
        return ['%s: U-Boot loads the variables %s, the copy holds %s' % (name, loaded, wanted)]
    return []


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def ranges(offsets):
    """Consecutive offsets as 0xA-0xB texts, the first few."""
    out, start, prev = [], None, None
    for o in offsets:
        if start is None:
            start = prev = o
        elif o == prev + 1:
            prev = o
        else:
            out.append((start, prev))
            start = prev = o
    if start is not None:
        out.append((start, prev))
    texts = ['0x%x-0x%x' % r if r[0] != r[1] else '0x%x' % r[0] for r in out[:6]]
    return ', '.join(texts) + (' ...' if len(out) > 6 else '')


def main():
    inp, kernel, keep = sys.argv[1:4]
    faults = []
    status = os.path.join(kernel, 'status')
    if not os.path.exists(status):
        faults.append('the VM did not finish its run (see %s)' % os.path.join(kernel, 'serial.log'))
    elif read(status).strip() != b'0':
        faults.append('the VM run.sh ended with %s' % read(status).strip().decode())
    dout = os.path.join(keep, 'tmp', 'out')
    if not os.path.isdir(dout):
        faults.append('the sandbox did not run (see %s.log)' % keep)
    if faults:
        print('\n'.join(faults))
        return 1

    kl = console(read(os.path.join(kernel, 'console')))
    dl = console(read(os.path.join(dout, 'console')))
    if kl != dl:
        for line in sorted((kl - dl).keys())[:5]:
            faults.append('console: only the kernel side printed %r' % line[:200])
        for line in sorted((dl - kl).keys())[:5]:
            faults.append('console: only the sandbox printed %r' % line[:200])

    parts = geometry(os.path.join(inp, 'board'))
    wanted = read(os.path.join(kernel, 'readback')).decode().split()
    kdata = {}
    for entry in wanted:
        name, _, length = entry.partition(':')
        g = parts[name]
        length = int(length, 0) if length else g['size']
        dump = read(os.path.join(kernel, name + '.dump'))
        unit = g['page'] + g['spare']
        if len(dump) != length // g['page'] * unit:
            faults.append('%s: nanddump gave %d bytes' % (name, len(dump)))
            continue
        data = b''.join(dump[p:p + g['page']] for p in range(0, len(dump), unit))
        spare = b''.join(dump[p + g['page']:p + unit] for p in range(0, len(dump), unit))
        kdata[name] = data
        sdata = read(os.path.join(keep, 'dev', name))[:length]
        oobfile = os.path.join(keep, 'sim', 'oob', name)
        sspare = read(oobfile)[:len(spare)] if os.path.exists(oobfile) else b''
        sspare += b'\xff' * (len(spare) - len(sspare))
        if data != sdata:
            diff = [i for i in range(min(len(data), len(sdata))) if data[i] != sdata[i]]
            faults.append('%s data differs at %s' % (name, ranges(diff)))
        # Marker bytes of a bad block (its first two pages) and the ECC
        # bytes are the kernel's own.
        badpages = set()
        for b in g['bad']:
            badpages.update({b // g['page'], b // g['page'] + 1})
        diff = []
        for i in range(len(spare)):
            page, pos = divmod(i, g['spare'])
            if spare[i] == sspare[i] or pos in ECC or page in badpages:
                continue
            diff.append(i)
        if diff:
            faults.append('%s spare bytes differ at %s' % (name, ranges(diff)))

    kpath = os.path.join(kernel, 'keepfiles')
    for path in (read(kpath).decode().split() if os.path.exists(kpath) else []):
        kfile, sfile = os.path.join(kernel, 'files' + path), os.path.join(keep, path.lstrip('/'))
        if not os.path.exists(kfile) and not os.path.exists(sfile):
            continue
        if not os.path.exists(kfile) or not os.path.exists(sfile):
            faults.append('%s: on the kernel side %s, in the sandbox %s' % (
                path, 'present' if os.path.exists(kfile) else 'missing',
                'present' if os.path.exists(sfile) else 'missing'))
        elif dated(read(kfile)) != dated(read(sfile)):
            faults.append('%s differs: kernel %r, sandbox %r' % (path, read(kfile)[:300], read(sfile)[:300]))

    # The variables set through the NVRAM driver, on both sides.
    nvdir = os.path.join(keep, 'sim', 'nvram')
    snv = sorted('%s=%s' % (n, read(os.path.join(nvdir, n)).decode(errors='replace'))
                 for n in (os.listdir(nvdir) if os.path.isdir(nvdir) else []))
    knvfile = os.path.join(kernel, 'nvram')
    if os.path.exists(knvfile):
        knv = sorted(read(knvfile).decode(errors='replace').splitlines())
        if knv != snv:
            faults.append('NVRAM variables: kernel %s, sandbox %s' % (knv, snv))

    judge = os.environ.get('UBOOT_JUDGE')
    if judge:
        for name, data in kdata.items():
            if parts[name].get('name') in ('env', 'backenv'):
                faults += judged(judge, name, data)

    epath = os.path.join(kernel, 'expect')
    for line in (read(epath).decode().splitlines() if os.path.exists(epath) else []):
        name, off, image = line.split()
        img, off = read(os.path.join(inp, image)), int(off, 0)
        if name in kdata and kdata[name][off:off + len(img)] != img:
            faults.append('%s does not hold %s at 0x%x' % (name, image, off))
    if faults:
        print('\n'.join(faults))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
