"""Shared by the condition workloads (c*_*.py): the source file of a module
and the line of a statement in it, so that a breakpoint lands on the hot line
of the standard library as it is installed."""


def source_of(module):
    path = module.__file__
    if path.endswith('.pyc') or path.endswith('.pyo'):
        path = path[:-1]
    return path


def line_of(path, text, after=None):
    """The first line holding `text` (after the first line holding `after`)."""
    started = after is None
    n = 0
    for line in open(path):
        n += 1
        if not started:
            started = after in line
            continue
        if text in line:
            return n
    raise ValueError('%r not found in %s' % (text, path))
