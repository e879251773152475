"""pickle and cPickle round trips of a nested structure of dicts, lists,
tuples, strings, numbers and instances."""
import cPickle
import pickle
import sys

import realwork

TITLE = 'pickle and cPickle round trips'
KINDS = realwork.KINDS
ROUNDS = 4


class Point(object):
    def __init__(self, x, y):
        self.x = x
        self.y = y


class Old:
    def __init__(self, name):
        self.name = name
        self.tags = [name, name.upper()]


def _data():
    items = []
    for i in range(60):
        items.append({'id': i, 'name': 'item%d' % i, 'point': Point(i, -i),
                      'old': Old('o%d' % i), 'values': [i * 0.5, i, long(i) << 40],
                      'pair': (i, str(i)), 'flag': i % 2 == 0, 'none': None})
    return {'items': items, 'index': dict([(i, items[i]) for i in range(0, 60, 7)])}


def prepare(data):
    realwork.prepare(sys.modules[__name__], data, 'r3_pickle')


def run():
    obj = _data()
    for r in xrange(ROUNDS):
        for proto in (0, 2):
            pickle.loads(pickle.dumps(obj, proto))
            cPickle.loads(cPickle.dumps(obj, proto))
