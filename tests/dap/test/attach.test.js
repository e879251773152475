// Attaching to programs started with `python2.5 -m quarneldb --listen`.
'use strict';

const assert = require('assert');
const path = require('path');
const s = require('./support');
const { MAIN, HELPER, BUSY } = require('./fixtures');

describe('attach', function () {
  let dir, dc, child;

  beforeEach(async function () {
    dir = s.program({ 'main.py': MAIN, 'helper.py': HELPER, 'busy.py': BUSY });
    dc = await s.client();
  });

  afterEach(async function () {
    await s.finish(dc);
    if (child && child.exitCode === null) {
      child.kill('SIGKILL');
      await child.exited;
    }
    child = null;
    s.removeDir(dir);
  });

  async function attach(port, breakpoints) {
    const initialized = dc.waitForEvent('initialized');
    await dc.initializeRequest({ adapterID: 'quarneldb', linesStartAt1: true, columnsStartAt1: true });
    await dc.attachRequest({ host: '127.0.0.1', port });
    await initialized;
    for (const file of Object.keys(breakpoints)) {
      await dc.setBreakpointsRequest({ source: { path: file }, breakpoints: breakpoints[file] });
    }
    await dc.configurationDoneRequest();
  }

  it('debugs a program that waits for the editor, which then lets it run on', async function () {
    const main = path.join(dir, 'main.py');
    child = await s.listen(main, [], true);
    const out = s.collectOutput(dc, 'stdout');
    const stop = dc.waitForEvent('stopped');
    await attach(child.port, { [main]: [{ line: 17 }] });
    const { frames } = await s.stopped(dc, { reason: 'breakpoint', path: main, line: 17 }, stop);
    const r = await dc.evaluateRequest({ expression: 'result', frameId: frames[0].id, context: 'watch' });
    assert.strictEqual(r.body.result, '14');
    // The program's own output reaches the editor too.
    await s.outputMatches(dc, out, /result 14\n/);
    await dc.disconnectRequest({});
    dc.disconnected = true;
    assert.strictEqual(await child.exited, 0);
    assert.strictEqual(child.out, 'result 14\ndone\n');
  });

  it('attaches to a running program, stops it and detaches', async function () {
    const busy = path.join(dir, 'busy.py');
    child = await s.listen(busy, [], false);
    const stop = dc.waitForEvent('stopped');
    await attach(child.port, { [busy]: [{ line: 6 }] });
    const { frames } = await s.stopped(dc, { reason: 'breakpoint', path: busy, line: 6 }, stop);
    const scopes = (await dc.scopesRequest({ frameId: frames[0].id })).body.scopes;
    await dc.setVariableRequest({ variablesReference: scopes[0].variablesReference,
                                  name: 'n', value: '-10' });
    // Detaching clears the breakpoints: the program runs to its end.
    await dc.disconnectRequest({ terminateDebuggee: false });
    dc.disconnected = true;
    assert.strictEqual(await child.exited, 0);
    assert.match(child.out, /left the loop/);
  });

  it('ends an attached program with terminate', async function () {
    const busy = path.join(dir, 'busy.py');
    child = await s.listen(busy, [], false);
    await attach(child.port, {});
    const stop = dc.waitForEvent('stopped');
    await dc.pauseRequest({ threadId: 1 });
    await s.stopped(dc, { reason: 'pause', path: busy }, stop);
    const exited = dc.waitForEvent('exited');
    const terminated = dc.waitForEvent('terminated');
    await dc.terminateRequest({});
    assert.strictEqual((await exited).body.exitCode, 1);
    await terminated;
    assert.strictEqual(await child.exited, 1);
  });
});
