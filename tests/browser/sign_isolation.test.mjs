// Who gets what of a signing: the signature reply goes to the page that
// started the signing (or its waiting HTTP ZQGetSign), its results only to
// requests of the same origin, and no other origin takes an open signing over
// while its page is there; a refused OK key starts the signing over; a replay
// gives way to a new signing at once. The real inkserve with the real pad SDK
// on simulated pads, driven by raw clients and by pages in headless Chromium.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { openExamplePages } from './examplepage.mjs';
import { Service, HttpConn, WsConn, waitFor } from './harness.mjs';
import { decodePngDataUrl, inkBounds } from './png.mjs';
import { PAD, stroke, wave, line, recordedPoints, sourceDataOf } from './pad.mjs';

let svc = null;

async function service(scenario) {
  if (svc) await svc.stop();
  svc = await new Service({ scenario }).start();
  return svc;
}

after(async () => { if (svc) await svc.stop(); });

const PAGE_A = 'http://a.example:8001';
const PAGE_B = 'http://b.example:8002';

// One command on a fresh HTTP connection with the given header lines.
// The next frame on `ws`, failing the test when none comes within 10 s.
function nextOf(ws) {
  return Promise.race([ws.next(), new Promise((_, reject) => setTimeout(() => reject(new Error('no reply')), 10000).unref())]);
}

async function httpAs(headers, command, query = '') {
  const c = await new HttpConn().open();
  try { return await c.request(command, query, headers); } finally { c.close(); }
}

// The refusal another origin gets while a signing is held for its page.
const inUse = (cmd) => `{"VADudEzur":"${cmd}","msgID":"-7","message":"sign in use by another page"}`;

test('the signature goes to the page that started it, its results only to that origin', async () => {
  await service('attach 8421\n');
  const a = await new WsConn(PAGE_A).open();
  const b = await new WsConn(PAGE_B).open();
  a.send({ VADudEzur: 'ZQInitialize' });
  assert.equal((await a.next()).message, 'ZQInitialize success');
  // B speaks last before the OK key.
  b.send({ VADudEzur: 'ZQGetOS' });
  assert.equal((await b.next()).message, 'os:linux');
  await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
  const pts = wave(60, 40, 400, 120, 80, 2);
  await stroke(svc.devsim, pts);
  await svc.devsim.ok(`key ${PAD} ok`);
  const signed = await nextOf(a);
  assert.equal(signed.VADudEzur, 'ZQGetSign');
  assert.equal(signed.msgID, '0');
  assert.ok(inkBounds(decodePngDataUrl(signed.message)).count > 0);

  // Another origin, by Origin or by Referer, finds no result.
  const noSign = (cmd) => `{"VADudEzur":"${cmd}","msgID":"2","message":"no Sign"}`;
  for (const headers of [{ Origin: PAGE_B }, { Referer: PAGE_B + '/page.html' }, {}]) {
    assert.equal((await httpAs(headers, 'ZQGetSign')).body, noSign('ZQGetSign'), JSON.stringify(headers));
    assert.equal((await httpAs(headers, 'ZQGetSignSourceData')).body, noSign('ZQGetSignSourceData'));
  }
  b.send({ VADudEzur: 'ZQGetSign' });
  assert.equal((await b.next()).msgID, '2');

  // A's origin gets the image and the pen data, over HTTP and over JSONP.
  const again = JSON.parse((await httpAs({ Origin: PAGE_A }, 'ZQGetSign')).body);
  assert.equal(again.message, signed.message);
  const data = JSON.parse((await httpAs({ Origin: PAGE_A }, 'ZQGetSignSourceData')).body);
  assert.equal(data.msgID, '0');
  assert.equal(data.data.sourceData, sourceDataOf(recordedPoints(pts)));
  const jsonp = await httpAs({ Referer: PAGE_A + '/sign/page.html?x=1' }, 'ZQGetSign', 'callback=cb');
  assert.equal(jsonp.body, `cb(${JSON.stringify(again)})`);
  assert.deepEqual(b.pending(), []);

  // A ZQGetSign answered from the stored image does not stay the target:
  // the next signing's image goes to the page that starts it.
  const stale = await new HttpConn().open();
  assert.equal(JSON.parse((await stale.request('ZQGetSign', '', { Origin: PAGE_A })).body).msgID, '0');
  a.send({ VADudEzur: 'ZQInitialize' });
  assert.equal((await a.next()).message, 'ZQInitialize success');
  await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
  await stroke(svc.devsim, pts);
  await svc.devsim.ok(`key ${PAD} ok`);
  const second = await nextOf(a);
  assert.equal(second.VADudEzur, 'ZQGetSign');
  assert.equal(second.msgID, '0');
  // Closed after its one reply: a further reply on it would show as data.
  stale.close();
  assert.deepEqual(b.pending(), []);
  a.close();
  b.close();
});

