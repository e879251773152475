// Shared by the debug adapter tests: the interpreter, programs written to
// scratch directories, an adapter driven by VS Code's DebugClient, and a
// program started with --listen.
'use strict';

const assert = require('assert');
const cp = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const PY = process.env.PYTHON25;
const LIB = process.env.QUARNEL_LIB || path.join(ROOT, 'build-py25', 'lib');
const ADAPTER = path.join(ROOT, 'quarneldb', 'adapter.py');
// Generous: a test asserts that an event comes, not how fast.
const WAIT = 30000;

if (!PY) {
  throw new Error('set PYTHON25 to a CPython 2.5 debug interpreter');
}

function env() {
  return Object.assign({}, process.env, { PYTHONPATH: LIB });
}

// Writes {name: source lines} into a new directory; returns its path.
function program(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qdap-'));
  for (const name of Object.keys(files)) {
    fs.writeFileSync(path.join(dir, name), files[name].join('\n') + '\n');
  }
  return fs.realpathSync(dir);
}

function removeDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

async function client() {
  const dc = new DebugClient(PY, ADAPTER, 'quarneldb', { env: env() },
                           !!process.env.QDAP_STDERR);
  dc.defaultTimeout = WAIT;
  await dc.start();
  return dc;
}

// Launches a program and configures it: breakpoints by file (lists of
// objects of the protocol's SourceBreakpoint), exception filters.
async function launch(dc, args, config) {
  config = config || {};
  const initialized = dc.waitForEvent('initialized');
  await dc.initializeRequest({ adapterID: 'quarneldb', linesStartAt1: true,
                               columnsStartAt1: true, pathFormat: 'path' });
  const launched = dc.launchRequest(args);
  await initialized;
  const results = {};
  for (const file of Object.keys(config.breakpoints || {})) {
    const response = await dc.setBreakpointsRequest({
      source: { path: file }, breakpoints: config.breakpoints[file] });
    results[file] = response.body.breakpoints;
  }
  if (config.exceptions) {
    await dc.setExceptionBreakpointsRequest(config.exceptions);
  }
  await dc.configurationDoneRequest();
  await launched;
  return results;
}

// The top frame after the next stopped event, checked against `expected`
// ({reason, path, line, name, text}).
async function stopped(dc, expected, eventPromise) {
  const event = await (eventPromise || dc.waitForEvent('stopped'));
  if (expected.reason) {
    assert.strictEqual(event.body.reason, expected.reason);
  }
  if (expected.text) {
    assert.strictEqual(event.body.text, expected.text);
  }
  const trace = await dc.stackTraceRequest({ threadId: event.body.threadId });
  const top = trace.body.stackFrames[0];
  if (expected.path) {
    assert.strictEqual(top.source.path, expected.path);
  }
  if (expected.line) {
    assert.strictEqual(top.line, expected.line);
  }
  if (expected.name) {
    assert.strictEqual(top.name, expected.name);
  }
  return { event: event, frames: trace.body.stackFrames };
}

// Collects the output events of one category as they come.
function collectOutput(dc, category) {
  const seen = { text: '' };
  dc.on('output', (event) => {
    if (!category || event.body.category === category) {
      seen.text += event.body.output;
    }
  });
  return seen;
}

// Resolves once `seen.text` matches `pattern` (output can come in pieces).
function outputMatches(dc, seen, pattern) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error('no output matching ' + pattern + ' in ' + JSON.stringify(seen.text)));
    }, WAIT);
    const check = () => {
      if (pattern.test(seen.text)) {
        clearTimeout(timer);
        dc.removeListener('output', check);
        resolve(seen.text);
      }
    };
    dc.on('output', check);
    check();
  });
}

// Ends a client's session, unless the test has disconnected it already.
async function finish(dc) {
  if (dc.disconnected) {
    dc.stopAdapter();
  } else {
    await dc.stop();
  }
}

async function expectError(promise, pattern) {
  let failed = null;
  try {
    await promise;
  } catch (e) {
    failed = e;
  }
  assert.ok(failed, 'the request succeeded; an error response was expected');
  assert.match(failed.message, pattern);
}

// Starts `python2.5 -m quarneldb --listen 127.0.0.1:0 [--wait] SCRIPT` and
// resolves with the process and the port it listens on.
function listen(script, args, wait) {
  const argv = ['-m', 'quarneldb', '--listen', '127.0.0.1:0'];
  if (wait) {
    argv.push('--wait');
  }
  const child = cp.spawn(PY, argv.concat([script], args || []), {
    cwd: path.dirname(script),
    env: Object.assign(env(), { PYTHONPATH: ROOT + path.delimiter + LIB }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  child.exited = exited;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no listening line: ' + child.err)), WAIT);
    child.stderr.on('data', (d) => {
      child.err += d;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(child.err);
      if (m && !child.port) {
        child.port = parseInt(m[1], 10);
        clearTimeout(timer);
        resolve(child);
      }
    });
    exited.then((code) => reject(new Error('the program ended (' + code + '): ' + child.err)));
  });
}

function waitUntilGone(pid) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + WAIT;
    const poll = () => {
      try {
        process.kill(pid, 0);
      } catch (e) {
        resolve();
        return;
      }
      if (Date.now() > deadline) {
        reject(new Error('process ' + pid + ' is still running'));
      } else {
        setTimeout(poll, 50);
      }
    };
    poll();
  });
}

module.exports = {
  ROOT, PY, LIB, ADAPTER, WAIT, env, program, removeDir, client, launch, stopped,
  collectOutput, outputMatches, expectError, listen, finish, waitUntilGone,
};
