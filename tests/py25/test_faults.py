"""Faults found by running the module under stress in the real interpreter:
conditions that a NUL byte would cut short, and code nested deeper than the C
stack could walk."""
import os
import subprocess
import sys
import unittest

import quarnel25pydebug as qd
from qdtest import TracerTest, cases, expand_cases


class NulConditionTest(TracerTest):

    @cases([
        ('str', 'x == 2\0 or True', 'str'),
        ('unicode', u'\0x', 'unicode'),
        ('trailing NUL', 'x == 2\0', 'str'),
    ])
    def test_refused_before_an_id_is_taken(self, cond, type_name):
        self.client.init()
        try:
            qd.set_break('/f.py', 7, 1, 0, cond, 0)
        except TypeError, e:
            self.assertEqual(str(e), 'tracer_set_break() argument 5 must be string '
                             'without null bytes, not %s' % type_name)
        else:
            self.fail('set_break accepted a condition holding a NUL')
        self.assertEqual(qd.get_breaks('/f.py', 7), [])
        self.assertEqual(qd.get_file_breaks('/f.py'), [])
        self.assertEqual(qd.set_break('/f.py', 7, 1, 0, 'x == 2', 0), 1)
        self.assertEqual(qd.get_breaks('/f.py', 7), [(1, 1, 0, 'x == 2', 0, 0)])

    def test_same_words_as_set_breaks_cond(self):
        self.client.init()
        qd.set_break('/f.py', 7, 1, 0, None, 0)
        messages = []
        for call in (lambda: qd.set_break('/f.py', 7, 1, 0, 'a\0b', 0),
                     lambda: qd.set_breaks_cond('/f.py', 7, 'a\0b')):
            try:
                call()
            except TypeError, e:
                messages.append(str(e).split(' ', 3)[3])
        self.assertEqual(messages, ['must be string without null bytes, not str'] * 2)
        self.assertEqual(qd.get_breaks('/f.py', 7), [(1, 1, 0, None, 0, 0)])

NulConditionTest = expand_cases(NulConditionTest)


if __name__ == '__main__':
    unittest.main()