test('another origin cannot take over a signing while a ZQGetSign of its page waits', async () => {
  await service('attach 8421\n');
  const opened = { VADudEzur: 'ZQInitialize', msgID: '0', message: 'ZQInitialize success' };
  // A opens on a connection that is gone by the time B comes: only A's
  // waiting ZQGetSign keeps the signing A's.
  assert.deepEqual(JSON.parse((await httpAs({ Origin: PAGE_A }, 'ZQInitialize')).body), opened);
  const waiting = await new HttpConn().open();
  const taken = svc.logCount(' @@@@@ZQGetSign\n');
  const reply = waiting.json('ZQGetSign', '', { Origin: PAGE_A });
  await svc.waitLogCount("A's ZQGetSign", ' @@@@@ZQGetSign\n', taken + 1);
  await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
  const pts = wave(60, 40, 400, 120, 80, 2);
  await stroke(svc.devsim, pts);
  // B is refused, over HTTP (JSONP too) and over WebSocket, and A's ink stays.
  assert.equal((await httpAs({ Origin: PAGE_B }, 'ZQInitialize')).body, inUse('ZQInitialize'));
  assert.equal((await httpAs({ Referer: PAGE_B + '/page.html' }, 'ZQClearPenSign', 'callback=cb')).body,
    `cb(${inUse('ZQClearPenSign')})`);
  const b = await new WsConn(PAGE_B).open();
  b.send({ VADudEzur: 'ZQFinalize' });
  assert.deepEqual(await nextOf(b), JSON.parse(inUse('ZQFinalize')));
  b.close();
  // A's waiting ZQGetSign gets A's signature.
  await svc.devsim.ok(`key ${PAD} ok`);
  const signed = await nextOfPromise(reply);
  assert.equal(signed.VADudEzur, 'ZQGetSign');
  assert.equal(signed.msgID, '0');
  assert.ok(inkBounds(decodePngDataUrl(signed.message)).count > 0);
  waiting.close();
});

// The value of `p`, failing the test when it takes more than 10 s.
function nextOfPromise(p) {
  return Promise.race([p, new Promise((_, reject) => setTimeout(() => reject(new Error('no reply')), 10000).unref())]);
}

// Samples of one stroke on the 0x8807 in its raw units (x 0..10206, y 0..6494).
function wideStroke(n, x0, y0, x1, y1) {
  const pts = [];
  for (let i = 0; i < n; i++) {
    pts.push(`${Math.round(x0 + ((x1 - x0) * i) / Math.max(1, n - 1))},${Math.round(y0 + ((y1 - y0) * i) / Math.max(1, n - 1))},600`);
  }
  return pts.join(' ');
}

for (const pad of ['8421', '8807']) {
  test(`0x${pad}: an OK refused for too few points starts the signing over`, async () => {
    await service(`attach ${pad}\n`);
    const draw = async (n, from, to) => {
      if (pad === '8421') await stroke(svc.devsim, n === 1 ? [from] : line(n, from[0], from[1], to[0], to[1]));
      else {
        await svc.devsim.ok(`stroke ${PAD} rate=200 ${wideStroke(n, from[0] * 20, from[1] * 20 + 500, to[0] * 20, to[1] * 20 + 500)}`);
        await svc.devsim.ok(`wait-idle ${PAD} 20000`);
      }
    };
    const page = await new WsConn(PAGE_A).open();
    page.send({ VADudEzur: 'ZQInitialize' });
    assert.equal((await page.next()).message, 'ZQInitialize success');
    await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
    const clears = Number(await svc.devsim.ok(`clears ${PAD}`));
    // 17 samples record 18 points: OK is refused and the pad is cleared.
    await draw(17, [100, 100], [300, 150]);
    await svc.devsim.ok(`key ${PAD} ok`);
    await waitFor('first clear', async () => Number(await svc.devsim.ok(`clears ${PAD}`)) === clears + 1, 5000);
    // One touch records 2 points: 20 with the 18 before, but those were
    // wiped with their ink, so the OK is refused again.
    await draw(1, [200, 120], [200, 120]);
    await svc.devsim.ok(`key ${PAD} ok`);
    await waitFor('second clear', async () => Number(await svc.devsim.ok(`clears ${PAD}`)) === clears + 2, 5000);
    assert.deepEqual(page.pending(), []);
    // 19 fresh samples record 20 points: the signature, with its ink.
    await draw(19, [100, 100], [300, 150]);
    await svc.devsim.ok(`key ${PAD} ok`);
    const r = await nextOf(page);
    assert.equal(r.VADudEzur, 'ZQGetSign');
    assert.equal(r.msgID, '0');
    assert.ok(inkBounds(decodePngDataUrl(r.message)).count > 100, JSON.stringify(inkBounds(decodePngDataUrl(r.message))));
    page.close();
  });
}

