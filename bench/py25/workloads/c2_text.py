"""textwrap, difflib and re over generated text; a false condition on the
loop line of TextWrapper._wrap_chunks."""
import difflib
import re
import textwrap

from condlines import line_of, source_of

TITLE = 'textwrap + difflib + re, false condition in _wrap_chunks'
GOAL = ('floor', 1.5)

WORDS = ('alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi '
         'omicron pi rho sigma tau upsilon phi chi psi omega').split()


def text(n, shift):
    return ' '.join([WORDS[(i * 7 + shift) % len(WORDS)] for i in range(n)])


def breakpoints(data):
    path = source_of(textwrap)
    return [(path, line_of(path, 'while chunks:', 'def _wrap_chunks'), 'self is None')]


def run():
    a = textwrap.wrap(text(3000, 0), 50)
    b = textwrap.wrap(text(3000, 3), 50)
    list(difflib.unified_diff(a, b))
    words = re.findall(r'\b\w+a\b', ' '.join(a))
    return len(words)
