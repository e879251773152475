// Bad input written byte for byte: to a --listen program's socket and to
// the adapter's stdin. Each malformed message gets an error response and the
// session goes on; an over-size message or a vanished peer ends the session,
// and the program runs on (attached) or ends (launched).
'use strict';

const assert = require('assert');
const cp = require('child_process');
const net = require('net');
const path = require('path');
const s = require('./support');
const { MAIN, HELPER, BUSY } = require('./fixtures');

// Reads framed messages from a stream.
class Peer {
  constructor(readable, write) {
    this.buf = Buffer.alloc(0);
    this.queue = [];
    this.waiting = [];
    this.closed = false;
    this.write = write;
    readable.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.parse(); });
    readable.on('close', () => { this.closed = true; this.flush(); });
    readable.on('end', () => { this.closed = true; this.flush(); });
  }

  parse() {
    for (;;) {
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) {
        return;
      }
      const m = /Content-Length: (\d+)/i.exec(this.buf.slice(0, end).toString());
      const length = parseInt(m[1], 10);
      if (this.buf.length < end + 4 + length) {
        return;
      }
      this.queue.push(JSON.parse(this.buf.slice(end + 4, end + 4 + length).toString()));
      this.buf = this.buf.slice(end + 4 + length);
      this.flush();
    }
  }

  // Hands each waiter the first queued message it accepts, or null once
  // the stream has ended.
  flush() {
    for (let i = 0; i < this.waiting.length; i++) {
      const [accept, resolve] = this.waiting[i];
      const found = this.queue.findIndex(accept);
      if (found >= 0 || this.closed) {
        this.waiting.splice(i--, 1);
        resolve(found >= 0 ? this.queue.splice(found, 1)[0] : null);
      }
    }
  }

  take(accept, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no ' + what)), s.WAIT);
      this.waiting.push([accept, (m) => { clearTimeout(timer); resolve(m); }]);
      this.flush();
    });
  }

  // The next message of any kind.
  next() {
    return this.take(() => true, 'message');
  }

  // The next response; events stay queued.
  response() {
    return this.take((m) => m.type === 'response', 'response');
  }

  event(name) {
    return this.take((m) => m.type === 'event' && m.event === name, name + ' event');
  }

  send(body) {
    const data = typeof body === 'string' ? body : JSON.stringify(body);
    this.write('Content-Length: ' + Buffer.byteLength(data) + '\r\n\r\n' + data);
  }

  async request(seq, command, args) {
    this.send({ seq, type: 'request', command, arguments: args });
    return this.response();
  }
}

function frame(body) {
  return 'Content-Length: ' + Buffer.byteLength(body) + '\r\n\r\n' + body;
}

// [bytes written, the error expected in the response]
const MALFORMED = [
  [frame('{bad}'), /malformed JSON/],
  [frame('[]'), /must be a JSON object/],
  [frame('{"a": "\\ud800"}'), /malformed JSON: lone high surrogate/],
  [frame('{"a": 1,}'), /malformed JSON/],
  [Buffer.concat([Buffer.from('Content-Length: 9\r\n\r\n{"a":"'), Buffer.from([0xff]),
                  Buffer.from('"}')]), /malformed JSON: invalid UTF-8/],
  [frame('{"a": "\\x41"}'), /malformed JSON: invalid escape/],
  ['X-Other: 1\r\n\r\n', /header without Content-Length/],
  [frame('{"seq":1,"type":"request","command":"fly"}'), /unknown request 'fly'/],
  [frame('{"seq":2,"type":"event","event":"x"}'), /request/],
];

