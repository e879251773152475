"""A loop raising and catching a KeyError in one frame, with the tracer
stopping on unhandled exceptions only."""

TITLE = 'a loop raising and catching a KeyError in one frame, unhandled-only mode'
GOAL = ('ratio', 1.5)
EXCEPTION_MODE = 2
ROUNDS = 20000


def run():
    d = {}
    for i in xrange(ROUNDS):
        try:
            d[i]
        except KeyError:
            pass
