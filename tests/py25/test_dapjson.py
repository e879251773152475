"""The debug protocol's JSON codec (quarneldb/dapjson.py), alone: what it
reads, what it refuses and where, what it writes, and its depth limit."""
import os
import sys
import unittest

sys.path.insert(0, os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 '..', '..')))
from quarneldb import dapjson

# text -> value
DECODED = [
    ('0', 0), ('-0', 0), ('12', 12), ('-7', -7), ('123456789012345678901234567890',
                                                   123456789012345678901234567890L),
    ('1.5', 1.5), ('-2.5e3', -2500.0), ('1E-2', 0.01), ('0.0', 0.0), ('1e308', 1e308),
    ('true', True), ('false', False), ('null', None),
    ('""', u''), ('"a b"', u'a b'),
    (r'"\" \\ \/ \b \f \n \r \t"', u'" \\ / \b \f \n \r \t'),
    (r'"\u00e9\u20AC"', u'\xe9\u20ac'),
    ('"\xc3\xa9"', u'\xe9'),                        # UTF-8 in the text
    (r'"\ud83d\ude00"', u'\U0001f600'),             # a surrogate pair: one character
    ('"\xf0\x9f\x98\x80"', u'\U0001f600'),
    ('[]', []), ('{}', {}), (' \t\r\n[ 1 , [ ] ]\n', [1, []]),
    ('{"a": {"b": [null, {"c": "d"}]}}', {u'a': {u'b': [None, {u'c': u'd'}]}}),
    ('{"k": 1, "k": 2}', {u'k': 2}),                # the last of a repeated key
]

# text -> the start of the error message
REFUSED = [
    ('', 'unexpected end of text'), ('   ', 'unexpected end of text'),
    ('[1,]', 'unexpected character'), ('{"a": 1,}', 'expected a string key'),
    ('[1 2]', "expected ',' or ']'"), ('{"a" 1}', "expected ':'"),
    ('{"a": 1 "b": 2}', "expected ',' or '}'"), ('{1: 2}', 'expected a string key'),
    ("'a'", 'unexpected character'), ('01', 'unexpected text after the value'),
    ('-', 'unexpected character'), ('1.', 'unexpected text after the value'),
    ('.5', 'unexpected character'), ('+1', 'unexpected character'),
    ('NaN', 'unexpected character'), ('Infinity', 'unexpected character'),
    ('1e400', 'number out of range'), ('tru', 'unexpected character'),
    ('[1] x', 'unexpected text after the value'), ('// c\n1', 'unexpected character'),
    ('"abc', 'unterminated string'), ('"a\nb"', 'control character in a string'),
    ('"a\x00"', 'control character in a string'), (r'"\x41"', 'invalid escape'),
    (r'"\u12"', 'invalid \\u escape'), (r'"\ud800"', 'lone high surrogate'),
    (r'"\ud800x"', 'lone high surrogate'), (r'"\ud800\u0041"', 'lone high surrogate'),
    (r'"\udc00\ud800"', 'lone low surrogate'), ('"\xff"', 'invalid UTF-8'),
    ('"\xc3"', 'invalid UTF-8'),
]

# value -> text (dicts of one key: the order of keys is the dict's)
ENCODED = [
    (None, 'null'), (True, 'true'), (False, 'false'), (0, '0'), (-3, '-3'),
    (2 ** 70, '1180591620717411303424'), (1.5, '1.5'), (-0.25, '-0.25'), (1e100, '1e+100'),
    ('', '""'), (u'a"b\\c', r'"a\"b\\c"'), ('\n\r\t\b\f', r'"\n\r\t\b\f"'),
    ('\x01\x1f\x7f', r'"\u0001\u001f\u007f"'), (u'\xe9', r'"\u00e9"'),
    ('caf\xc3\xa9', r'"caf\u00e9"'), ('\xff', r'"\ufffd"'),  # a str is read as UTF-8
    (u'\U0001f600', r'"\ud83d\ude00"'), ([1, [2, []], ()], '[1,[2,[]],[]]'),
    ({'a': [None]}, '{"a":[null]}'), ({u'\xe9': 1}, r'{"\u00e9":1}'),
]

