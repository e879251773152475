"""Exceptions raised and caught: KeyError, getattr with a default,
StopIteration; a false condition on the line that raises the KeyError."""
from condlines import line_of

TITLE = 'KeyError / getattr-default / StopIteration loop, false condition on the raising line'
GOAL = ('floor', 1.5)
ROUNDS = 6000


class Thing(object):
    pass


def lookup(d, k):
    try:
        return d[k]             # cond
    except KeyError:
        return None


def run():
    d = {}
    t = Thing()
    n = 0
    for i in xrange(ROUNDS):
        if lookup(d, i) is None:
            n += 1
        n += getattr(t, 'missing', 1)
        it = iter(())
        try:
            it.next()
        except StopIteration:
            n += 1
    return n


def breakpoints(data):
    path = __file__
    if path.endswith('.pyc'):
        path = path[:-1]
    return [(path, line_of(path, '# cond'), 'k < 0')]
