"""Recursion 50 deep, a false condition on the recursive line."""
from condlines import line_of

TITLE = 'recursion 50 deep, false condition on the recursive line'
GOAL = ('floor', None)
ROUNDS = 1500


def down(n):
    if n == 0:
        return 0
    return down(n - 1) + 1      # cond


def run():
    for i in xrange(ROUNDS):
        down(50)


def breakpoints(data):
    path = __file__
    if path.endswith('.pyc'):
        path = path[:-1]
    return [(path, line_of(path, '# cond'), 'n < 0')]
