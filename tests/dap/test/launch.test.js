// The adapter launching programs, driven by VS Code's DebugClient.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const s = require('./support');

const { MAIN, HELPER, LATE, BUSY, EXC } = require('./fixtures');

describe('launch', function () {
  let dir, dc, main, helper, late, busy;

  beforeEach(async function () {
    dir = s.program({ 'main.py': MAIN, 'helper.py': HELPER, 'late.py': LATE,
                      'busy.py': BUSY, 'exc.py': EXC });
    main = path.join(dir, 'main.py');
    helper = path.join(dir, 'helper.py');
    late = path.join(dir, 'late.py');
    busy = path.join(dir, 'busy.py');
    dc = await s.client();
  });

  afterEach(async function () {
    await s.finish(dc);
    s.removeDir(dir);
  });

  async function value(expression, frameId, context) {
    const r = await dc.evaluateRequest({ expression, frameId, context: context || 'watch' });
    return r.body.result;
  }

  it('stops on entry, steps in, over and out, and pages the stack', async function () {
    const entry = dc.waitForEvent('stopped');
    await s.launch(dc, { program: main, stopOnEntry: true });
    await s.stopped(dc, { reason: 'entry', path: main, line: 1 }, entry);
    await dc.setBreakpointsRequest({ source: { path: main }, breakpoints: [{ line: 12 }] });

    const steps = [
      ['continue', { reason: 'breakpoint', path: main, line: 12 }],
      ['stepIn', { reason: 'step', path: main, line: 5, name: 'total' }],
      ['next', { reason: 'step', line: 6 }],
      ['next', { reason: 'step', line: 7 }],
      ['stepIn', { reason: 'step', path: helper, line: 7, name: 'square' }],
      ['next', { reason: 'step', path: helper, line: 8 }],
      // The rest of line 7 makes no line event: the loop's head is next.
      ['stepOut', { reason: 'step', path: main, line: 6, name: 'total' }],
      ['next', { reason: 'step', line: 7 }],
    ];
    let frames;
    for (const [command, expected] of steps) {
      const next = dc.waitForEvent('stopped');
      await dc[command + 'Request']({ threadId: 1 });
      frames = (await s.stopped(dc, expected, next)).frames;
    }
    assert.deepStrictEqual(frames.map((f) => f.name), ['total', '<module>']);

    // Back in square: the stack is three deep, and pages.
    let next = dc.waitForEvent('stopped');
    await dc.stepInRequest({ threadId: 1 });
    await s.stopped(dc, { name: 'square' }, next);
    const page = await dc.stackTraceRequest({ threadId: 1, startFrame: 1, levels: 1 });
    assert.strictEqual(page.body.totalFrames, 3);
    assert.deepStrictEqual(page.body.stackFrames.map((f) => [f.name, f.line]), [['total', 7]]);

    const exited = dc.waitForEvent('exited');
    const terminated = dc.waitForEvent('terminated');
    await dc.setBreakpointsRequest({ source: { path: main }, breakpoints: [] });
    await dc.continueRequest({ threadId: 1 });
    assert.strictEqual((await exited).body.exitCode, 0);
    await terminated;
  });

  it('stops at plain, conditional and hit-count breakpoints and logs at log points', async function () {
    const console = s.collectOutput(dc, 'console');
    let next = dc.waitForEvent('stopped');
    const set = await s.launch(dc, { program: main }, { breakpoints: {
      [helper]: [
        { line: 5 },                           // blank: moves to the def below
        { line: 3 },
        { line: 7, hitCondition: '2' },
        { line: 8, condition: 'y == 9' },
        { line: 100 },
        { line: 4, condition: 'size ==' },
      ],
      [main]: [{ line: 5, logMessage: 'total of {len(items)} items from {items[0]}' }],
    } });
    const bps = set[helper];
    // helper is not imported yet: its breakpoints wait for it.
    assert.deepStrictEqual(bps.map((b) => [b.verified, b.line]),
                           [[false, 6], [false, 3], [false, 7], [false, 8], [false, 100], [false, 4]]);
    assert.match(bps[0].message, /not imported yet/);
    assert.strictEqual(set[main][0].verified, true);
    assert.match(bps[4].message, /no code at or after line 100/);
    assert.match(bps[5].message, /condition does not compile/);

    const stops = [
      [{ reason: 'breakpoint', path: helper, line: 6 }, null, bps[0].id],
      [{ reason: 'breakpoint', path: helper, line: 3 }, ['size', '3'], bps[1].id],
      [{ reason: 'breakpoint', path: helper, line: 7 }, ['x', '2'], bps[2].id],
      [{ reason: 'breakpoint', path: helper, line: 8 }, ['x', '3'], bps[3].id],
    ];
    const terminated = dc.waitForEvent('terminated');
    for (const [expected, check, id] of stops) {
      const { event, frames } = await s.stopped(dc, expected, next);
      assert.deepStrictEqual(event.body.hitBreakpointIds, [id]);
      if (check) {
        assert.strictEqual(await value(check[0], frames[0].id), check[1]);
      }
      next = dc.waitForEvent('stopped');
      await dc.continueRequest({ threadId: 1 });
    }
    await terminated;
    assert.strictEqual(console.text, 'total of 3 items from 1\n');
  });

  it('stops at a breakpoint set under another name of the file (a symbolic link)', async function () {
    const link = dir + '-link';
    fs.symlinkSync(dir, link);
    try {
      const stop = dc.waitForEvent('stopped');
      const set = await s.launch(dc, { program: main }, {
        breakpoints: { [path.join(link, 'helper.py')]: [{ line: 7 }] } });
      const { event } = await s.stopped(dc, { reason: 'breakpoint', line: 7, name: 'square' }, stop);
      assert.deepStrictEqual(event.body.hitBreakpointIds, [set[path.join(link, 'helper.py')][0].id]);
    } finally {
      fs.unlinkSync(link);
    }
  });

  it('verifies a breakpoint in a module imported later with a breakpoint event', async function () {
    const loaded = [];
    dc.on('loadedSource', (event) => loaded.push(event.body.source.path));
    const changed = dc.waitForEvent('breakpoint');
    const stop = dc.waitForEvent('stopped');
    const set = await s.launch(dc, { program: main, args: ['late'] },
                               { breakpoints: { [late]: [{ line: 3 }] } });
    assert.strictEqual(set[late][0].verified, false);
    const event = await changed;
    assert.strictEqual(event.body.reason, 'changed');
    assert.strictEqual(event.body.breakpoint.id, set[late][0].id);
    assert.strictEqual(event.body.breakpoint.verified, true);
    await s.stopped(dc, { reason: 'breakpoint', path: late, line: 3, name: 'run' }, stop);
    // Each file the program loaded is told once, the debugger's own never.
    assert.ok(loaded.indexOf(late) >= 0 && loaded.indexOf(helper) >= 0, loaded.join(' '));
    assert.strictEqual(loaded.filter((p) => p === late).length, 1);
    assert.ok(!loaded.some((p) => /quarneldb/.test(p)), loaded.join(' '));
  });

  it('stops a running program at a breakpoint set meanwhile, and writes a variable back', async function () {
    const out = s.collectOutput(dc, 'stdout');
    await s.launch(dc, { program: busy });
    await s.outputMatches(dc, out, /started/);
    const stop = dc.waitForEvent('stopped');
    const set = await dc.setBreakpointsRequest({ source: { path: busy }, breakpoints: [{ line: 6 }] });
    assert.strictEqual(set.body.breakpoints[0].verified, true);
    const { frames } = await s.stopped(dc, { reason: 'breakpoint', path: busy, line: 6 }, stop);
    assert.strictEqual(await value('n >= 0', frames[0].id), 'True');

    const scopes = (await dc.scopesRequest({ frameId: frames[0].id })).body.scopes;
    assert.deepStrictEqual(scopes.map((x) => x.name), ['Globals']);
    const written = await dc.setVariableRequest({
      variablesReference: scopes[0].variablesReference, name: 'n', value: '-10' });
    assert.strictEqual(written.body.value, '-10');
    const exited = dc.waitForEvent('exited');
    await dc.continueRequest({ threadId: 1 });
    assert.strictEqual((await exited).body.exitCode, 0);
    await s.outputMatches(dc, out, /left the loop/);
  });

  it('shows variables three levels down, pages a long list, evaluates, and sets a local', async function () {
    const out = s.collectOutput(dc, 'stdout');
    let stop = dc.waitForEvent('stopped');
    const set = await s.launch(dc, { program: main }, { breakpoints: {
      [main]: [{ line: 12 }], [helper]: [{ line: 8, hitCondition: '==1' }] } });
    const { frames } = await s.stopped(dc, { line: 12 }, stop);
    const frameId = frames[0].id;

    async function children(ref, args) {
      const r = await dc.variablesRequest(Object.assign({ variablesReference: ref }, args || {}));
      const byName = {};
      for (const v of r.body.variables) {
        byName[v.name] = v;
      }
      return { list: r.body.variables, byName };
    }
    const scopes = (await dc.scopesRequest({ frameId })).body.scopes;
    const globals = await children(scopes[0].variablesReference);
    const data = globals.byName.data;
    assert.strictEqual(data.namedVariables, 3);
    const level1 = await children(data.variablesReference);
    assert.deepStrictEqual(level1.list.map((v) => v.name), ["'box'", "'nested'", "'numbers'"]);
    const level2 = await children(level1.byName["'nested'"].variablesReference);
    const level3 = await children(level2.byName["'deep'"].variablesReference);
    assert.deepStrictEqual(level3.list.map((v) => [v.name, v.value]), [['0', '10'], ['1', '[20, 30]']]);
    const level4 = await children(level3.byName['1'].variablesReference);
    assert.deepStrictEqual(level4.list.map((v) => v.value), ['20', '30']);
    const box = await children(level1.byName["'box'"].variablesReference);
    assert.deepStrictEqual(box.list.map((v) => [v.name, v.value]), [['items', '[0, 1, 2]'], ['size', '3']]);

    const longList = globals.byName.long_list;
    assert.strictEqual(longList.indexedVariables, 2500);
    const page = await children(longList.variablesReference, { start: 2000, count: 3 });
    assert.deepStrictEqual(page.list.map((v) => [v.name, v.value]),
                           [['2000', '2000'], ['2001', '2001'], ['2002', '2002']]);

    const sources = (await dc.customRequest('loadedSources', {})).body.sources.map((x) => x.path);
    assert.ok(sources.indexOf(main) >= 0 && sources.indexOf(helper) >= 0, sources.join(' '));
    assert.ok(!sources.some((p) => /quarneldb/.test(p)), 'the debugger\'s own files are hidden');
    assert.strictEqual(await value('len(long_list)', frameId), '2500');
    assert.strictEqual(await value("data['numbers']", frameId, 'hover'), '[1, 2, 3]');
    await s.expectError(dc.evaluateRequest({ expression: 'nosuch + 1', frameId, context: 'watch' }),
                        /NameError: name 'nosuch' is not defined/);
    await dc.evaluateRequest({ expression: 'extra = 7', frameId, context: 'repl' });
    assert.strictEqual(await value('extra * 2', frameId), '14');

    // square(1) stops once (==1): y becomes 100, and the sum with it.
    stop = dc.waitForEvent('stopped');
    await dc.continueRequest({ threadId: 1 });
    const inSquare = await s.stopped(dc, { path: helper, line: 8 }, stop);
    const squareScopes = (await dc.scopesRequest({ frameId: inSquare.frames[0].id })).body.scopes;
    assert.deepStrictEqual(squareScopes.map((x) => x.name), ['Locals', 'Globals']);
    await dc.setVariableRequest({ variablesReference: squareScopes[0].variablesReference,
                                  name: 'y', value: 'x * 100' });
    await s.expectError(dc.setVariableRequest({ variablesReference: squareScopes[0].variablesReference,
                                                name: 'nosuch', value: '1' }), /no local variable/);
    // The caller's frame sees the stop's frames as they are.
    assert.strictEqual(await value('s', inSquare.frames[1].id), '0');
    await dc.continueRequest({ threadId: 1 });
    await s.outputMatches(dc, out, /result 113\n/);
  });

  it('stops at an uncaught exception where it is raised', async function () {
    const err = s.collectOutput(dc, 'stderr');
    const stop = dc.waitForEvent('stopped');
    await s.launch(dc, { program: path.join(dir, 'exc.py') },
                   { exceptions: { filters: ['uncaught'] } });
    const { frames } = await s.stopped(dc, { reason: 'exception', text: 'Custom: boom',
                                             line: 11, name: 'fail' }, stop);
    const info = await dc.exceptionInfoRequest({ threadId: 1 });
    assert.strictEqual(info.body.exceptionId, 'Custom');
    assert.strictEqual(info.body.breakMode, 'unhandled');
    assert.strictEqual(frames.length, 2);
    const exited = dc.waitForEvent('exited');
    await dc.continueRequest({ threadId: 1 });
    assert.strictEqual((await exited).body.exitCode, 1);
    await s.outputMatches(dc, err, /Custom: boom/);
    assert.doesNotMatch(err.text, /agent\.py/);
  });

  it('stops at each raise of an always-stop type with the raised filter', async function () {
    let stop = dc.waitForEvent('stopped');
    await s.launch(dc, { program: path.join(dir, 'exc.py') }, { exceptions: {
      filters: [], filterOptions: [{ filterId: 'raised', condition: 'ValueError' }] } });
    for (const n of [1, 2]) {
      await s.stopped(dc, { reason: 'exception', text: 'ValueError: ' + n, line: 6 }, stop);
      stop = dc.waitForEvent('stopped');
      await dc.continueRequest({ threadId: 1 });
    }
    // Custom is not asked for: the program ends without another stop.
    const exited = await Promise.race([stop.then(() => 'stopped'), dc.waitForEvent('exited')]);
    assert.notStrictEqual(exited, 'stopped');
    assert.strictEqual(exited.body.exitCode, 1);
  });

  // [exception settings, the stops expected (line, text)]
  const EXCEPTION_OPTIONS = [
    [{ filters: ['uncaught'], exceptionOptions: [
      { breakMode: 'never', path: [{ names: ['Custom'] }] }] }, []],
    [{ filters: [], exceptionOptions: [
      { breakMode: 'always', path: [{ names: ['ValueError'] }] }] },
     [[6, 'ValueError: 1'], [6, 'ValueError: 2']]],
    // A class of the script, not defined when the option is set.
    [{ filters: [], exceptionOptions: [
      { breakMode: 'always', path: [{ names: ['__main__.Custom'] }] }] }, [[11, 'Custom: boom']]],
    [{ filters: ['raised'], exceptionOptions: [
      { breakMode: 'never', path: [{ names: ['LookupError', 'Custom'] }] }] },
     [[6, 'ValueError: 1'], [6, 'ValueError: 2']]],
  ];
  EXCEPTION_OPTIONS.forEach(([settings, expected], i) => {
    it('stops at the exceptions that exceptionOptions ask for (' + i + ')', async function () {
      let stop = dc.waitForEvent('stopped');
      const exited = dc.waitForEvent('exited');
      await s.launch(dc, { program: path.join(dir, 'exc.py') }, { exceptions: settings });
      for (const [line, text] of expected) {
        await s.stopped(dc, { reason: 'exception', line, text }, stop);
        stop = dc.waitForEvent('stopped');
        await dc.continueRequest({ threadId: 1 });
      }
      const end = await Promise.race([stop.then(() => 'another stop'), exited]);
      assert.strictEqual(end.body.exitCode, 1);
    });
  });

  // Lean between stops by default; everyEvent traces every event.
  for (const everyEvent of [false, true]) {
    it('pauses a busy loop and terminates the program' + (everyEvent ? ' (everyEvent)' : ''), async function () {
      const out = s.collectOutput(dc, 'stdout');
      await s.launch(dc, { program: busy, everyEvent });
      await s.outputMatches(dc, out, /started/);
      const stop = dc.waitForEvent('stopped');
      await dc.pauseRequest({ threadId: 1 });
      const { frames } = await s.stopped(dc, { reason: 'pause', path: busy }, stop);
      // Wherever the program has got after its output: the loop, or the line before it.
      assert.ok([4, 5, 6].indexOf(frames[0].line) >= 0, 'paused at line ' + frames[0].line);
      const terminated = dc.waitForEvent('terminated');
      const exited = dc.waitForEvent('exited');
      await dc.terminateRequest({});
      await terminated;
      assert.notStrictEqual((await exited).body.exitCode, 0);
    });
  }

  it('reports output of both streams and the exit code', async function () {
    const dir2 = s.program({ 'out.py': [
      'import sys',
      "print 'to stdout', 1",
      "sys.stderr.write('to stderr\\n')",
      "print u'caf\\xe9'.encode('utf-8')",
      'sys.exit(3)',
    ] });
    try {
      const out = s.collectOutput(dc, 'stdout');
      const err = s.collectOutput(dc, 'stderr');
      const exited = dc.waitForEvent('exited');
      const terminated = dc.waitForEvent('terminated');
      await s.launch(dc, { program: path.join(dir2, 'out.py') });
      assert.strictEqual((await exited).body.exitCode, 3);
      await terminated;
      await s.outputMatches(dc, out, /to stdout 1\ncafé\n/);
      // (The debug interpreter adds its reference total at exit.)
      assert.strictEqual(err.text.replace(/\[\d+ refs\]\n/, ''), 'to stderr\n');
    } finally {
      s.removeDir(dir2);
    }
  });

  it('ends a launched program at disconnect', async function () {
    const out = s.collectOutput(dc, 'stdout');
    await s.launch(dc, { program: busy });
    await s.outputMatches(dc, out, /started/);
    const stop = dc.waitForEvent('stopped');
    await dc.pauseRequest({ threadId: 1 });
    const { frames } = await s.stopped(dc, { reason: 'pause' }, stop);
    const pid = parseInt(await value('__import__("os").getpid()', frames[0].id), 10);
    await dc.disconnectRequest({});
    dc.disconnected = true;
    await s.waitUntilGone(pid);
  });

  it('lists the other threads, which run on', async function () {
    const dir2 = s.program({ 'threads.py': [
      'import threading',                          // 1
      'gate = threading.Event()',                  // 2
      'def worker():',                             // 3
      '    gate.wait()',                           // 4
      "t = threading.Thread(target=worker, name='worker')",
      't.start()',                                 // 6
      'x = 1',                                     // 7
      'gate.set()',                                // 8
      't.join()',                                  // 9
    ] });
    try {
      const program = path.join(dir2, 'threads.py');
      const stop = dc.waitForEvent('stopped');
      await s.launch(dc, { program }, { breakpoints: { [program]: [{ line: 7 }] } });
      await s.stopped(dc, { line: 7 }, stop);
      const threads = (await dc.threadsRequest()).body.threads;
      assert.deepStrictEqual(threads.map((t) => t.id), [1, 2]);
      assert.strictEqual(threads[0].name, 'MainThread');
      assert.match(threads[1].name, /^worker \(runs on/);
      await s.expectError(dc.stackTraceRequest({ threadId: 2 }), /only the main thread stops/);
      const exited = dc.waitForEvent('exited');
      await dc.continueRequest({ threadId: 1 });
      assert.strictEqual((await exited).body.exitCode, 0);
    } finally {
      s.removeDir(dir2);
    }
  });

  it('answers bad requests with errors and goes on', async function () {
    let stop = dc.waitForEvent('stopped');
    await s.launch(dc, { program: main }, { breakpoints: { [helper]: [{ line: 7 }] } });
    const { frames } = await s.stopped(dc, { line: 7 }, stop);
    const scopes = (await dc.scopesRequest({ frameId: frames[0].id })).body.scopes;
    const bad = [
      [() => dc.customRequest('fly'), /unknown request 'fly'/],
      [() => dc.customRequest('__init__'), /unknown request/],
      [() => dc.stackTraceRequest({ threadId: 'one' }), /'threadId' must be a number, not a string/],
      [() => dc.stackTraceRequest({ threadId: 1, levels: -1 }), /must not be negative/],
      [() => dc.scopesRequest({ frameId: 99999 }), /no frame 99999/],
      [() => dc.variablesRequest({ variablesReference: 99999 }), /no variables reference 99999/],
      [() => dc.variablesRequest({}), /missing argument 'variablesReference'/],
      [() => dc.evaluateRequest({ frameId: frames[0].id }), /missing argument 'expression'/],
      [() => dc.evaluateRequest({ expression: '1 +', frameId: frames[0].id, context: 'watch' }),
       /SyntaxError/],
      [() => dc.setBreakpointsRequest({ source: {} }), /missing argument 'path'/],
      [() => dc.setBreakpointsRequest({ source: { path: helper }, breakpoints: [{ line: 'x' }] }),
       /'line' must be a number/],
      [() => dc.setExceptionBreakpointsRequest({ filters: ['sometimes'] }), /unknown exception filter/],
      [() => dc.setVariableRequest({ variablesReference: scopes[0].variablesReference,
                               name: 'x', value: ')' }), /SyntaxError/],
      [() => dc.customRequest('launch', { program: main }), /being debugged already/],
    ];
    for (const [request, pattern] of bad) {
      await s.expectError(request(), pattern);
    }
    const missing = await dc.setBreakpointsRequest({ source: { path: path.join(dir, 'nosuch.py') },
                                                     breakpoints: [{ line: 1 }] });
    assert.match(missing.body.breakpoints[0].message, /cannot read/);

    // The frames and references of a stop are gone once the program goes on.
    stop = dc.waitForEvent('stopped');
    await dc.continueRequest({ threadId: 1 });
    await s.stopped(dc, { line: 7 }, stop);
    await s.expectError(dc.scopesRequest({ frameId: frames[0].id }), /has run on since/);
    await s.expectError(dc.variablesRequest({ variablesReference: scopes[0].variablesReference }),
                        /has run on since/);
    // The session still works: the program ends as it should.
    await dc.setBreakpointsRequest({ source: { path: helper }, breakpoints: [] });
    const exited = dc.waitForEvent('exited');
    await dc.continueRequest({ threadId: 1 });
    assert.strictEqual((await exited).body.exitCode, 0);
    await s.expectError(dc.continueRequest({ threadId: 1 }), /not stopped|has ended/);
  });
});
