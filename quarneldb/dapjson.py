"""A small, strict JSON codec for the debug protocol (Python 2.5 has none).

    loads(text, max_depth=MAX_DEPTH) -> value
    dumps(value, max_depth=MAX_DEPTH) -> str (ASCII only)

Decoding takes a str holding UTF-8 (or a unicode string) and gives dicts,
lists, unicode strings, ints or longs, floats, True, False and None. It
refuses, with JSONError and the offset of the fault: anything outside the
grammar (trailing commas, single quotes, comments, leading zeros, a bare
minus, NaN and Infinity, control characters inside strings, unknown escapes),
text after the value, invalid UTF-8, a lone or reversed surrogate escape, and
arrays or objects nested deeper than max_depth. A surrogate pair written as
two escapes is one character, as the protocol's peers mean it.

Encoding writes every non-ASCII character as a \\u escape (characters outside
the basic plane as a surrogate pair), so the output is ASCII whatever the
input; str values are read as UTF-8 (bytes that are not are kept as U+FFFD).
It refuses NaN and the infinities, dict keys that are not strings, values of
other types, and nesting deeper than max_depth (which also stops a cycle).
"""
import re
import sys

MAX_DEPTH = 64


class JSONError(ValueError):
    pass


_WS = re.compile(r'[ \t\n\r]*')
_NUMBER = re.compile(r'-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?')
# The plain run of a string: everything but the quote, the backslash and the
# control characters, which must be escaped.
_PLAIN = re.compile(u'[^"\\\\\x00-\x1f]*')
_ESCAPES = {u'"': u'"', u'\\': u'\\', u'/': u'/', u'b': u'\b', u'f': u'\f',
            u'n': u'\n', u'r': u'\r', u't': u'\t'}
_HEX4 = re.compile(u'[0-9a-fA-F]{4}')


def loads(text, max_depth=MAX_DEPTH):
    if isinstance(text, str):
        try:
            text = text.decode('utf-8')
        except UnicodeDecodeError, e:
            raise JSONError('invalid UTF-8 at byte %d' % e.start)
    elif not isinstance(text, unicode):
        raise JSONError('JSON text must be a string, not %s' % type(text).__name__)
    decoder = _Decoder(text, max_depth)
    pos = _WS.match(text, 0).end()
    value, pos = decoder.value(pos, 0)
    pos = _WS.match(text, pos).end()
    if pos != len(text):
        raise JSONError('unexpected text after the value at offset %d' % pos)
    return value


class _Decoder(object):

    def __init__(self, text, max_depth):
        self.text = text
        self.max_depth = max_depth

    def fail(self, what, pos):
        raise JSONError('%s at offset %d' % (what, pos))

    def value(self, pos, depth):
        text = self.text
        if pos >= len(text):
            self.fail('unexpected end of text', pos)
        c = text[pos]
        if c == u'"':
            return self.string(pos + 1)
        if c == u'{':
            return self.object(pos + 1, depth + 1)
        if c == u'[':
            return self.array(pos + 1, depth + 1)
        for word, value in ((u'true', True), (u'false', False), (u'null', None)):
            if text.startswith(word, pos):
                return value, pos + len(word)
        m = _NUMBER.match(text, pos)
        if m is None or m.end() == pos:
            self.fail('unexpected character %r' % c, pos)
        digits = text[pos:m.end()]
        if m.group(1) or m.group(2):
            value = float(digits)
            if value in (float('inf'), float('-inf')):
                self.fail('number out of range', pos)
            return value, m.end()
        return int(digits), m.end()

    def check_depth(self, depth, pos):
        if depth > self.max_depth:
            self.fail('nesting deeper than %d' % self.max_depth, pos)

    def array(self, pos, depth):
        self.check_depth(depth, pos - 1)
        text = self.text
        items = []
        pos = _WS.match(text, pos).end()
        if text.startswith(u']', pos):
            return items, pos + 1
        while True:
            value, pos = self.value(pos, depth)
            items.append(value)
            pos = _WS.match(text, pos).end()
            if text.startswith(u']', pos):
                return items, pos + 1
            if not text.startswith(u',', pos):
                self.fail("expected ',' or ']'", pos)
            pos = _WS.match(text, pos + 1).end()

    def object(self, pos, depth):
        self.check_depth(depth, pos - 1)
        text = self.text
        result = {}
        pos = _WS.match(text, pos).end()
        if text.startswith(u'}', pos):
            return result, pos + 1
        while True:
            if not text.startswith(u'"', pos):
                self.fail('expected a string key', pos)
            key, pos = self.string(pos + 1)
            pos = _WS.match(text, pos).end()
            if not text.startswith(u':', pos):
                self.fail("expected ':'", pos)
            pos = _WS.match(text, pos + 1).end()
            value, pos = self.value(pos, depth)
            result[key] = value
            pos = _WS.match(text, pos).end()
            if text.startswith(u'}', pos):
                return result, pos + 1
            if not text.startswith(u',', pos):
                self.fail("expected ',' or '}'", pos)
            pos = _WS.match(text, pos + 1).end()

    def string(self, pos):
        text = self.text
        parts = []
        while True:
            end = _PLAIN.match(text, pos).end()
            parts.append(text[pos:end])
            pos = end
            if pos >= len(text):
                self.fail('unterminated string', pos)
            c = text[pos]
            if c == u'"':
                return u''.join(parts), pos + 1
            if c != u'\\':
                self.fail('control character in a string', pos)
            esc = text[pos + 1:pos + 2]
            if esc in _ESCAPES:
                parts.append(_ESCAPES[esc])
                pos += 2
                continue
            if esc != u'u':
                self.fail('invalid escape', pos)
            code = self.hex4(pos)
            pos += 6
            if 0xdc00 <= code <= 0xdfff:
                self.fail('lone low surrogate', pos - 6)
            if 0xd800 <= code <= 0xdbff:
                if not text.startswith(u'\\u', pos):
                    self.fail('lone high surrogate', pos - 6)
                low = self.hex4(pos)
                if not 0xdc00 <= low <= 0xdfff:
                    self.fail('lone high surrogate', pos - 6)
                pos += 6
                parts.append(_pair(code, low))
            else:
                parts.append(unichr(code))

    def hex4(self, pos):
        m = _HEX4.match(self.text, pos + 2)
        if m is None:
            self.fail('invalid \\u escape', pos)
        return int(m.group(), 16)


