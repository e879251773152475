"""Recursion 50 deep, again and again."""

TITLE = 'recursion 50 deep'
GOAL = ('ratio', 1.15)
ROUNDS = 1000


def down(n):
    if n:
        return down(n - 1)
    return 0


def run():
    for k in xrange(ROUNDS):
        down(50)