describe('bad input', function () {
  let dir, child, adapter;

  beforeEach(function () {
    dir = s.program({ 'main.py': MAIN, 'helper.py': HELPER, 'busy.py': BUSY,
                      'pid.py': ['import os, sys', 'print os.getpid()', 'sys.stdout.flush()',
                                 'while True:', '    pass'] });
  });

  afterEach(async function () {
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await child.exited;
    }
    if (adapter && adapter.exitCode === null && adapter.signalCode === null) {
      adapter.kill('SIGKILL');
    }
    child = adapter = null;
    s.removeDir(dir);
  });

  function connect(port) {
    return new Promise((resolve, reject) => {
      const sock = net.createConnection(port, '127.0.0.1', () => resolve(sock));
      sock.on('error', reject);
    });
  }

  it('on the socket of a --listen program: errors, then an over-size message ends the session', async function () {
    child = await s.listen(path.join(dir, 'main.py'), [], true);
    let sock = await connect(child.port);
    let peer = new Peer(sock, (d) => sock.write(d));
    for (const [bytes, pattern] of MALFORMED) {
      sock.write(bytes);
      const r = await peer.response();
      assert.strictEqual(r.success, false, bytes);
      assert.match(r.message, pattern);
    }
    const wrong = [
      ['setBreakpoints', { source: { path: 5 } }, /'path' must be a string, not a number/],
      ['setBreakpoints', { source: { path: 'x.py' }, breakpoints: 'all' }, /must be an array/],
      ['stackTrace', { threadId: 1 }, /not stopped/],
      ['evaluate', { expression: '1' }, /not stopped/],
      ['continue', { threadId: 1 }, /not stopped/],
      ['setExceptionBreakpoints', { filters: [], exceptionOptions: [{ breakMode: 'often' }] },
       /unknown break mode 'often'/],
      ['setExceptionBreakpoints', { filters: 'raised' }, /must be an array/],
      ['scopes', [1, 2], /arguments of scopes must be an object/],
    ];
    let seq = 10;
    for (const [command, args, pattern] of wrong) {
      const r = await peer.request(seq++, command, args);
      assert.strictEqual(r.success, false, command);
      assert.strictEqual(r.request_seq, seq - 1);
      assert.match(r.message, pattern);
    }
    // Still serving: a good request works.
    const threads = await peer.request(seq++, 'threads', {});
    assert.strictEqual(threads.success, true);
    assert.strictEqual(threads.body.threads[0].name, 'MainThread');

    sock.write('Content-Length: 999999999\r\n\r\n');
    assert.strictEqual(await peer.next(), null, 'the session goes on after an over-size message');

    // The program still waits for an editor; the next one runs it to its end.
    sock = await connect(child.port);
    peer = new Peer(sock, (d) => sock.write(d));
    const init = await peer.request(1, 'initialize', { adapterID: 'raw' });
    assert.strictEqual(init.body.supportsConfigurationDoneRequest, true);
    assert.strictEqual((await peer.request(2, 'attach', {})).success, true);
    assert.strictEqual((await peer.request(3, 'configurationDone', {})).success, true);
    let exited = null;
    for (let m = await peer.next(); m !== null; m = await peer.next()) {
      if (m.event === 'exited') {
        exited = m.body.exitCode;
      }
    }
    assert.strictEqual(exited, 0);
    assert.strictEqual(await child.exited, 0);
    assert.strictEqual(child.out, 'result 14\ndone\n');
  });

  it('a --listen program runs on when its editor vanishes while it is stopped', async function () {
    const busy = path.join(dir, 'busy.py');
    child = await s.listen(busy, [], false);
    const sock = await connect(child.port);
    const peer = new Peer(sock, (d) => sock.write(d));
    await peer.request(1, 'initialize', {});
    await peer.request(2, 'attach', {});
    await peer.request(3, 'setBreakpoints', { source: { path: busy }, breakpoints: [{ line: 6 }] });
    await peer.request(4, 'configurationDone', {});
    assert.strictEqual((await peer.event('stopped')).body.reason, 'breakpoint');
    const frames = (await peer.request(5, 'stackTrace', { threadId: 1 })).body.stackFrames;
    const scopes = (await peer.request(6, 'scopes', { frameId: frames[0].id })).body.scopes;
    await peer.request(7, 'setVariable', { variablesReference: scopes[0].variablesReference,
                                            name: 'n', value: '-5' });
    sock.destroy();
    assert.strictEqual(await child.exited, 0);
    assert.match(child.out, /left the loop/);
  });

  it('on the adapter\'s stdin: errors, then an over-size message ends the adapter', async function () {
    adapter = cp.spawn(s.PY, [s.ADAPTER], { env: s.env(), stdio: ['pipe', 'pipe', 'pipe'] });
    const ended = new Promise((resolve) => adapter.on('exit', (code) => resolve(code)));
    const peer = new Peer(adapter.stdout, (d) => adapter.stdin.write(d));
    const early = await peer.request(1, 'threads', {});
    assert.match(early.message, /send initialize first/);
    assert.strictEqual((await peer.request(2, 'initialize', {})).success, true);
    for (const [bytes, pattern] of MALFORMED) {
      adapter.stdin.write(bytes);
      const r = await peer.response();
      assert.strictEqual(r.success, false, bytes);
      assert.match(r.message, pattern);
    }
    const main = path.join(dir, 'main.py');
    const refused = [
      ['launch', {}, /needs 'program'/],
      ['launch', { program: path.join(dir, 'nosuch.py') }, /no program/],
      ['launch', { program: main, args: 'x' }, /'args' must be a list of strings/],
      ['launch', { program: main, env: { A: 1 } }, /'env' must map names to strings/],
      ['launch', { program: main, cwd: path.join(dir, 'nowhere') }, /no directory/],
      ['launch', { program: main, python: path.join(dir, 'nopython') }, /cannot start/],
      ['launch', { program: main, stopOnEntry: 'yes' }, /'stopOnEntry' must be boolean/],
      ['attach', { port: 'x' }, /needs 'port'/],
      ['attach', { port: 1 }, /cannot connect to 127\.0\.0\.1:1/],
      ['stackTrace', { threadId: 1 }, /send launch or attach first/],
      ['initialize', {}, /initialized already/],
    ];
    let seq = 3;
    for (const [command, args, pattern] of refused) {
      const r = await peer.request(seq++, command, args);
      assert.strictEqual(r.success, false, command);
      assert.match(r.message, pattern);
    }
    adapter.stdin.write('Content-Length: 999999999\r\n\r\n');
    assert.strictEqual(await ended, 0);
  });

  it('a launched program ends when its editor vanishes', async function () {
    adapter = cp.spawn(s.PY, [s.ADAPTER], { env: s.env(), stdio: ['pipe', 'pipe', 'pipe'] });
    const ended = new Promise((resolve) => adapter.on('exit', (code) => resolve(code)));
    const peer = new Peer(adapter.stdout, (d) => adapter.stdin.write(d));
    await peer.request(1, 'initialize', {});
    peer.send({ seq: 2, type: 'request', command: 'launch',
                arguments: { program: path.join(dir, 'pid.py') } });
    peer.send({ seq: 3, type: 'request', command: 'configurationDone' });
    const pid = parseInt((await peer.event('output')).body.output, 10);
    adapter.stdin.end();
    assert.strictEqual(await ended, 0);
    await s.waitUntilGone(pid);
  });
});
