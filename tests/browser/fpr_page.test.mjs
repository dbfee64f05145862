// The example page's fingerprint controls in headless Chromium, against a
// copy of the real service with the real capture library and the quality
// and tint stand-ins, on the simulated 0x8420 pad and fingerprint module.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { openExamplePage } from './examplepage.mjs';
import { Service, waitFor } from './harness.mjs';
import { decodePngDataUrl, inkBounds } from './png.mjs';

const PAD = 1;
const MODULE = 3;

let svc, browser, page;
let pageErrors = [];

before(async () => {
  // The pad, then the module's companion device (2) and the module (3),
  // whose finger lies in the top half of its picture.
  svc = await new Service({
    scenario: `attach 8420\nattach-module\nfpr-frame ${MODULE} finger cx=128 cy=100 ax=90 ay=60\n`,
    extraEnv: { RIDGEQUAL_SCORES: '70,80,65,90' },
    installTree: { 'ridgequal.so': 'ridgequal', 'tintprint.so': 'tintprint' },
  }).start();
  browser = await openExamplePage('svcfpr-chromium-');
  ({ page, errors: pageErrors } = browser);
});

after(async () => {
  if (browser) await browser.close();
  if (svc) await svc.stop();
});

async function status() { return page.locator('#status').textContent(); }

async function shownImage() {
  await waitFor('the image', async () => (await status()) === 'signed', 20000);
  const shown = await page.locator('#signImage').evaluate((el) => [el.complete, el.naturalWidth, el.naturalHeight]);
  const img = decodePngDataUrl(await page.locator('#signImage').getAttribute('src'));
  assert.deepEqual(shown, [true, img.width, img.height]);
  return img;
}

// The tint's fingerprint pixels: (p, p, 255) with p a ridge grey.
const isFinger = ([r, g, b, a]) => a === 255 && r === 255 && g === b && g < 200;

test('WebSocket: Capture fingerprint shows the fingerprint upright', async () => {
  await page.evaluate(() => window.inkExample.setTransport('ws'));
  await page.click('#capFinger');
  const img = await shownImage();
  assert.equal(img.width, 256);
  assert.equal(img.height, 360);
  let opaque = 0, top = -1, bottom = -1;
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const [r, , , a] = img.pixel(x, y);
      assert.ok(a === 0 || a === 255, `alpha ${a} at ${x},${y}`);
      if (a === 0) continue;
      assert.equal(r, 255);
      opaque++;
      if (top < 0) top = y;
      bottom = y;
    }
  }
  assert.ok(opaque > 2000, `only ${opaque} opaque pixels`);
  // Upright: the finger of the picture's top half stays in the top half.
  assert.ok(top >= 100 - 70 && bottom < 180, `finger rows ${top}..${bottom}`);
  await svc.waitLogCount('the capture thread to end', 'Fprthread quit', 1);
  assert.deepEqual(pageErrors, []);
});

test('HTTP: a fingerprint after the signature is painted over the ink', async () => {
  await page.evaluate(() => window.inkExample.setTransport('http'));
  await page.selectOption('#nFingerCap', '1');
  // A finger across the middle of the module for this capture.
  await svc.devsim.ok(`fpr-frame ${MODULE} finger`);
  const taken = svc.logCount(' @@@@@ZQGetSign\n');
  await page.click('#start');
  await waitFor('signing status', async () => (await status()) === 'signing', 10000);
  await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
  await svc.waitLogCount("the page's ZQGetSign", ' @@@@@ZQGetSign\n', taken + 1);
  // A zigzag across the middle of the 0x8420's surface (raw x 0..6143,
  // y 955..7237 down the ink area).
  const pts = [];
  for (let i = 0; i < 40; i++) pts.push(`${1200 + i * 100},${i % 2 ? 6500 : 1700},600`);
  await svc.devsim.ok(`stroke ${PAD} rate=400 ${pts.join(' ')}`);
  await svc.devsim.ok(`wait-idle ${PAD} 20000`);
  // The OK key starts the capture; the reply comes once it is drawn.
  await svc.devsim.ok(`key ${PAD} ok`);
  await waitFor('pad in fingerprint mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'fpr');
  const img = await shownImage();

  const ink = inkBounds(img, ([r, g, b, a]) => a > 128 && r < 100 && g < 100 && b < 100);
  const finger = inkBounds(img, isFinger);
  assert.ok(ink.count > 100, JSON.stringify(ink));
  assert.ok(finger.count > 300, JSON.stringify(finger));
  // Over the ink: the fingerprint lies within the ink's rows, centred on it.
  const inkMid = (ink.left + ink.right) / 2, fingerMid = (finger.left + finger.right) / 2;
  assert.ok(Math.abs(inkMid - fingerMid) < 10, `ink ${JSON.stringify(ink)} finger ${JSON.stringify(finger)}`);
  assert.ok(finger.left > ink.left && finger.right < ink.right, 'fingerprint wider than the ink');
  assert.ok(finger.top >= ink.top - 6 && finger.bottom <= ink.bottom + 6, 'fingerprint outside the ink rows');
  // Painted over the ink: the pen's zigzag runs on both sides of the
  // fingerprint, and none of it shows in the middle of the fingerprint.
  const isInk = ([r, g, b, a]) => a > 128 && r < 100 && g < 100 && b < 100;
  const count = (x0, y0, x1, y1, fn) => {
    let n = 0;
    for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++) n += fn(img.pixel(x, y)) ? 1 : 0;
    return n;
  };
  const qw = Math.floor((finger.right - finger.left) / 4), qh = Math.floor((finger.bottom - finger.top) / 4);
  const mid = [finger.left + qw, finger.top + qh, finger.right - qw, finger.bottom - qh];
  assert.ok(count(ink.left, mid[1], finger.left - 1, mid[3], isInk) > 20, 'no ink left of the fingerprint');
  assert.ok(count(finger.right + 1, mid[1], ink.right, mid[3], isInk) > 20, 'no ink right of the fingerprint');
  assert.equal(count(...mid, isInk), 0);
  assert.ok(count(...mid, isFinger) > 100);
  assert.deepEqual(pageErrors, []);
});