test('a signing opened during a replay stops the replay and is answered right after its load', async () => {
  await service('attach 8421\n');
  const page = await new WsConn(PAGE_A).open();
  const exits = svc.logCount('RedrawThread exit\n');
  // Two seconds of replay; the open comes right behind the load on the same
  // connection, so it is dispatched while the replay runs.
  const data = `{"penWidth":3,"pressLevel":1024,"sourceData":"${sourceDataOf(recordedPoints(line(400, 20, 20, 440, 20)))}","wndHeight":241,"wndWidth":464}`;
  page.send({ VADudEzur: 'ZQLoadSignSourceData', sourceData: data });
  page.send({ VADudEzur: 'ZQInitialize' });
  // The stopped replay's load is answered first, then the open: the open did
  // not wait for the replay to run out (its load would then hear "success").
  assert.deepEqual(await nextOf(page), { VADudEzur: 'ZQLoadSignSourceData', msgID: '-1', message: 'replay stopped' });
  assert.deepEqual(await nextOf(page), { VADudEzur: 'ZQInitialize', msgID: '0', message: 'ZQInitialize success' });
  // The signing is the open's: nothing of the replay is in it.
  page.send({ VADudEzur: 'ZQFinalize' });
  assert.deepEqual(await nextOf(page), { VADudEzur: 'ZQGetSign', msgID: '2', message: 'no Sign' });
  assert.deepEqual(await nextOf(page), { VADudEzur: 'ZQFinalize', msgID: '0', message: 'ZQFinalize success' });
  // Once the replay's thread has ended, the next command's reply is the
  // next frame: the stopped load is never answered a second time.
  await svc.waitLogCount("the stopped replay's end", 'RedrawThread exit\n', exits + 1);
  page.send({ VADudEzur: 'ZQGetOS' });
  assert.deepEqual(await nextOf(page), { VADudEzur: 'ZQGetOS', msgID: '0', message: 'os:linux' });
  assert.deepEqual(page.pending(), []);
  assert.equal(svc.logCount('RedrawThread exit\n'), exits + 1);
  page.close();
});

test('in Chromium, a page on another port cannot take over, clear or end a signing', async () => {
  await service('attach 8421\n');
  const browser = await openExamplePages('svciso-chromium-', 2);
  try {
    const [a, b] = browser.pages;
    assert.notEqual(a.origin, b.origin);
    const status = (p) => p.page.locator('#status').textContent();
    // A starts a signing over its WebSocket and waits for the signature.
    const taken = svc.logCount(' @@@@@ZQGetSign\n');
    await a.page.click('#start');
    await waitFor("A's signing", async () => (await status(a)) === 'signing');
    await svc.waitLogCount("A's ZQGetSign", ' @@@@@ZQGetSign\n', taken + 1);
    await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
    await stroke(svc.devsim, wave(90, 20, 440, 120, 90, 3));
    // B, over its WebSocket and over HTTP, is refused every time.
    for (const transport of ['ws', 'http']) {
      await b.page.evaluate((t) => window.inkExample.setTransport(t), transport);
      for (const cmd of ['ZQInitialize', 'ZQClearPenSign', 'ZQFinalize']) {
        const r = await b.page.evaluate((c) => window.inkExample.command(c), cmd);
        assert.deepEqual(r, JSON.parse(inUse(cmd)), `${transport} ${cmd}`);
      }
    }
    // A's signature, with all its ink, reaches A's page.
    await svc.devsim.ok(`key ${PAD} ok`);
    await waitFor("A's signature", async () => (await status(a)) === 'signed');
    const img = decodePngDataUrl(await a.page.locator('#signImage').getAttribute('src'));
    const box = inkBounds(img);
    assert.ok(box.count > 500 && box.left < 40 && box.right > 420, JSON.stringify(box));
    assert.equal(await status(b), 'idle');
    assert.deepEqual([...a.errors, ...b.errors], []);
  } finally {
    await browser.close();
  }
});