def _pair(high, low):
    if sys.maxunicode > 0xffff:
        return unichr(0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00))
    return unichr(high) + unichr(low)


# ------------------------------------------------------------------ encoding

# In a narrow build a character outside the basic plane is two surrogates,
# each escaped on its own: together they are the pair.
_NEEDS_ESCAPE = re.compile(u'[\\\\"\x00-\x1f\x7f-%s]' % unichr(sys.maxunicode))
_SHORT = {u'"': '\\"', u'\\': '\\\\', u'\n': '\\n', u'\r': '\\r', u'\t': '\\t',
          u'\b': '\\b', u'\f': '\\f'}


def _escape(m):
    c = m.group()
    short = _SHORT.get(c)
    if short is not None:
        return short
    code = ord(c)
    if code > 0xffff:
        code -= 0x10000
        return '\\u%04x\\u%04x' % (0xd800 + (code >> 10), 0xdc00 + (code & 0x3ff))
    return '\\u%04x' % code


def _string(s):
    if isinstance(s, str):
        s = s.decode('utf-8', 'replace')
    return '"' + str(_NEEDS_ESCAPE.sub(_escape, s)) + '"'


def dumps(value, max_depth=MAX_DEPTH):
    out = []
    _encode(value, out, 0, max_depth)
    return ''.join(out)


def _encode(value, out, depth, max_depth):
    if value is None:
        out.append('null')
    elif value is True:
        out.append('true')
    elif value is False:
        out.append('false')
    elif isinstance(value, (str, unicode)):
        out.append(_string(value))
    elif isinstance(value, (int, long)):
        out.append(str(int(value)))
    elif isinstance(value, float):
        if value != value or value in (float('inf'), float('-inf')):
            raise JSONError('%r has no JSON form' % value)
        out.append(repr(value))
    elif isinstance(value, (list, tuple)):
        if depth >= max_depth:
            raise JSONError('nesting deeper than %d' % max_depth)
        out.append('[')
        first = True
        for item in value:
            if not first:
                out.append(',')
            first = False
            _encode(item, out, depth + 1, max_depth)
        out.append(']')
    elif isinstance(value, dict):
        if depth >= max_depth:
            raise JSONError('nesting deeper than %d' % max_depth)
        out.append('{')
        first = True
        for key, item in value.items():
            if not isinstance(key, (str, unicode)):
                raise JSONError('object key %r is not a string' % (key,))
            if not first:
                out.append(',')
            first = False
            out.append(_string(key))
            out.append(':')
            _encode(item, out, depth + 1, max_depth)
        out.append('}')
    else:
        raise JSONError('%s has no JSON form' % type(value).__name__)
