"""As the colliding workload, but the 20 files are imported before tracing
starts, so every breakpoint is resolved to its module."""
import os
import sys

import loop
import w4_colliding_bps as w4

TITLE = 'the same, the 20 files imported (breakpoints resolved)'
GOAL = ('ratio', 1.5)
USE_IMPORT_HOOK = 1

run = loop.run
prepare = w4.prepare
breakpoints = w4.breakpoints


def setup(data):
    sys.path.insert(0, os.path.join(data, 'other'))
    for k in range(w4.FILES):
        __import__('qdbench_o%02d' % k)
