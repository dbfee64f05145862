// The signing road end to end: the real inkserve with the real pad SDK on the
// simulated pad, driven over plain HTTP connections whose replies are read
// byte for byte.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Service, HttpConn, call, sleep, waitFor } from './harness.mjs';
import { crop, decodePng, decodePngDataUrl, inkBounds } from './png.mjs';
import { PAD, INK_W, INK_H, stroke, wave, line, recordedPoints, sourceDataOf } from './pad.mjs';

let svc;
const GET_SIGN_LOGGED = ' @@@@@ZQGetSign\n';
const LOAD_LOGGED = ' @@@@@ZQLoadSignSourceData\n';

before(async () => { svc = await new Service().start(); });
after(async () => { if (svc) await svc.stop(); });

// Opens a signing on one connection and leaves ZQGetSign waiting on another.
async function openSigning(query = '') {
  const init = await new HttpConn().open();
  const r = await init.json('ZQInitialize', query);
  init.close();
  assert.equal(r.msgID, '0', JSON.stringify(r));
  assert.equal(r.message, 'ZQInitialize success');
  const waiting = await new HttpConn().open();
  const taken = svc.logCount(GET_SIGN_LOGGED);
  const reply = waiting.json('ZQGetSign');
  // The ZQGetSign must be dispatched before the pad ends the signing; the
  // pad's events reach the same thread after it.
  await svc.waitLogCount('ZQGetSign to be taken up', GET_SIGN_LOGGED, taken + 1);
  return { waiting, reply };
}

// A whole signing: opens it, draws `points` on the pad, presses OK and
// returns the reply of the waiting ZQGetSign.
async function signWith(query, points) {
  const { waiting, reply } = await openSigning(query);
  await stroke(svc.devsim, points);
  await svc.devsim.ok(`key ${PAD} ok`);
  const r = await reply;
  waiting.close();
  return r;
}

// Resolves with the value of `p`, or with 'pending' when it takes longer than ms.
function within(p, ms) {
  return Promise.race([p, sleep(ms).then(() => 'pending')]);
}

async function padMode() { return svc.devsim.ok(`mode ${PAD}`); }
async function padClears() { return Number(await svc.devsim.ok(`clears ${PAD}`)); }

// Darkest opaque pixel in the 5 x 5 neighbourhood of (x, y).
function darkNear(img, x, y) {
  let best = 999;
  for (let dy = -2; dy <= 2; dy++) {
    for (let dx = -2; dx <= 2; dx++) {
      const xx = x + dx, yy = y + dy;
      if (xx < 0 || yy < 0 || xx >= img.width || yy >= img.height) continue;
      const [r, g, b, a] = img.pixel(xx, yy);
      if (a > 128) best = Math.min(best, r + g + b);
    }
  }
  return best;
}

// Dark pixels of `original` (dark), those with a dark pixel of `screen` next
// to them (shown), and the same the other way round.
function compareInk(screen, original) {
  const dark = ([r, g, b, a]) => a > 128 && r + g + b < 300;
  const near = (img, x, y) => {
    for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) {
      const xx = x + dx, yy = y + dy;
      if (xx >= 0 && yy >= 0 && xx < img.width && yy < img.height && dark(img.pixel(xx, yy))) return true;
    }
    return false;
  };
  const c = { dark: 0, shown: 0, screenDark: 0, screenInOriginal: 0 };
  for (let y = 0; y < Math.min(screen.height, original.height); y++) {
    for (let x = 0; x < Math.min(screen.width, original.width); x++) {
      if (dark(original.pixel(x, y))) { c.dark++; if (near(screen, x, y)) c.shown++; }
      if (dark(screen.pixel(x, y))) { c.screenDark++; if (near(original, x, y)) c.screenInOriginal++; }
    }
  }
  return c;
}

// Spans the ink area: the reply is the whole window image.
const SIGNATURE = wave(90, 20, 440, 120, 90, 3);

