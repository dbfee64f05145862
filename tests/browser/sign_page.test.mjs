// The example page in headless Chromium against the real service on the
// simulated pad: a person's road through the page, over WebSocket and HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { openExamplePage } from './examplepage.mjs';
import { Service, waitFor } from './harness.mjs';
import { decodePngDataUrl, inkBounds } from './png.mjs';
import { PAD, INK_W, INK_H, stroke, wave } from './pad.mjs';

const SAMPLES = 90;  // one stroke across the ink area: SAMPLES + 1 recorded points

let svc, browser, page;
let pageErrors = [];

before(async () => {
  svc = await new Service().start();
  browser = await openExamplePage('svcsign-chromium-');
  ({ page, errors: pageErrors } = browser);
});

after(async () => {
  if (browser) await browser.close();
  if (svc) await svc.stop();
});

async function status() { return page.locator('#status').textContent(); }

async function signThroughPage(transport) {
  await page.evaluate((t) => window.inkExample.setTransport(t), transport);
  const taken = svc.logCount(' @@@@@ZQGetSign\n');
  await page.click('#start');
  await waitFor('signing status', async () => (await status()) === 'signing', 10000);
  await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
  // Over HTTP the page's ZQGetSign must be waiting before the pad ends.
  await svc.waitLogCount("the page's ZQGetSign", ' @@@@@ZQGetSign\n', taken + 1);
  await stroke(svc.devsim, wave(SAMPLES, 20, 440, 120, 90, 3));
  await svc.devsim.ok(`key ${PAD} ok`);
  await waitFor('signed status', async () => (await status()) === 'signed', 10000);
  return page.locator('#signImage').getAttribute('src');
}

function checkSignature(src) {
  const img = decodePngDataUrl(src);
  assert.equal(img.width, INK_W);
  assert.equal(img.height, INK_H);
  assert.deepEqual(img.pixel(0, 0), [255, 255, 255, 31]);
  const box = inkBounds(img);
  assert.ok(box.count > 500, 'too little ink: ' + JSON.stringify(box));
  assert.ok(box.left < 40 && box.right > 420, JSON.stringify(box));
}

test('WebSocket: sign, show the image, fetch and replay the pen data', async () => {
  const src = await signThroughPage('ws');
  checkSignature(src);
  // The page really shows it.
  const shown = await page.locator('#signImage').evaluate((el) => [el.complete, el.naturalWidth, el.naturalHeight]);
  assert.deepEqual(shown, [true, INK_W, INK_H]);

  await waitFor('pad back in start mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'logo', 5000);
  await page.click('#getData');
  await waitFor('pen data', async () => /^pen data: /.test(await status()), 5000);
  const data = JSON.parse(await page.locator('#penData').inputValue());
  assert.equal(data.wndWidth, INK_W);
  assert.equal(data.wndHeight, INK_H);
  assert.equal(data.penWidth, 3);
  assert.equal(Buffer.from(data.sourceData, 'base64').length, (SAMPLES + 1) * 6);

  const t0 = Date.now();
  await page.click('#replay');
  await waitFor('replayed', async () => (await status()) === 'replayed', 20000);
  assert.ok(Date.now() - t0 >= (SAMPLES + 1) * 5 + 1000);
});

test('HTTP: sign and replay through the page', async () => {
  const src = await signThroughPage('http');
  checkSignature(src);
  await waitFor('pad back in start mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'logo', 5000);
  await page.click('#getData');
  await waitFor('pen data', async () => /^pen data: /.test(await status()), 5000);
  await page.click('#replay');
  await waitFor('replayed', async () => (await status()) === 'replayed', 10000);
  assert.deepEqual(pageErrors, []);
});

test('a fetch with a JSON body and its own header passes the preflight', async () => {
  const reply = await page.evaluate(async () => {
    const r = await fetch('http://127.0.0.1:29999/VADudEzur/ZQGetOS', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Trace': 'page-1' },
      body: JSON.stringify({ any: 'body' }),
      cache: 'no-store',
    });
    return r.json();
  });
  assert.deepEqual(reply, { VADudEzur: 'ZQGetOS', msgID: '0', message: 'os:linux' });
});

test('a WebSocket with 9000 sub-protocols is refused and the page signs after it', async () => {
  const outcome = await page.evaluate(() => new Promise((resolve) => {
    const names = Array.from({ length: 9000 }, (_, i) => 'sub-protocol-' + i);
    const ws = new WebSocket('ws://127.0.0.1:29999/', names);
    ws.onopen = () => resolve('open');
    ws.onclose = () => resolve('closed');
  }));
  assert.equal(outcome, 'closed');
  checkSignature(await signThroughPage('ws'));
  assert.deepEqual(pageErrors, []);
});

// Start pressed again while the page waits for the signature opens the pad
// anew but asks for the signature once: over HTTP a fifth waiting ZQGetSign
// would answer the page's first "no Sign" while the pad still waits.
test('Start pressed five times asks for the signature once, and the page shows it', async () => {
  await page.evaluate(() => {
    // What the page sends, counted as it sends it.
    window.getSignSent = 0;
    const fetchAlone = window.fetch;
    window.fetch = (url, ...rest) => {
      if (String(url).includes('/ZQGetSign')) window.getSignSent++;
      return fetchAlone(url, ...rest);
    };
    const sendAlone = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (JSON.parse(data).VADudEzur === 'ZQGetSign') window.getSignSent++;
      return sendAlone.call(this, data);
    };
    window.statusSeen = [];
    new MutationObserver(() => window.statusSeen.push(document.getElementById('status').textContent))
      .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
  });
  for (const transport of ['http', 'ws']) {
    await page.evaluate((t) => {
      window.inkExample.setTransport(t);
      window.getSignSent = 0;
      window.statusSeen = [];
    }, transport);
    const taken = svc.logCount(' @@@@@ZQGetSign\n');
    for (let i = 0; i < 5; i++) {
      await page.click('#start');
      await waitFor(`open #${i + 1} answered (${transport})`, async () => (await status()) === 'signing', 10000);
      if (i === 0) await svc.waitLogCount("the page's ZQGetSign", ' @@@@@ZQGetSign\n', taken + 1);
    }
    assert.equal(await page.evaluate(() => window.getSignSent), 1, `ZQGetSign sent (${transport})`);
    await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
    await stroke(svc.devsim, wave(SAMPLES, 20, 440, 120, 90, 3));
    await svc.devsim.ok(`key ${PAD} ok`);
    await waitFor(`signed status (${transport})`, async () => (await status()) === 'signed', 10000);
    checkSignature(await page.locator('#signImage').getAttribute('src'));
    const seen = await page.evaluate(() => window.statusSeen);
    assert.deepEqual(seen.filter((s) => !['opening', 'signing', 'signed'].includes(s)), [], transport);
    assert.equal(svc.logCount(' @@@@@ZQGetSign\n'), taken + 1, `ZQGetSign at the service (${transport})`);
    await waitFor('pad back in start mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'logo', 5000);
  }
  assert.deepEqual(pageErrors, []);
});
