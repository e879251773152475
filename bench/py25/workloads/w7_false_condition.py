"""One breakpoint whose condition is false, on a line run 10^5 times."""
import loop

TITLE = 'a breakpoint whose condition is false on a line run 10^5 times'
GOAL = ('bdb', 10.0)
ROUNDS = 100000


def breakpoints(data):
    path = __file__
    if path.endswith('.pyc'):
        path = path[:-1]
    return [(path, line, 'i < 0') for line in loop.marked_lines(path, '# cond')]


def run():
    i = 0
    while i < ROUNDS:
        i += 1                  # cond
