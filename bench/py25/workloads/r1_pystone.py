"""Lib/test/pystone.py of the interpreter's regression suite, extracted from
its archive by prepare."""
import os
import sys
import tarfile

import realwork

TITLE = 'pystone (Lib/test/pystone.py), 1500 loops'
KINDS = realwork.KINDS
LOOPS = 1500
ARCHIVE = os.environ.get('QD_LIB_TEST_ARCHIVE',
                         '/work/shared/cpython25/Python-2.5.6-Lib-test.tar.xz')


def _dir(data):
    return os.path.join(data, 'pystone')


def prepare(data):
    d = _dir(data)
    if not os.path.isdir(d):
        os.makedirs(d)
    target = os.path.join(d, 'pystone.py')
    if not os.path.exists(target):
        # The 2.5 tarfile module reads no xz: the tar command does.
        rc = os.system('tar -xJf %s -C %s --strip-components=2 Lib/test/pystone.py'
                       % (ARCHIVE, d))
        if rc != 0 or not os.path.exists(target):
            raise SystemExit('cannot extract pystone.py from ' + ARCHIVE)
    realwork.prepare(sys.modules[__name__], data, 'r1_pystone')


_pystone = []


def setup(data):
    sys.path.insert(0, _dir(data))
    import pystone
    _pystone.append(pystone)


def run():
    _pystone[0].pystones(LOOPS)
