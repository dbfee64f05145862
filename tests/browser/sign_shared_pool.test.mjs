// Two pages of one site, A and B on two ports of 127.0.0.1, both talking to
// the service over HTTP in headless Chromium. Chromium keeps idle keep-alive
// connections in one pool per site, so a request of B can travel on the
// connection on which A opened its signing. For every way a signing ends, B
// asks ZQGetDeviceStatus over and over: B reads only the answers to what it
// sent, and A gets or can read its own result. The service log's connection
// ids must show that B's request did travel on A's opening connection; a row
// where it did not would prove nothing, so it fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';

import { openExamplePages } from './examplepage.mjs';
import { Service, waitFor } from './harness.mjs';
import { LogFrom, roomInLog } from './servicelog.mjs';
import { decodePngDataUrl, inkBounds } from './png.mjs';
import { PAD, stroke, wave } from './pad.mjs';

const HAVE_X = !!process.env.DISPLAY && !!process.env.XSHOT_BIN;
const xrun = (args) => new Promise((resolve, reject) =>
  execFile(process.env.XSHOT_BIN, args, (e, out) => (e ? reject(e) : resolve(out))));

const STATUS = '{"VADudEzur":"ZQGetDeviceStatus","msgID":"0","message":"Find Device Succeed!","aspectRatio":"5:3"}';
const reply = (cmd, code, message) => ({ VADudEzur: cmd, msgID: code, message });

// Replies (parsed or as received) in failure messages, image data cut short.
const brief = (v) => (typeof v === 'string' ? v : JSON.stringify(v)).replace(/(base64,)[A-Za-z0-9+/=]{16,}/g, '$1...');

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

// ---- page B's use of the shared connection. The requests are made as the
// example page makes its own (fetch, cache: 'no-store'), so that they draw
// on the same pool.
const B_PATH = '/VADudEzur/ZQGetDeviceStatus';

function startB(page) {
  return page.evaluate((path) => {
    const b = window.pageB = { replies: [], errors: [], stop: false, done: null };
    const ask = () => fetch('http://127.0.0.1:29999' + path, { cache: 'no-store' }).then((r) => r.text());
    b.done = (async () => {
      while (!b.stop) {
        try { b.replies.push(await ask()); } catch (e) {
          b.errors.push(String(e));
          await new Promise((r) => setTimeout(r, 50));
        }
      }
    })();
  }, B_PATH);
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

// The ways a signing ends. Each runs while B asks over and over, and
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
  const name = `${ending}, B asking ZQGetDeviceStatus over and over`;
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
      await startB(b);
      await moreAnswersOfB(b, 3);
      assertOnOpeningConnection(log.events(), opening, B_PATH);

      if (how.waits) {
        const taken = svc.logCount(' @@@@@ZQGetSign\n');
        await sendA(a, 'ZQGetSign');
        await svc.waitLogCount("A's ZQGetSign", ' @@@@@ZQGetSign\n', taken + 1);
      }
      await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
      await stroke(svc.devsim, wave(60, 40, 400, 120, 80, 2));
      const ownReply = await how.end({ svc, a });
      await waitFor('the signing to end', () => log.has(/endSign/), 20000);
      // B goes on asking after the end, then stops.
      await moreAnswersOfB(b, 3);
      await stopB(b);
      const result = how.waits ? await awaitA(a) : await commandOfA(a, 'ZQGetSign');

      // Every fault the row shows, not only the first.
      const faults = [];
      const check = (fn) => { try { fn(); } catch (e) { faults.push(e.message); } };
      // B read only the answers to what it asked.
      const seen = await stateOfB(b);
      check(() => assert.deepEqual(seen.errors, [], 'failed requests of B'));
      check(() => assert.deepEqual(seen.replies.filter((t) => t !== STATUS).map(brief), [],
        'B read replies to commands it did not send'));
      // A's own command is answered as itself, and A gets its result.
      if (how.ownReply) check(() => how.ownReply(ownReply, result, `A's ${ending}`));
      check(() => how.expect(result, "A's ZQGetSign"));
      check(() => assert.deepEqual([...errorsOfA, ...errorsOfB], [], 'script errors'));

      // B's request was on A's opening connection, and answered there,
      // before the signing ended.
      check(() => {
        const events = log.events();
        const firstOfB = assertOnOpeningConnection(events, opening, B_PATH);
        const end = events.findIndex((e) => e.kind === 'end');
        assert.ok(end > firstOfB, "B's request came after the signing ended");
        assert.ok(events.slice(0, end).some((e) => e.kind === 'reply' && e.id === opening && e.text === STATUS),
          "no answer to B's ZQGetDeviceStatus on A's opening connection");
      });
      if (faults.length) assert.fail(faults.join('\n\n'));
    } finally {
      if (browser) await browser.close();
      await svc.stop();
    }
  });
}
