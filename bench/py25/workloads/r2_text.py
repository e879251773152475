"""Standard-library text processing: textwrap, difflib and re over about
20 kB of generated text."""
import difflib
import re
import sys
import textwrap

import realwork

TITLE = 'textwrap + difflib + re over 20 kB of text'
KINDS = realwork.KINDS
WORDS = ('alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi '
         'omicron pi rho sigma tau upsilon phi chi psi omega').split()


def _text(seed, n):
    out = []
    x = seed
    for i in xrange(n):
        x = (x * 1103515245 + 12345) & 0x7fffffff
        out.append(WORDS[x % len(WORDS)])
        if x % 11 == 0:
            out.append('%d.' % (x % 1000))
    return ' '.join(out)


_texts = []


def prepare(data):
    realwork.prepare(sys.modules[__name__], data, 'r2_text')


def setup(data):
    _texts.append(_text(1, 3000))
    _texts.append(_text(1, 2900) + ' ' + _text(7, 100))


def run():
    a, b = _texts
    wa = textwrap.wrap(a, 60)
    wb = textwrap.wrap(b, 60)
    textwrap.fill(a[:4000], 40)
    list(difflib.unified_diff(wa, wb, 'a', 'b', lineterm=''))
    difflib.SequenceMatcher(None, wa[:40], wb[:40]).ratio()
    numbers = re.compile(r'(\d+)\.')
    numbers.findall(a)
    re.sub(r'\b(\w)(\w*)a\b', lambda m: m.group(1).upper() + m.group(2), b)
    re.split(r'\s+(?=psi|chi)', a)
