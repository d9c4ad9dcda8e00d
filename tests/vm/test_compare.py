#!/usr/bin/env python3
"""compare.py holds the sandbox's run against the kernel's: it passes on
runs that differ only by the kernel's own facts (ECC bytes, bad block
markers, console order, clock times) and fails on every other difference."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE, SPARE, BLOCK = 0x800, 64, 0x20000
SIZE = 2 * BLOCK
BAD = BLOCK  # the second block is bad


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())


class Run:
    """Both sides of one scenario's run, alike unless a test changes them."""

    def __init__(self, root):
        self.inp, self.kernel, self.keep = (os.path.join(root, n) for n in ('in', 'kernel', 'keep'))
        write(os.path.join(self.inp, 'board/sim/mtd.conf'),
              'mtd0 type=nand size=0x%x erasesize=0x%x writesize=0x%x bad=0x%x\n' % (SIZE, BLOCK, PAGE, BAD))
        self.image = bytes((i * 7) % 251 for i in range(3 * PAGE))
        write(os.path.join(self.inp, 'img'), self.image)
        self.data = bytearray(self.image + b'\xff' * (SIZE - len(self.image)))
        self.spare = bytearray(b'\xff' * (SIZE // PAGE * SPARE))
        # The kernel's own spare bytes: ECC of the written pages, the marker.
        self.kspare = bytearray(self.spare)
        for page in range(3):
            self.kspare[page * SPARE + 40:page * SPARE + 64] = bytes(range(24))
        for page in (BAD // PAGE, BAD // PAGE + 1):
            self.kspare[page * SPARE] = 0
        self.kconsole = '$ update flashcp img /dev/mtd0\nTo decrypt -f a\nTo decrypt -f b\nexit 0\n'
        self.sconsole = '$ update flashcp img /dev/mtd0\nTo decrypt -f b\nTo decrypt -f a\nexit 0\n'
        self.record = 'Previous Verion: A\nMon Jan  4 19:59:45 UTC 2027\n'
        self.srecord = 'Previous Verion: A\nMon Jan  4 20:01:02 UTC 2027\n'
        self.knvram, self.snvram = {'sync_mmap': '1'}, {'sync_mmap': '1'}
        self.status = '0\n'

    def lay_out(self):
        k, s = self.kernel, self.keep
        if self.status is not None:
            write(os.path.join(k, 'status'), self.status)
        write(os.path.join(k, 'console'), self.kconsole)
        write(os.path.join(k, 'readback'), 'mtd0\n')
        write(os.path.join(k, 'expect'), 'mtd0 0 img\n')
        write(os.path.join(k, 'keepfiles'), '/var/record\n')
        write(os.path.join(k, 'files/var/record'), self.record)
        write(os.path.join(k, 'nvram'), ''.join('%s=%s\n' % kv for kv in self.knvram.items()))
        dump = b''.join(bytes(self.kdata[p * PAGE:(p + 1) * PAGE]) +
                        bytes(self.kspare[p * SPARE:(p + 1) * SPARE]) for p in range(SIZE // PAGE))
        write(os.path.join(k, 'mtd0.dump'), dump)
        write(os.path.join(s, 'tmp/out/console'), self.sconsole)
        write(os.path.join(s, 'dev/mtd0'), bytes(self.data))
        write(os.path.join(s, 'sim/oob/mtd0'), bytes(self.spare))
        write(os.path.join(s, 'var/record'), self.srecord)
        for name, value in self.snvram.items():
            write(os.path.join(s, 'sim/nvram', name), value)

    @property
    def kdata(self):
        return getattr(self, '_kdata', self.data)

    def compare(self):
        self.lay_out()
        p = subprocess.run([sys.executable, os.path.join(HERE, 'compare.py'), self.inp, self.kernel, self.keep],
                           capture_output=True, text=True)
        return p.returncode, p.stdout


class CompareTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='vm_compare_')
        self.run_ = Run(self.root)

    def tearDown(self):
        shutil.rmtree(self.root)

    def test_kernel_facts_alone_pass(self):
        self.assertEqual(self.run_.compare(), (0, ''))

    def test_each_difference_fails(self):
        def data(r):
            r._kdata = bytearray(r.data)
            r._kdata[PAGE + 5] ^= 1

        def spare(r):
            r.kspare[2 * SPARE + 3] = 0x12  # not an ECC byte, not a bad block's

        def console(r):
            r.kconsole = r.kconsole.replace('exit 0', 'exit 1')

        def record(r):
            r.record = r.record.replace('A', 'B')

        def nvram(r):
            r.knvram = {'sync_mmap': '0'}

        def unfinished(r):
            r.status = None

        def image(r):
            r.data[0] ^= 0xff
            r._kdata = r.data

        cases = [(data, 'mtd0 data differs at 0x805'), (spare, 'mtd0 spare bytes differ at 0x83'),
                 (console, "only the kernel side printed 'exit 1'"), (record, '/var/record differs'),
                 (nvram, 'NVRAM variables'), (unfinished, 'the VM did not finish'),
                 (image, 'mtd0 does not hold img at 0x0')]
        for change, message in cases:
            with self.subTest(change.__name__):
                run = Run(tempfile.mkdtemp(dir=self.root))
                change(run)
                status, out = run.compare()
                self.assertEqual(status, 1, out)
                self.assertIn(message, out)


if __name__ == '__main__':
    unittest.main()
