// Runs the real signing service on the device simulator for the tests:
// starts stage/bin/inkserve with a scenario that attaches a pad, talks to the
// simulator's control socket, and offers plain HTTP connections to the
// service whose replies can be read byte for byte.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

export const SERVICE_PORT = 29999;
const LOCK_FILE = '/tmp/zqtabletlockfile';
export const SERVICE_LOG = '/tmp/inkserve.log';

export function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (the test runs from ctest)`);
  return v;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 10000, stepMs = 25) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(stepMs);
  }
}

// The service's port and lock file are fixed names on the machine: claim them
// the way every test does (tests/common/fixedenv.h), failing loudly when
// another program holds one.
function claimFixedNames() {
  for (const args of [['port'], ['file', LOCK_FILE, SERVICE_LOG]]) {
    const r = spawnSync(env('FIXEDENV_CLAIM'), args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error((r.stderr || String(r.error)).trim());
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// ---- the simulator's control socket: one text command per line, one reply
// line per command ("list" and "transcript" answer with lines up to ".").
// The simulator opens the socket when the service first touches the USB bus,
// so the connection is made on the first command.
export class DevsimControl {
  constructor(sockPath) { this.sockPath = sockPath; this.sock = null; this.buf = ''; this.waiters = []; }

  async connect() {
    if (this.sock) return;
    await waitFor('devsim control socket', () => fs.existsSync(this.sockPath), 10000);
    this.sock = await new Promise((resolve, reject) => {
      const s = net.createConnection(this.sockPath, () => resolve(s));
      s.on('error', reject);
    });
    this.sock.setEncoding('utf8');
    this.sock.on('data', (d) => { this.buf += d; this.pump(); });
  }

  pump() {
    while (this.waiters.length) {
      const w = this.waiters[0];
      let end;
      if (w.block) {
        const i = this.buf.startsWith('.\n') ? 0 : this.buf.indexOf('\n.\n');
        if (i < 0) return;
        end = i === 0 ? 2 : i + 3;
      } else {
        const nl = this.buf.indexOf('\n');
        if (nl < 0) return;
        end = nl + 1;
      }
      const reply = this.buf.slice(0, end).replace(/\n$/, '');
      this.buf = this.buf.slice(end);
      this.waiters.shift().resolve(reply);
    }
  }

  async cmd(line) {
    await this.connect();
    const block = /^(list|transcript)\s*$/.test(line);
    return new Promise((resolve) => { this.waiters.push({ resolve, block }); this.sock.write(line + '\n'); this.pump(); });
  }

  // Like cmd, but a reply that reports an error fails the test.
  async ok(line) {
    const r = await this.cmd(line);
    if (/^error\b/.test(r)) throw new Error(`devsim "${line}": ${r}`);
    return r;
  }

  close() { if (this.sock) this.sock.destroy(); }
}

// ---- one plain HTTP/1.1 connection; requests go out in order and each
// reply is read whole (status line, headers, Content-Length body).
export class HttpConn {
  constructor(port = SERVICE_PORT) { this.port = port; this.sock = null; this.buf = Buffer.alloc(0); this.waiters = []; this.closed = false; }

  async open() {
    this.sock = await new Promise((resolve, reject) => {
      const s = net.connect({ host: '127.0.0.1', port: this.port }, () => resolve(s));
      s.on('error', reject);
    });
    this.sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.pump(); });
    this.sock.on('close', () => { this.closed = true; for (const w of this.waiters) w.reject(new Error('connection closed')); this.waiters = []; });
    return this;
  }

  pump() {
    while (this.waiters.length) {
      const head = this.buf.indexOf('\r\n\r\n');
      if (head < 0) return;
      const headText = this.buf.subarray(0, head).toString('latin1');
      const m = /\r\ncontent-length:\s*(\d+)/i.exec(headText);
      const len = m ? Number(m[1]) : 0;
      if (this.buf.length < head + 4 + len) return;
      const body = this.buf.subarray(head + 4, head + 4 + len).toString('utf8');
      this.buf = this.buf.subarray(head + 4 + len);
      this.waiters.shift().resolve({ head: headText, body, at: Date.now() });
    }
  }

  // Sends GET /VADudEzur/<command>?<query> with any extra header lines (an
  // object of name: value); resolves with {head, body, at}.
  request(command, query = '', headers = {}) {
    const target = `/VADudEzur/${command}${query ? '?' + query : ''}`;
    const extra = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    return new Promise((resolve, reject) => {
      this.waiters.push({ resolve, reject });
      this.sock.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\n${extra}\r\n`);
    });
  }

  // The next reply without a request of its own. The service answers each
  // request once, with the first reply meant for it; this reads whatever
  // comes next, so a test can show that nothing more arrives.
  nextReply() {
    return new Promise((resolve, reject) => { this.waiters.push({ resolve, reject }); this.pump(); });
  }

  // The reply of `command`, parsed, failing on a malformed body.
  async json(command, query = '', headers = {}) {
    const r = await this.request(command, query, headers);
    return JSON.parse(r.body);
  }

  close() { if (this.sock) this.sock.destroy(); }
}

