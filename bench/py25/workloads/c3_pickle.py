"""pickle (the Python implementation) and cPickle round trips; a false
condition on the memo line of Pickler.save."""
import cPickle
import pickle

from condlines import line_of, source_of

TITLE = 'pickle and cPickle round trips, false condition in Pickler.save'
GOAL = ('floor', 1.5)


def data_set():
    return [{'n': i, 'name': 'item%d' % i, 'tags': ('a', 'b', i), 'f': i * 0.5}
            for i in range(300)]


def breakpoints(data):
    path = source_of(pickle)
    return [(path, line_of(path, 'x = self.memo.get(id(obj))', 'def save(self, obj)'),
             'obj is self')]


def run():
    d = data_set()
    for i in range(4):
        assert pickle.loads(pickle.dumps(d, i % 3)) == d
        assert cPickle.loads(cPickle.dumps(d, i % 3)) == d
