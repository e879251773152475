"""Exception-heavy code: KeyError caught, getattr with a default over a
missing attribute, StopIteration ending hand-driven iterators."""
import sys

import realwork

TITLE = 'KeyError / getattr-default / StopIteration loop'
KINDS = realwork.KINDS
ROUNDS = 4000


class Thing(object):
    present = 1


def lookups(d, i):
    try:
        return d[i]
    except KeyError:
        return None


def drain(seq):
    it = iter(seq)
    n = 0
    while 1:
        try:
            it.next()
        except StopIteration:
            break
        n += 1
    return n


def prepare(data):
    realwork.prepare(sys.modules[__name__], data, 'r4_exceptions')


def run():
    d = {0: 0}
    t = Thing()
    total = 0
    for i in xrange(ROUNDS):
        if lookups(d, i) is None:
            total += 1
        total += getattr(t, 'missing', 0) + getattr(t, 'present', 0)
        total += drain((i, i))
    return total
