"""Recursion: building and walking binary trees, and a recursive
permutation count, a few hundred frames deep at most."""
import sys

import realwork

TITLE = 'recursion: trees built and walked, permutations counted'
KINDS = realwork.KINDS


def build(depth):
    if depth == 0:
        return None
    return (build(depth - 1), depth, build(depth - 1))


def walk(node):
    if node is None:
        return 0
    left, value, right = node
    return walk(left) + value + walk(right)


def chain(n):
    if n == 0:
        return 0
    return 1 + chain(n - 1)


def perms(items):
    if len(items) <= 1:
        return 1
    n = 0
    for i in range(len(items)):
        n += perms(items[:i] + items[i + 1:])
    return n


def prepare(data):
    realwork.prepare(sys.modules[__name__], data, 'r6_recursion')


def run():
    for r in range(3):
        walk(build(11))
        chain(300)
    perms(range(6))