// The window on the test run's X server (skipped without one).
const HAVE_X = !!process.env.DISPLAY && !!process.env.XSHOT_BIN;
const xrun = (args) => new Promise((resolve, reject) =>
  execFile(process.env.XSHOT_BIN, args, (e, out) => (e ? reject(e) : resolve(out))));

// The ink area of the signing window as it is on the screen: the window
// image sits 20 pixels in, below the 50-pixel title bar (default layout).
async function screenInkArea() {
  const pid = String(svc.proc.pid);
  const [wx, wy, ww, wh] = (await waitFor('the signing window',
    () => xrun(['geometry', pid]).catch(() => null), 5000)).trim().split(' ').map(Number);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'svcsign-'));
  try {
    const file = path.join(dir, 'screen.png');
    await xrun(['grab', file]);
    return crop(decodePng(fs.readFileSync(file)), wx + 20, wy + 50, ww - 39, wh - 59);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('a signature ends on the OK key and reaches the waiting connection', async () => {
  const { waiting, reply } = await openSigning();
  await waitFor('pad in sign mode', async () => (await padMode()) === 'sign');
  await stroke(svc.devsim, SIGNATURE);
  if (HAVE_X) {
    // While the signing is open the window shows the ink over the white ink
    // area: the label's own background must not cover the window image.
    // The window repaints after the last packet: look until it shows.
    let shown, samples, inked;
    const end = Date.now() + 10000;
    do {
      shown = await screenInkArea();
      samples = recordedPoints(SIGNATURE).slice(2, -2).filter(([x]) => x < shown.width - 2);
      inked = samples.filter(([x, y]) => darkNear(shown, x, y) < 150).length;
    } while (inked < 0.9 * samples.length && Date.now() < end);
    assert.deepEqual(shown.pixel(2, 2).slice(0, 3), [255, 255, 255]);
    assert.ok(inked >= 0.9 * samples.length, `window shows ink near ${inked} of ${samples.length} samples`);
  }
  await svc.devsim.ok(`key ${PAD} ok`);
  const r = await reply;
  waiting.close();
  assert.equal(r.VADudEzur, 'ZQGetSign');
  assert.equal(r.msgID, '0');
  const img = decodePngDataUrl(r.message);
  assert.equal(img.width, INK_W);
  assert.equal(img.height, INK_H);
  // The SDK's background: white with alpha 0x1F.
  assert.deepEqual(img.pixel(0, 0), [255, 255, 255, 31]);
  assert.deepEqual(img.pixel(INK_W - 1, INK_H - 1), [255, 255, 255, 31]);
  // Ink lies along the recorded samples (the engine smooths the line a little).
  const samples = recordedPoints(SIGNATURE).slice(2, -2);
  const inked = samples.filter(([x, y]) => darkNear(img, x, y) < 150).length;
  assert.ok(inked >= 0.9 * samples.length, `ink near ${inked} of ${samples.length} samples`);
  // Nothing inked far away from the stroke.
  const box = inkBounds(img);
  assert.ok(box.left >= 12 && box.right <= 448 && box.top >= 22 && box.bottom <= 218, JSON.stringify(box));

  // The pad goes back to its start screen.
  await waitFor('pad back in start mode', async () => (await padMode()) === 'logo', 5000);

  // A later ZQGetSign is answered without a signing, with the same image.
  const again = await within(call('ZQGetSign'), 10000);
  assert.notEqual(again, 'pending');
  assert.equal(again.msgID, '0');
  assert.equal(again.message, r.message);
});

test('reply image: widened crop, requested size and JPEG', async (t) => {
  const small = wave(25, 200, 260, 120, 10, 1);  // about 60 x 20 pixels in the middle

  await t.test('crop keeps the window aspect ratio', async () => {
    const r = await signWith('', small);
    assert.equal(r.msgID, '0');
    const img = decodePngDataUrl(r.message);
    assert.ok(img.width < INK_W && img.height < INK_H, `${img.width} x ${img.height}`);
    // 500 x 300 window: 5:3, within the rounding of one pixel.
    assert.ok(Math.abs(img.width / img.height - 5 / 3) < 0.05, `${img.width} x ${img.height}`);
    const box = inkBounds(img);
    assert.ok(box.count > 0);
    // The ink sits in the middle of the widened box.
    assert.ok(Math.abs((box.top + box.bottom) / 2 - img.height / 2) < 4, JSON.stringify(box));
  });

  await t.test('requested size gives (w + 3) x h, transparent around the ink', async () => {
    const r = await signWith('nImageWidth=200&nImageHeight=100', small);
    assert.equal(r.msgID, '0');
    const img = decodePngDataUrl(r.message);
    assert.equal(img.width, 203);
    assert.equal(img.height, 100);
    // The small box is not enlarged: it sits centred, everything around it is transparent.
    const box = inkBounds(img);
    assert.ok(box.count > 0);
    assert.equal(img.pixel(0, 0)[3], 0);
    assert.equal(img.pixel(202, 99)[3], 0);
    assert.equal(img.pixel(0, 50)[3], 0);
    assert.equal(img.pixel(101, 0)[3], 0);
    const cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    assert.ok(Math.abs(cx - 101.5) < 4 && Math.abs(cy - 50) < 4, JSON.stringify(box));
    assert.ok(box.right - box.left < 80, 'ink was enlarged: ' + JSON.stringify(box));
  });

  await t.test('nImageType=1 gives JPEG', async () => {
    const r = await signWith('nImageType=1', small);
    assert.equal(r.msgID, '0');
    assert.ok(r.message.startsWith('data:image/jpg;base64,/9j/'), r.message.slice(0, 40));
  });
});

test('a signing laid out anew keeps what is known of the pad', async () => {
  // The first request finds the 0x8421 (no fingerprint module); the second
  // widens the window, so the signing is reopened at the new ink size; the
  // third asks for a fingerprint, which this pad model cannot give: the
  // request is taken as a plain signing and the OK key ends it with the image.
  assert.equal((await call('ZQInitialize')).msgID, '0');
  assert.equal((await call('ZQInitialize', 'nWidth=900')).msgID, '0');
  const r = await signWith('nFingerCap=1', SIGNATURE);
  assert.equal(r.msgID, '0', r.message);
  const img = decodePngDataUrl(r.message);
  // 900 x 300 window: ink area 861 wide, buffer rounded up to 864.
  assert.equal(img.width, 864);
  assert.equal(img.height, 241);
});

test('the OK key needs 20 recorded points', async () => {
  const { waiting, reply } = await openSigning();
  const clears = await padClears();
  // 18 samples record 19 points (pen down, 17 moves, lift).
  await stroke(svc.devsim, line(18, 100, 100, 300, 150));
  await svc.devsim.ok(`key ${PAD} ok`);
  // The key cleared the pad instead of ending.
  await waitFor('clear command', async () => (await padClears()) === clears + 1, 10000);
  assert.equal(await within(reply, 200), 'pending');
  assert.equal(await padMode(), 'sign');
  // A finalize now finds too few points: "no Sign".
  assert.equal((await call('ZQFinalize')).message, 'ZQFinalize success');
  const r = await reply;
  waiting.close();
  assert.equal(r.msgID, '2');
  assert.equal(r.message, 'no Sign');

  // 19 samples record 20 points: the key ends the signing.
  const r2 = await signWith('', line(19, 100, 100, 300, 150));
  assert.equal(r2.msgID, '0');
  assert.ok(r2.message.startsWith('data:image/png;base64,'));
});

test('the clear key wipes the ink and the points', async () => {
  const { waiting, reply } = await openSigning();
  const clears = await padClears();
  await stroke(svc.devsim, wave(40, 20, 440, 120, 90, 2));  // would fill the window
  await svc.devsim.ok(`key ${PAD} clear`);
  await waitFor('clear command', async () => (await padClears()) >= clears + 1, 3000);
  const second = wave(30, 300, 420, 200, 10, 1);            // small, bottom right
  await stroke(svc.devsim, second);
  await svc.devsim.ok(`key ${PAD} ok`);
  const r = await reply;
  waiting.close();
  assert.equal(r.msgID, '0');
  // Only the second stroke is left: a widened crop of it, not the whole window.
  const img = decodePngDataUrl(r.message);
  assert.ok(img.width < 200 && img.height < 120, `${img.width} x ${img.height}`);
  // And only its points were kept.
  const c = await new HttpConn().open();
  const body = (await c.request('ZQGetSignSourceData')).body;
  c.close();
  assert.equal(JSON.parse(body).data.sourceData, sourceDataOf(recordedPoints(second)));
});

test('endings without a signature', async (t) => {
  await t.test('idle time-out', async () => {
    const t0 = Date.now();
    const { waiting, reply } = await openSigning('nConfirmTimeout=3');
    const r = await reply;
    waiting.close();
    const took = Date.now() - t0;
    assert.equal(r.msgID, '3');
    assert.equal(r.message, 'timeout');
    // The fourth one-second tick after opening, never earlier.
    assert.ok(took >= 3000, `ended after ${took} ms`);
    await waitFor('pad back in start mode', async () => (await padMode()) === 'logo', 5000);
  });

  await t.test('ZQFinalize with no ink', async () => {
    const { waiting, reply } = await openSigning();
    const fin = await call('ZQFinalize');
    assert.equal(fin.msgID, '0');
    const r = await reply;
    waiting.close();
    assert.equal(r.msgID, '2');
    assert.equal(r.message, 'no Sign');
    // Nothing stored: a later ZQGetSign has no image either.
    assert.equal((await call('ZQGetSign')).msgID, '2');
  });

  await t.test('cancel button', { skip: !HAVE_X && 'needs an X display' }, async () => {
    const { waiting, reply } = await openSigning();
    await stroke(svc.devsim, SIGNATURE);
    const pid = String(svc.proc.pid);
    await waitFor('the signing window', async () => xrun(['geometry', pid]).then(() => true, () => false), 5000);
    // The close button sits at the right end of the 50-pixel title bar.
    await xrun(['click', pid, '-35', '25']);
    const r = await reply;
    waiting.close();
    assert.equal(r.msgID, '4');
    assert.equal(r.message, 'cancel sign');
    await waitFor('pad back in start mode', async () => (await padMode()) === 'logo', 5000);
  });

  await t.test('window close request', { skip: !HAVE_X && 'needs an X display' }, async () => {
    const { waiting, reply } = await openSigning();
    const pid = String(svc.proc.pid);
    await waitFor('the signing window', async () => xrun(['geometry', pid]).then(() => true, () => false), 5000);
    await xrun(['close', pid]);
    const r = await reply;
    waiting.close();
    assert.equal(r.msgID, '4');
    assert.equal(r.message, 'cancel sign');
  });
});

test('pen data: export text and replay', async () => {
  const pts = wave(60, 40, 400, 120, 80, 2);
  const signed = await signWith('', pts);
  assert.equal(signed.msgID, '0');

  const expected = recordedPoints(pts);
  const conn = await new HttpConn().open();
  const raw = await conn.request('ZQGetSignSourceData');
  conn.close();
  // The pad is closed by now, so the pressure levels read 0.
  const data = `{"penWidth":3,"pressLevel":0,"sourceData":"${sourceDataOf(expected)}","wndHeight":${INK_H},"wndWidth":${INK_W}}\n`;
  assert.equal(raw.body, `{"VADudEzur":"ZQGetSignSourceData","msgID":"0","message":"success","data":${data}}`);

  // Replay: one point per 5 ms, a one-second pause, then "success".
  const t0 = Date.now();
  const load = new HttpConn();
  await load.open();
  const r = await load.json('ZQLoadSignSourceData', 'sourceData=' + encodeURIComponent(data));
  load.close();
  const took = Date.now() - t0;
  assert.equal(r.VADudEzur, 'ZQLoadSignSourceData');
  assert.equal(r.msgID, '0');
  assert.equal(r.message, 'success');
  assert.ok(took >= expected.length * 5 + 1000, `answered after ${took} ms`);

  if (HAVE_X) {
    // The window shows the replayed ink. The same recording is replayed
    // again with the pen held up for a minute after it, so that the whole
    // signature stays on the screen until the screen shows it, however long
    // a grab takes here; the replay is then ended by opening a signing.
    const held = [...expected, ...new Array(12000).fill(expected[expected.length - 1])];
    const heldData = `{"penWidth":3,"pressLevel":0,"sourceData":"${sourceDataOf(held)}","wndHeight":${INK_H},"wndWidth":${INK_W}}`;
    const heldLoad = await new HttpConn().open();
    let heldAnswer = null;
    const heldPending = heldLoad.json('ZQLoadSignSourceData', 'sourceData=' + encodeURIComponent(heldData));
    heldPending.then((x) => { heldAnswer = x; }, (e) => { heldAnswer = e; });
    // Same ink: the window image is drawn at the top-left of the ink area
    // (20 pixels in, below the 50-pixel title bar), unscaled. The replay
    // begins its stroke one sample later (the first record is a lifted pen),
    // so a few pixels at the start may differ.
    await waitFor('the replay window', () => xrun(['geometry', String(svc.proc.pid)]).catch(() => null), 20000);
    const original = decodePngDataUrl(signed.message);
    const fits = (x) => x.shown >= 0.9 * x.dark && x.screenInOriginal >= 0.95 * x.screenDark;
    let c = null;
    for (const end = Date.now() + 40000; Date.now() < end && !heldAnswer;) {
      c = compareInk(await screenInkArea(), original);
      if (fits(c)) break;
    }
    const opened = await call('ZQInitialize');
    const stopped = await heldPending;
    heldLoad.close();
    await call('ZQFinalize');
    assert.equal(opened.message, 'ZQInitialize success', JSON.stringify(opened));
    assert.deepEqual(stopped, { VADudEzur: 'ZQLoadSignSourceData', msgID: '-1', message: 'replay stopped' });
    assert.ok(c, 'no screenshot of the replay window');
    assert.ok(c.dark > 500, 'too little ink to compare');
    assert.ok(c.shown >= 0.9 * c.dark, `replay shows ${c.shown} of ${c.dark} ink pixels`);
    assert.ok(c.screenInOriginal >= 0.95 * c.screenDark,
      `${c.screenDark - c.screenInOriginal} replayed pixels are not ink of the signature`);
  }
});

// Replay points still queued for the window when the replay is stopped must
// not be drawn into the signing that stopped it.
test('a signing opened during a replay takes none of the replayed ink', async () => {
  // The replay draws along the top of the ink area for two seconds; the
  // signature stays below it.
  const replayed = recordedPoints(line(400, 20, 20, 440, 20));
  const data = `{"penWidth":3,"pressLevel":1024,"sourceData":"${sourceDataOf(replayed)}","wndHeight":${INK_H},"wndWidth":${INK_W}}`;
  const load = await new HttpConn().open();
  const taken = svc.logCount(LOAD_LOGGED);
  load.json('ZQLoadSignSourceData', 'sourceData=' + encodeURIComponent(data)).catch(() => {});
  await svc.waitLogCount('the replay to start', LOAD_LOGGED, taken + 1);
  if (HAVE_X) {
    // Well under way: its ink shows along the top of the window.
    await waitFor('replayed ink on the screen', async () => {
      const shown = await screenInkArea();
      let dark = 0;
      for (let x = 20; x < 200 && x < shown.width; x++) if (darkNear(shown, x, 20) < 300) dark++;
      return dark > 50;
    }, 20000, 50);
  }
  const { waiting, reply } = await openSigning();
  await waitFor('pad in sign mode', async () => (await padMode()) === 'sign');
  const sig = wave(90, 20, 440, 140, 90, 3);
  await stroke(svc.devsim, sig);
  await svc.devsim.ok(`key ${PAD} ok`);
  const r = await reply;
  waiting.close();
  load.close();
  assert.equal(r.msgID, '0', JSON.stringify(r).slice(0, 200));
  // The replay's window size stays the floor of the next layout, so this
  // signing's ink area is a little smaller; the signature still starts well
  // below the replayed line.
  const img = decodePngDataUrl(r.message);
  assert.ok(inkBounds(img).top > 35, JSON.stringify(inkBounds(img)));
  let stray = 0;
  for (let y = 10; y <= 30; y++) {
    for (let x = 0; x < img.width; x++) {
      const [r2, g, b, a] = img.pixel(x, y);
      if (a > 128 && r2 + g + b < 300) stray++;
    }
  }
  assert.equal(stray, 0, 'replayed ink reached the signature');
  // The signature itself is there.
  assert.ok(inkBounds(img).count > 1000, JSON.stringify(inkBounds(img)));
});

test('bad pen data is refused without a replay', async () => {
  // A window far larger than any screen, and a negative one.
  for (const bad of ['{"sourceData":"CgAUAAAA","wndWidth":100000,"wndHeight":300}',
                     '{"sourceData":"CgAUAAAA","wndWidth":-8,"wndHeight":300}']) {
    const c = await new HttpConn().open();
    const r = await c.json('ZQLoadSignSourceData', 'sourceData=' + encodeURIComponent(bad));
    c.close();
    assert.equal(r.msgID, '-1', JSON.stringify(r));  // a replay ends with "0" "success"
    assert.equal(r.message, 'invalid source data');
  }
  // The service is still there.
  assert.equal((await call('ZQGetOS')).message, 'os:linux');
});

// ---- roads the pages rarely take ----------------------------------------------------

async function padCounters() {
  const fields = {};
  for (const kv of (await svc.devsim.ok('counters')).split(' ')) {
    const [k, v] = kv.split('=');
    fields[k] = Number(v);
  }
  return fields;
}

test('a pad that cannot be opened refuses the signing and is left closed', async (t) => {
  const refused = { VADudEzur: 'ZQInitialize', msgID: '1', message: 'Open Sign Device fail' };
  // Each case starts with no signing open.
  const handles = async () => (await padCounters()).open_handles;
  await t.test('the open fails', async () => {
    await call('ZQFinalize');
    // A signing laid out anew closes the pad and opens it again, with what
    // is known of it kept: the SDK's open is the next one.
    assert.equal((await call('ZQInitialize')).msgID, '0');
    await svc.devsim.ok('fault 0 open 1');
    assert.deepEqual(await call('ZQInitialize', 'nWidth=900'), refused);
    assert.equal(await handles(), 0);
    assert.equal(await padMode(), 'logo');
  });
  await t.test('a window that fits no screen', async () => {
    await call('ZQFinalize');
    // A title bar taller than the screen leaves no ink area.
    assert.deepEqual(await call('ZQInitialize', 'nTitleHeight=5000'), refused);
    assert.equal(await padMode(), 'logo');  // never put into sign mode
    // The pad, opened for its identity, is closed before the page hears of
    // the refusal.
    assert.equal(await handles(), 0);
  });
  await t.test('the pad does not answer the sign-mode command', async () => {
    await call('ZQFinalize');
    await svc.devsim.ok(`fault ${PAD} silent 1`);
    try {
      assert.deepEqual(await call('ZQInitialize'), refused);
    } finally {
      await svc.devsim.ok(`fault ${PAD} silent 0`);
    }
    // The SDK closed the pad it could not start; the pad, which took the
    // command without answering, is sent back to its start screen.
    assert.equal(await handles(), 0);
    assert.equal(await padMode(), 'logo');
  });
  // None of the refusals stays in the way of the next signing.
  const r = await signWith('', SIGNATURE);
  assert.equal(r.msgID, '0', r.message);
});

test('ZQClearPenSign opens a signing or clears the open one', async () => {
  const cleared = { VADudEzur: 'ZQClearPenSign', msgID: '0', message: 'ZQClearSign success' };
  // No signing open: it opens one.
  await waitFor('pad back in start mode', async () => (await padMode()) === 'logo', 10000);
  assert.deepEqual(await call('ZQClearPenSign'), cleared);
  assert.equal(await padMode(), 'sign');
  // Open: it wipes the ink and the points, as the clear key does.
  const { waiting, reply } = await openSigning();
  await stroke(svc.devsim, wave(40, 20, 440, 120, 90, 2));
  const clears = await padClears();
  assert.deepEqual(await call('ZQClearPenSign'), cleared);
  assert.equal(await padClears(), clears + 1);
  const second = wave(30, 300, 420, 200, 10, 1);
  await stroke(svc.devsim, second);
  await svc.devsim.ok(`key ${PAD} ok`);
  const r = await reply;
  waiting.close();
  assert.equal(r.msgID, '0');
  const img = decodePngDataUrl(r.message);
  assert.ok(img.width < 200 && img.height < 120, `${img.width} x ${img.height}`);
  assert.equal((await call('ZQGetSignSourceData')).data.sourceData, sourceDataOf(recordedPoints(second)));
});

test('pen data asked for while a signing is open', async () => {
  const { waiting, reply } = await openSigning();
  await stroke(svc.devsim, SIGNATURE);
  // The reply names the command differently, as pages already expect.
  assert.deepEqual(await call('ZQGetSignSourceData'),
    { VADudEzur: 'getSignSourceData', msgID: '2', message: 'no Sign' });
  await call('ZQFinalize');
  assert.equal((await reply).msgID, '0');
  waiting.close();
});

test('pen data too short to hold a record', async () => {
  // Under two characters of data there is nothing to replay: refused as
  // invalid, and the service goes on.
  const invalid = { VADudEzur: 'ZQLoadSignSourceData', msgID: '-1', message: 'invalid source data' };
  for (const data of [`{"sourceData":"A","wndWidth":${INK_W},"wndHeight":${INK_H}}`,
    `{"wndWidth":${INK_W}}`, 'A']) {
    assert.deepEqual(await within(call('ZQLoadSignSourceData', 'sourceData=' + encodeURIComponent(data)), 5000),
      invalid, data);
  }
  // Four characters decode to three bytes, less than one record: an empty
  // replay that ends as a replay does.
  const r = await within(call('ZQLoadSignSourceData', 'sourceData=' +
    encodeURIComponent(`{"sourceData":"AAAA","wndWidth":${INK_W},"wndHeight":${INK_H}}`)), 20000);
  assert.deepEqual(r, { VADudEzur: 'ZQLoadSignSourceData', msgID: '0', message: 'success' });
  assert.equal((await call('ZQGetOS')).message, 'os:linux');
});

test('a pad pulled out during a signing, then plugged in again', async () => {
  const { waiting, reply } = await openSigning();
  await stroke(svc.devsim, SIGNATURE);
  await svc.devsim.ok(`unplug ${PAD}`);
  await waitFor('the pad to be closed', async () => (await padCounters()).open_handles === 0, 10000);
  // The signing ends with the pad: the waiting ZQGetSign hears that there
  // is no signature, and the ink drawn so far is not given out.
  assert.deepEqual(await within(reply, 5000), { VADudEzur: 'ZQGetSign', msgID: '2', message: 'no Sign' });
  waiting.close();
  assert.equal((await call('ZQFinalize')).msgID, '0');
  assert.deepEqual(await call('ZQGetSign'), { VADudEzur: 'ZQGetSign', msgID: '2', message: 'no Sign' });
  await svc.devsim.ok(`replug ${PAD}`);
  const again = await signWith('', SIGNATURE);
  assert.equal(again.msgID, '0', again.message);
});
