"""hasattr over a __getattr__ that raises AttributeError, and list() over an
iterator whose next() raises StopIteration, in a loop, with the tracer
stopping on unhandled exceptions only: exceptions C code catches, which the
handler walk cannot see caught (it says it cannot tell) and never stops on."""

TITLE = 'hasattr and list() catching what Python code raised, unhandled-only mode'
GOAL = ('ratio', 3.0)
EXCEPTION_MODE = 2
ROUNDS = 5000


class Lazy(object):
    def __getattr__(self, name):
        raise AttributeError(name)


class Two(object):
    def __init__(self):
        self.n = 0

    def __iter__(self):
        return self

    def next(self):
        self.n += 1
        if self.n > 2:
            raise StopIteration
        return self.n


def run():
    lazy = Lazy()
    for i in xrange(ROUNDS):
        hasattr(lazy, 'x')
        list(Two())