// ---- one WebSocket connection that says which page it belongs to (the
// Origin of its handshake, as a browser sends it). Text frames only.
export class WsConn {
  constructor(origin, port = SERVICE_PORT) { this.origin = origin; this.port = port; this.buf = Buffer.alloc(0); this.frames = []; this.waiters = []; }

  async open() {
    this.sock = await new Promise((resolve, reject) => {
      const s = net.connect({ host: '127.0.0.1', port: this.port }, () => resolve(s));
      s.on('error', reject);
    });
    const head = new Promise((resolve, reject) => {
      this.onHead = resolve;
      this.sock.on('close', () => reject(new Error('closed during the handshake')));
    });
    this.sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); this.pump(); });
    const origin = this.origin ? `Origin: ${this.origin}\r\n` : '';
    this.sock.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n${origin}` +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
    const status = await head;
    if (!status.startsWith('HTTP/1.1 101')) throw new Error('handshake refused: ' + status);
    return this;
  }

  pump() {
    if (this.onHead) {
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = this.buf.subarray(0, end).toString('latin1');
      this.buf = this.buf.subarray(end + 4);
      const h = this.onHead; this.onHead = null; h(head);
    }
    for (;;) {
      if (this.buf.length < 2) break;
      let len = this.buf[1] & 0x7f, off = 2;
      if (len === 126) { if (this.buf.length < 4) break; len = this.buf.readUInt16BE(2); off = 4; }
      else if (len === 127) { if (this.buf.length < 10) break; len = Number(this.buf.readBigUInt64BE(2)); off = 10; }
      if (this.buf.length < off + len) break;
      const opcode = this.buf[0] & 0x0f;
      const payload = this.buf.subarray(off, off + len).toString('utf8');
      this.buf = this.buf.subarray(off + len);
      if (opcode !== 1) continue;
      if (this.waiters.length) this.waiters.shift()(payload); else this.frames.push(payload);
    }
  }

  send(obj) {
    const payload = Buffer.from(typeof obj === 'string' ? obj : JSON.stringify(obj));
    const mask = Buffer.from([1, 2, 3, 4]);
    let head;
    if (payload.length < 126) head = Buffer.from([0x81, 0x80 | payload.length]);
    else if (payload.length < 65536) { head = Buffer.from([0x81, 0xfe, 0, 0]); head.writeUInt16BE(payload.length, 2); }
    else { head = Buffer.alloc(10); head[0] = 0x81; head[1] = 0xff; head.writeBigUInt64BE(BigInt(payload.length), 2); }
    const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
    this.sock.write(Buffer.concat([head, mask, body]));
  }

  // The next text frame, parsed.
  next() {
    if (this.frames.length) return Promise.resolve(JSON.parse(this.frames.shift()));
    return new Promise((resolve) => this.waiters.push((p) => resolve(JSON.parse(p))));
  }

  // Frames that have arrived and not been taken.
  pending() { return this.frames.map((f) => JSON.parse(f)); }

  close() { if (this.sock) this.sock.destroy(); }
}

// One-shot command on a fresh connection.
export async function call(command, query = '') {
  const c = await new HttpConn().open();
  try { return await c.json(command, query); } finally { c.close(); }
}

// ---- an install tree of its own: bin/inkserve and lib/ as a deployment lays
// them out, so that the service loads the libraries of this lib/ by their
// bare names ($ORIGIN/../lib) and a file left out is a missing library.
//
// Every library of the staged lib/ is copied unless `libs` says otherwise:
// `libs` maps a file name to
//   null          left out;
//   'stage'       the staged library;
//   '<folder>'    the test build's stand-in of that name from that folder of
//                 the stand-in tree (FPRLIBS_DIR), e.g. 'ridgequal',
//                 'tintprint', 'fakewhorlkit_norawdata', 'fakebexscan'.
function stageLibDir() { return path.join(path.dirname(env('INKSERVE_BIN')), '..', 'lib'); }

function libSource(name, source) {
  if (source === 'stage') return path.join(stageLibDir(), name);
  if (typeof source !== 'string' || !/^[A-Za-z0-9_]+$/.test(source)) {
    throw new Error(`library ${name}: unknown source ${JSON.stringify(source)}`);
  }
  return path.join(env('FPRLIBS_DIR'), source, name);
}

// Puts `name` into `libDir` from `source` (or takes it out for null). A
// service that has the old file loaded keeps its mapping: the new file is
// written aside and renamed over the name, never rewritten in place.
export function placeLibrary(libDir, name, source) {
  if (name.includes('/') || name.startsWith('.')) throw new Error('bad library name ' + name);
  const target = path.join(libDir, name);
  if (source === null) { fs.rmSync(target, { force: true }); return; }
  const from = libSource(name, source);
  if (!fs.existsSync(from)) throw new Error(`library ${name}: ${from} is not built`);
  const part = target + '.part';
  fs.copyFileSync(from, part);
  fs.renameSync(part, target);
}

function makeInstallTree(root, libs) {
  const bin = path.join(root, 'bin'), lib = path.join(root, 'lib');
  fs.mkdirSync(bin, { recursive: true });
  fs.mkdirSync(lib, { recursive: true });
  // A real copy, not a link: $ORIGIN is where the program file itself lies.
  fs.copyFileSync(env('INKSERVE_BIN'), path.join(bin, 'inkserve'));
  fs.chmodSync(path.join(bin, 'inkserve'), 0o755);
  for (const name of fs.readdirSync(stageLibDir())) {
    if (!(name in libs)) placeLibrary(lib, name, 'stage');
  }
  for (const [name, source] of Object.entries(libs)) placeLibrary(lib, name, source);
  return { bin: path.join(bin, 'inkserve'), lib };
}

// ---- the service process
//   scenario     devsim's scenario file;
//   extraEnv     passed to the service (and so to the libraries it loads,
//                e.g. RIDGEQUAL_SCORES, FAKEWK_SIZE);
//   installTree  run a copy of the service from a scratch install tree whose
//                lib/ holds these libraries (see makeInstallTree); without it
//                the staged program runs with the staged lib/.
export class Service {
  constructor({ scenario = 'attach 8421\n', extraEnv = {}, installTree = null } = {}) {
    this.scenario = scenario;
    this.extraEnv = extraEnv;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'inkserve-test-'));
    this.output = '';
    this.bin = env('INKSERVE_BIN');
    this.libDir = null;
    if (installTree) {
      const tree = makeInstallTree(path.join(this.dir, 'install'), installTree);
      this.bin = tree.bin;
      this.libDir = tree.lib;
    }
  }

  // Changes a library of the install tree between signings (the service
  // loads the fingerprint libraries afresh for each one): see placeLibrary.
  setLibrary(name, source) {
    if (!this.libDir) throw new Error('the service runs without an install tree');
    placeLibrary(this.libDir, name, source);
  }

  async start() {
    claimFixedNames();
    const scenarioFile = path.join(this.dir, 'scenario.txt');
    fs.writeFileSync(scenarioFile, this.scenario);
    this.controlPath = path.join(this.dir, 'devsim.sock');
    const e = {
      ...process.env,
      DEVSIM_SCENARIO: scenarioFile,
      DEVSIM_CONTROL: this.controlPath,
      LD_LIBRARY_PATH: env('DEVSIM_LIB_DIR') + (process.env.LD_LIBRARY_PATH ? ':' + process.env.LD_LIBRARY_PATH : ''),
      ...this.extraEnv,
    };
    // The window needs no OpenGL; without GLX no GL driver is ever loaded.
    e.QT_XCB_GL_INTEGRATION = 'none';
    // A real X server (Xvfb) when there is one; Qt's offscreen screen otherwise.
    if (!e.DISPLAY) e.QT_QPA_PLATFORM = 'offscreen';
    else delete e.QT_QPA_PLATFORM;
    this.proc = spawn(this.bin, [], { env: e, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve({ code, sig })));
    let gone = false;
    this.exited.then(() => { gone = true; });
    await waitFor('the service to listen', async () => {
      if (gone) throw new Error('inkserve exited during start-up:\n' + this.output);
      return portOpen(SERVICE_PORT);
    }, 20000, 50);
    this.devsim = new DevsimControl(this.controlPath);
    return this;
  }

  // How often the service has logged `text` so far: the dispatcher logs each
  // command ("\t @@@@@<command>") as it takes it up, so a count that grew
  // means the command is being handled.
  logCount(text) {
    let log = '';
    try { log = fs.readFileSync(SERVICE_LOG, 'latin1'); } catch { return 0; }
    let n = 0;
    for (let i = log.indexOf(text); i >= 0; i = log.indexOf(text, i + 1)) n++;
    return n;
  }

  async waitLogCount(what, text, count, timeoutMs = 20000) {
    await waitFor(what, () => this.logCount(text) >= count, timeoutMs, 10);
  }

  // Ends the service as a desktop session would and checks that it went
  // down cleanly (status 0, sanitizers quiet).
  async stop() {
    if (this.devsim) this.devsim.close();
    if (!this.proc) { fs.rmSync(this.dir, { recursive: true, force: true }); return; }
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    const { code, sig } = await this.exited;
    clearTimeout(timer);
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (code !== 0) throw new Error(`inkserve ended with ${code ?? sig}:\n${this.output.slice(-6000)}`);
    if (fs.existsSync(LOCK_FILE)) throw new Error('lock file left behind');
  }
}

// ---- a static file server for the example page (same loopback host as the
// service, so the browser sees a local page talking to a local service).
export function serveDirectory(dir) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
  const server = http.createServer((req, res) => {
    const name = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
    const file = path.join(dir, name);
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404); res.end(); return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((r) => server.close(r)),
  })));
}
