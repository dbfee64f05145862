// Two pages of one site, A and B on two ports of 127.0.0.1, both talking to
// the service over HTTP in headless Chromium. Chromium keeps idle keep-alive
// connections in one pool per site, so a request of B can travel on the
// connection on which A opened its signing. For every way a signing ends, B
// either keeps a request in flight there that the service never answers, or
// asks ZQGetDeviceStatus over and over: B reads only the answers to what it
// sent, and A gets or can read its own result. The service log's connection
// ids must show that B's request did travel on A's opening connection; a row
// where it did not would prove nothing, so it fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';

import { openExamplePages } from './examplepage.mjs';
import { SERVICE_LOG as LOG, Service, waitFor } from './harness.mjs';
import { decodePngDataUrl, inkBounds } from './png.mjs';
import { PAD, stroke, wave } from './pad.mjs';

const HAVE_X = !!process.env.DISPLAY && !!process.env.XSHOT_BIN;
const xrun = (args) => new Promise((resolve, reject) =>
  execFile(process.env.XSHOT_BIN, args, (e, out) => (e ? reject(e) : resolve(out))));

const STATUS = '{"VADudEzur":"ZQGetDeviceStatus","msgID":"0","message":"Find Device Succeed!","aspectRatio":"5:3"}';
const reply = (cmd, code, message) => ({ VADudEzur: cmd, msgID: code, message });

// Replies (parsed or as received) in failure messages, image data cut short.
const brief = (v) => (typeof v === 'string' ? v : JSON.stringify(v)).replace(/(base64,)[A-Za-z0-9+/=]{16,}/g, '$1...');