NOT_ENCODED = [
    (float('nan'), 'has no JSON form'), (float('inf'), 'has no JSON form'),
    ({1: 2}, 'object key 1 is not a string'), (object(), 'object has no JSON form'),
    (set([1]), 'set has no JSON form'),
]


def nested(depth, kind='['):
    close = {'[': ']', '{"a":': '}'}[kind]
    return kind * depth + '1' + close * depth


class DecodeTest(unittest.TestCase):

    def test_decoded(self):
        for text, value in DECODED:
            self.assertEqual(dapjson.loads(text), value, text)
            self.assertEqual(type(dapjson.loads(text)), type(value), text)

    def test_unicode_text(self):
        self.assertEqual(dapjson.loads(u'["\xe9"]'), [u'\xe9'])

    def test_refused_with_offset(self):
        for text, message in REFUSED:
            try:
                dapjson.loads(text)
            except dapjson.JSONError, e:
                self.failUnless(str(e).startswith(message), '%r: %s' % (text, e))
            else:
                self.fail('%r was accepted' % text)
        try:
            dapjson.loads('[1, 2, x]')
        except dapjson.JSONError, e:
            self.assertEqual(str(e), "unexpected character u'x' at offset 7")

    def test_not_a_string(self):
        self.assertRaises(dapjson.JSONError, dapjson.loads, 5)
        self.assertRaises(dapjson.JSONError, dapjson.loads, None)

    def test_depth_limit(self):
        for kind in ('[', '{"a":'):
            self.assertEqual(dapjson.loads(nested(64, kind), 64) is not None, True)
            self.assertRaises(dapjson.JSONError, dapjson.loads, nested(65, kind), 64)
            self.assertRaises(dapjson.JSONError, dapjson.loads, nested(4, kind), 3)
        # Far past the limit the refusal comes before any recursion limit.
        self.assertRaises(dapjson.JSONError, dapjson.loads, '[' * 100000)


class EncodeTest(unittest.TestCase):

    def test_encoded(self):
        for value, text in ENCODED:
            self.assertEqual(dapjson.dumps(value), text, repr(value))

    def test_output_is_ascii(self):
        text = dapjson.dumps({u'k\u20ac': [u'\U0001f600\xe9', 'z\xc3\xa9']})
        self.assertEqual(type(text), str)
        text.decode('ascii')

    def test_not_encoded(self):
        for value, message in NOT_ENCODED:
            try:
                dapjson.dumps(value)
            except dapjson.JSONError, e:
                self.failUnless(message in str(e), '%r: %s' % (value, e))
            else:
                self.fail('%r was encoded' % (value,))

    def test_depth_limit_stops_a_cycle(self):
        cycle = []
        cycle.append(cycle)
        try:
            self.assertRaises(dapjson.JSONError, dapjson.dumps, cycle)
        finally:
            del cycle[:]
        self.assertRaises(dapjson.JSONError, dapjson.dumps, [[[1]]], 2)
        self.assertEqual(dapjson.dumps([[[1]]], 3), '[[[1]]]')

    def test_round_trip(self):
        value = {u'seq': 3, u'type': u'response', u'body': {
            u'variables': [{u'name': u'x\u20ac', u'value': u'"\\\n\U0001f600', u'n': -1.25e-7}],
            u'flags': [True, False, None, 0, 2 ** 64]}}
        self.assertEqual(dapjson.loads(dapjson.dumps(value)), value)
        for number in (0.1, 1.0 / 3, 1e-300, 123456789.125):
            self.assertEqual(dapjson.loads(dapjson.dumps(number)), number)


if __name__ == '__main__':
    unittest.main()
