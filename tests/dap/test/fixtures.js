// The programs the adapter tests debug, as lists of lines (line numbers in
// the comments are the ones the tests stop at).
'use strict';

const MAIN = [
  'import sys',                                   // 1
  'import helper',                                // 2
  '',                                             // 3
  'def total(items):',                            // 4
  '    s = 0',                                    // 5
  '    for x in items:',                          // 6
  '        s = s + helper.square(x)',             // 7
  '    return s',                                 // 8
  '',                                             // 9
  "data = {'numbers': [1, 2, 3], 'nested': {'deep': [10, [20, 30]]}, 'box': helper.Box(3)}",
  'long_list = range(2500)',                      // 11
  "result = total(data['numbers'])",              // 12
  "print 'result', result",                       // 13
  "if sys.argv[1:] == ['late']:",                 // 14
  '    import late',                              // 15
  '    late.run()',                               // 16
  "print 'done'",                                 // 17
];
const HELPER = [
  'class Box:',                                   // 1
  '    def __init__(self, size):',                // 2
  '        self.size = size',                     // 3
  '        self.items = range(size)',             // 4
  '',                                             // 5
  'def square(x):',                               // 6
  '    y = x * x',                                // 7
  '    return y',                                 // 8
];
const LATE = [
  '# imported only when asked',                   // 1
  'def run():',                                   // 2
  '    value = 42',                               // 3
  '    return value',                             // 4
];
const BUSY = [
  'import sys',                                   // 1
  "print 'started'",                              // 2
  'sys.stdout.flush()',                           // 3
  'n = 0',                                        // 4
  'while n >= 0:',                                // 5
  '    n = n + 1',                                // 6
  "print 'left the loop'",                        // 7
];
const EXC = [
  'class Custom(Exception):',                     // 1
  '    pass',                                     // 2
  '',                                             // 3
  'def handled(n):',                              // 4
  '    try:',                                     // 5
  '        raise ValueError(n)',                  // 6
  '    except Exception:',                        // 7
  '        return n',                             // 8
  '',                                             // 9
  'def fail():',                                  // 10
  "    raise Custom('boom')",                     // 11
  '',                                             // 12
  'handled(1)',                                   // 13
  'handled(2)',                                   // 14
  'fail()',                                       // 15
];

module.exports = { MAIN, HELPER, LATE, BUSY, EXC };