// The service log at its fixed name, opened only as a regular file of this
// user (the harness claimed the name when the service started).
function openLog(flags) {
  const fd = fs.openSync(LOG, flags | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  const st = fs.fstatSync(fd);
  if (!st.isFile() || st.uid !== process.getuid()) {
    fs.closeSync(fd);
    throw new Error(`${LOG} is not a file of this user`);
  }
  return { fd, size: st.size };
}

// A row reads its own part of the log, which must not start over while the
// row runs (the service empties a log past 4 MiB, and B's loop logs a few
// hundred kilobytes): a log already past 1 MiB is emptied first. The test
// holds the service log's lock.
function roomInLog() {
  const { fd, size } = openLog(fs.constants.O_WRONLY);
  try {
    if (size > 1 << 20) fs.ftruncateSync(fd, 0);
  } finally {
    fs.closeSync(fd);
  }
}

// ---- the service log from the start of a row on, read as the requests,
// replies and client-table changes it shows, each with its connection id.
class LogFrom {
  constructor() {
    const { fd, size } = openLog(fs.constants.O_RDONLY);
    fs.closeSync(fd);
    this.start = size;
  }

  text() {
    const { fd, size } = openLog(fs.constants.O_RDONLY);
    try {
      if (size < this.start) throw new Error('the service log started over during the row');
      const buf = Buffer.alloc(size - this.start);
      fs.readSync(fd, buf, 0, buf.length, this.start);
      return buf.toString('latin1');
    } finally {
      fs.closeSync(fd);
    }
  }

  has(re) { return re.test(this.text()); }

  // In log order:
  //   {kind: 'add' | 'delete', id}     an entry of the client table;
  //   {kind: 'request', path, added}   an HTTP request; `added` is the id of
  //                                    the connection it entered into the
  //                                    table, null when its connection had
  //                                    sent a request before;
  //   {kind: 'reply', id, text}        a reply written to connection `id`;
  //   {kind: 'end'}                    the signing ended.
  events() {
    const msgs = this.text().split('\n').map((l) => {
      const m = /^\d{8}-\d\d:\d\d:\d\d (.*)$/.exec(l);
      return m ? m[1] : l;
    });
    const out = [];
    const tableChange = (msg) => {
      const m = /~~~~~~(add|delete) client \[\d+\]: (\d+)/.exec(msg);
      return m ? { kind: m[1], id: Number(m[2]) } : null;
    };
    for (let i = 0; i < msgs.length; i++) {
      const msg = msgs[i];
      const change = tableChange(msg);
      if (change) { out.push(change); continue; }
      if (msg === ' http msg') {
        // The request's lines are written together: the entry of a new
        // connection, then the path.
        let added = null;
        for (let j = i + 1; j < msgs.length && j <= i + 4; j++) {
          const c = tableChange(msgs[j]);
          if (c && c.kind === 'add') { out.push(c); added = c.id; continue; }
          if (msgs[j].startsWith('/')) { out.push({ kind: 'request', path: msgs[j], added }); i = j; break; }
        }
        continue;
      }
      const sent = /^sendMessage: client\[\d+\] (\d+)/.exec(msg);
      if (sent) { out.push({ kind: 'reply', id: Number(sent[1]), text: msgs[i + 1] ?? '' }); i++; continue; }
      if (/^endSign\b/.test(msg)) out.push({ kind: 'end' });
    }
    return out;
  }
}

// The connection on which A opened the signing: its ZQInitialize was the
// browser's first request to the service, so it entered a new connection.
function openingConnection(events) {
  const open = events.find((e) => e.kind === 'request' && e.path === '/VADudEzur/ZQInitialize');
  assert.ok(open, 'no ZQInitialize in the log');
  assert.notEqual(open.added, null, "A's ZQInitialize came on a connection that had been used before");
  return open.added;
}

// Asserts that B's first request (`path`) travelled on A's opening
// connection: it came on a connection that had sent a request before, and
// A's was the only such connection then. Returns the index of that request.
function assertOnOpeningConnection(events, opening, path) {
  const at = events.findIndex((e) => e.kind === 'request' && e.path === path);
  assert.ok(at >= 0, `B's ${path} is not in the log`);
  assert.equal(events[at].added, null, `B's ${path} came on a new connection ${events[at].added}`);
  const entered = new Set();
  for (const e of events.slice(0, at)) {
    if (e.kind === 'add') entered.add(e.id);
    if (e.kind === 'delete') entered.delete(e.id);
  }
  assert.deepEqual([...entered], [opening], `connections in use when B's ${path} came`);
  return at;
}

// ---- page B's two ways of using the shared connection. The requests are
// made as the example page makes its own (fetch, cache: 'no-store'), so
// that they draw on the same pool.
const B_PATH = { 'in flight': '/nothing', 'loop': '/VADudEzur/ZQGetDeviceStatus' };

function startB(page, mode) {
  return page.evaluate(([mode, path]) => {
    const b = window.pageB = { replies: [], errors: [], stop: false, done: null };
    const ask = () => fetch('http://127.0.0.1:29999' + path, { cache: 'no-store' }).then((r) => r.text());
    if (mode === 'in flight') {
      // Never answered: the request keeps the connection it travels on.
      ask().then((t) => b.replies.push(t), (e) => b.errors.push(String(e)));
      return;
    }
    b.done = (async () => {
      while (!b.stop) {
        try { b.replies.push(await ask()); } catch (e) {
          b.errors.push(String(e));
          await new Promise((r) => setTimeout(r, 50));
        }
      }
    })();
  }, [mode, B_PATH[mode]]);
}

const stateOfB = (page) => page.evaluate(() => ({ replies: window.pageB.replies, errors: window.pageB.errors }));
const stopB = (page) => page.evaluate(async () => { window.pageB.stop = true; await window.pageB.done; });
// Waits until B has had `n` more answers than it has now.
async function moreAnswersOfB(page, n) {
  const have = (await stateOfB(page)).replies.length;
  await waitFor(`${n} more answers to B`, async () => (await stateOfB(page)).replies.length >= have + n, 10000);
}

// ---- page A: the example page's own command over HTTP.
const commandOfA = (page, name, params) => page.evaluate(([n, p]) => window.inkExample.command(n, p), [name, params]);
// Sends a command and leaves it waiting; awaitA gives its reply.
const sendA = (page, name) => page.evaluate((n) => { window.pendingOfA = window.inkExample.command(n); }, name);
const awaitA = (page) => page.evaluate(() => Promise.race([window.pendingOfA,
  new Promise((_, reject) => setTimeout(() => reject(new Error('no reply to A')), 20000))]));

function assertImage(r, what) {
  assert.equal(r.VADudEzur, 'ZQGetSign', `${what}: ${brief(r)}`);
  assert.equal(r.msgID, '0', `${what}: ${brief(r)}`);
  assert.ok(inkBounds(decodePngDataUrl(r.message)).count > 0, `${what}: no ink`);
}

// The ways a signing ends. Each runs while B does what its mode says, and
// returns the reply A got to a command of its own that ended the signing,
// which `ownReply` checks against the ZQGetSign reply A gets in the end;
// `expect` checks that one.
const ENDINGS = {
  'ZQFinalize': {
    end: ({ a }) => commandOfA(a, 'ZQFinalize'),
    // No ZQGetSign of A waits: A's ZQFinalize is answered with the image,
    // the one a later ZQGetSign reads.
    ownReply: (r, result, what) => {
      assertImage(r, what);
      assert.equal(brief(r), brief(result), what);
      assert.equal(r.message, result.message, `${what}: not the image kept`);
    },
    expect: assertImage,
  },
  'the OK key, then ZQGetSign': {
    async end({ svc }) { await svc.devsim.ok(`key ${PAD} ok`); },
    expect: assertImage,
  },
  "the OK key while A's ZQGetSign waits": {
    waits: true,
    async end({ svc }) { await svc.devsim.ok(`key ${PAD} ok`); },
    expect: assertImage,
  },
  'a time-out': {
    params: { nConfirmTimeout: '3' },
    async end() {},
    expect: assertImage,
  },
  'a cancel': {
    needsX: true,
    async end({ svc }) {
      const pid = String(svc.proc.pid);
      await waitFor('the signing window', () => xrun(['geometry', pid]).then(() => true, () => false), 5000);
      // The window's close request, as its title bar's button sends it.
      await xrun(['close', pid]);
    },
    // Nothing is stored for a cancelled signing.
    expect: (r, what) => assert.equal(brief(r), brief(reply('ZQGetSign', '2', 'no Sign')), what),
  },
};

for (const [ending, how] of Object.entries(ENDINGS)) {
  for (const mode of ['in flight', 'loop']) {
    const name = `${ending}, B ${mode === 'loop' ? 'asking ZQGetDeviceStatus over and over' : 'with a request in flight'}`;
    test(name, { skip: how.needsX && !HAVE_X && 'needs an X display' }, async () => {
      const svc = await new Service({ scenario: 'attach 8421\n' }).start();
      let browser = null;
      try {
        roomInLog();
        const log = new LogFrom();
        browser = await openExamplePages('svcpool-', 2);
        const [{ page: a, errors: errorsOfA }, { page: b, errors: errorsOfB }] = browser.pages;
        await a.evaluate(() => window.inkExample.setTransport('http'));

        // A opens the signing; its connection goes back to the pool idle, and
        // B's first request takes it.
        const open = await commandOfA(a, 'ZQInitialize', how.params || {});
        assert.equal(brief(open), brief(reply('ZQInitialize', '0', 'ZQInitialize success')));
        const opening = openingConnection(log.events());
        await startB(b, mode);
        if (mode === 'in flight') {
          await waitFor("B's request at the service", () => log.has(/ \/nothing\n/));
        } else {
          await moreAnswersOfB(b, 3);
        }
        assertOnOpeningConnection(log.events(), opening, B_PATH[mode]);

        if (how.waits) {
          const taken = svc.logCount(' @@@@@ZQGetSign\n');
          await sendA(a, 'ZQGetSign');
          await svc.waitLogCount("A's ZQGetSign", ' @@@@@ZQGetSign\n', taken + 1);
        }
        await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
        await stroke(svc.devsim, wave(60, 40, 400, 120, 80, 2));
        const ownReply = await how.end({ svc, a });
        await waitFor('the signing to end', () => log.has(/endSign/), 20000);
        if (mode === 'loop') {
          // B goes on asking after the end, then stops.
          await moreAnswersOfB(b, 3);
          await stopB(b);
        }
        const result = how.waits ? await awaitA(a) : await commandOfA(a, 'ZQGetSign');

        // Every fault the row shows, not only the first.
        const faults = [];
        const check = (fn) => { try { fn(); } catch (e) { faults.push(e.message); } };
        // B read only the answers to what it asked.
        const seen = await stateOfB(b);
        check(() => assert.deepEqual(seen.errors, [], 'failed requests of B'));
        if (mode === 'in flight') {
          check(() => assert.deepEqual(seen.replies.map(brief), [], 'B read an answer to a request the service never answers'));
        } else {
          check(() => assert.deepEqual(seen.replies.filter((t) => t !== STATUS).map(brief), [],
            'B read replies to commands it did not send'));
        }
        // A's own command is answered as itself, and A gets its result.
        if (how.ownReply) check(() => how.ownReply(ownReply, result, `A's ${ending}`));
        check(() => how.expect(result, "A's ZQGetSign"));
        check(() => assert.deepEqual([...errorsOfA, ...errorsOfB], [], 'script errors'));

        // B's request was on A's opening connection when the signing ended:
        // in flight there and never answered, or answered there before it.
        check(() => {
          const events = log.events();
          const firstOfB = assertOnOpeningConnection(events, opening, B_PATH[mode]);
          const end = events.findIndex((e) => e.kind === 'end');
          assert.ok(end > firstOfB, "B's request came after the signing ended");
          if (mode === 'in flight') {
            assert.ok(!events.slice(0, end).some((e) => e.kind === 'delete' && e.id === opening),
              "A's opening connection closed before the signing ended");
          } else {
            assert.ok(events.slice(0, end).some((e) => e.kind === 'reply' && e.id === opening && e.text === STATUS),
              "no answer to B's ZQGetDeviceStatus on A's opening connection");
          }
        });
        if (faults.length) assert.fail(faults.join('\n\n'));
      } finally {
        if (browser) await browser.close();
        await svc.stop();
      }
    });
  }
}
