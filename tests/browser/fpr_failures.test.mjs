// Fingerprint captures that cannot start, end to end: a copy of the staged
// service runs from an install tree of its own whose lib/ holds the chosen
// reader libraries (a file left out is a missing library), on the simulated
// 0x8420 pad with a simulated module or scanner, or a scriptable fake reader.
// Each row checks the exact reply, that nothing else answers the command,
// that the service still answers ZQGetOS, and (when the service stops) that
// it ends cleanly with the sanitizers quiet. Rows that differ only in library
// files share a service process: the libraries are loaded per signing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { Service, HttpConn, call } from './harness.mjs';
import { decodePngDataUrl } from './png.mjs';

const LOG = '/tmp/inkserve.log';
const OS_REPLY = '{"VADudEzur":"ZQGetOS","msgID":"0","message":"os:linux"}';
const PAD = 1;  // the scenario's first device

const capReply = (code, message) =>
  `{"VADudEzur":"ZQCapFinger","msgID":"${code}","message":"${message}"}`;

function logText() {
  try { return fs.readFileSync(LOG, 'utf8'); } catch { return ''; }
}

// Sends ZQCapFinger on a keep-alive connection and checks its reply; the
// next reply on that connection must be the ZQGetOS sent after it, so a
// second answer to the capture would show. Returns what the service logged
// meanwhile.
async function capFails(expected) {
  const start = logText().length;
  const conn = await new HttpConn().open();
  try {
    assert.equal((await conn.request('ZQCapFinger')).body, expected);
    assert.equal((await conn.request('ZQGetOS')).body, OS_REPLY);
  } finally {
    conn.close();
  }
  return logText().slice(start);
}

// Devices of the simulated bus: [{dev, id}] of those plugged in.
async function plugged(svc) {
  const block = await svc.devsim.ok('list');
  return block.split('\n').map((l) => l.trim().split(/\s+/))
    .filter((w) => w.length === 3 && w[2] === 'plugged')
    .map(([dev, id]) => ({ dev, id: id.toLowerCase() }));
}

async function unplugAll(svc, ids) {
  for (const d of await plugged(svc)) if (ids.includes(d.id)) await svc.devsim.ok(`unplug ${d.dev}`);
}

const COMPANION = '2309:0606';
const MODULE = 'abcd:1234';
const SCANNER = '28ed:2043';

// A new module (with its companion) whose frames hold the finger around
// these rows of the 256 x 360 sensor, one frame per capture.
async function freshModule(svc, rows) {
  await unplugAll(svc, [COMPANION, MODULE]);
  const dev = await svc.devsim.ok('attach-module');
  for (const cy of rows) await svc.devsim.ok(`fpr-frame ${dev} finger cx=128 cy=${cy} ax=90 ay=28`);
  return dev;
}

// ZQCapFinger that starts, and the image the waiting ZQGetSign gets.
async function captured(svc) {
  const quits = svc.logCount('Fprthread quit');
  const taken = svc.logCount(' @@@@@ZQGetSign\n');
  assert.equal(JSON.stringify(await call('ZQCapFinger')), capReply(0, 'ZQCapFinger success'));
  const sign = await new HttpConn().open();
  try {
    const pending = sign.request('ZQGetSign');
    await svc.waitLogCount('the ZQGetSign', ' @@@@@ZQGetSign\n', taken + 1);
    const reply = JSON.parse((await pending).body);
    assert.equal(reply.msgID, '0', JSON.stringify(reply).slice(0, 200));
    await svc.waitLogCount('the capture thread to end', 'Fprthread quit', quits + 1);
    return decodePngDataUrl(reply.message);
  } finally {
    sign.close();
  }
}

// First and last rows holding opaque pixels.
function opaqueRows(img) {
  let top = -1, bottom = -1;
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      if (img.pixel(x, y)[3] === 0) continue;
      if (top < 0) top = y;
      bottom = y;
      break;
    }
  }
  return { top, bottom };
}

// Frames with the finger at distinct heights: unrated frames make the third
// (row 200) the image.
const BANDS = [250, 90, 200, 300];

function assertThirdFrame(img) {
  assert.equal(img.width, 256);
  assert.equal(img.height, 360);
  const { top, bottom } = opaqueRows(img);
  assert.ok(top >= 200 - 30 && bottom <= 200 + 30, `finger rows ${top}..${bottom}`);
}

// A zigzag of n pen samples across the 0x8420's raw surface (x 0..6143,
// y 955..7237 down the ink area).
async function sign8420(svc, n) {
  const pts = [];
  for (let i = 0; i < n; i++) {
    pts.push(`${300 + Math.round((5500 * i) / (n - 1))},${i % 2 ? 5500 : 2500},600`);
  }
  await svc.devsim.ok(`stroke ${PAD} rate=400 ${pts.join(' ')}`);
  await svc.devsim.ok(`wait-idle ${PAD} 20000`);
}

test('capture library: missing module, libraries and functions', async () => {
  const svc = await new Service({
    scenario: 'attach 8420\n',
    installTree: { 'ridgequal.so': 'ridgequal', 'tintprint.so': 'tintprint' },
  }).start();
  try {
    // No module has been seen by this process.
    await capFails(capReply(-1, '没有指纹设备'));

    // The companion device says a module is there, but the module is not.
    await svc.devsim.ok(`attach-desc vid=2309 pid=0606 iface=08`);
    assert.match(await capFails(capReply(-2, 'zqFprInit fail')), /zqFprInit fail  -4\n/);

    await freshModule(svc, BANDS);
    svc.setLibrary('whorlkit.so', null);
    // The loader's own error text names the file.
    assert.match(await capFails(capReply(-1, 'load whorlkit.so fail')), /whorlkit\.so/);

    svc.setLibrary('whorlkit.so', 'fakewhorlkit_norawdata');
    await capFails(capReply(-1, 'load whorlkit function fail'));

    // After the signature: the capture fails on the pad's OK key, with a
    // page of another origin the last to have spoken. The signing's waiting
    // ZQGetSign gets the capture's refusal, the first reply meant for it; the
    // "no Sign" behind it is not written, so the next reply on that
    // connection is the answer to its next request. The other page reads
    // only its own answers.
    const otherPage = { Origin: 'http://b.example:8002' };
    const other = await new HttpConn().open();
    try {
      for (const row of [
        { what: 'no capture library', whorlkit: null, refusal: capReply(-1, 'load whorlkit.so fail') },
        // The fingerprint-mode command, the pad's next, cannot be sent.
        { what: 'no fingerprint mode', whorlkit: 'stage', sendFault: true, refusal: capReply(1, 'Open Sign Device fail') },
      ]) {
        svc.setLibrary('whorlkit.so', row.whorlkit);
        assert.equal(JSON.stringify(await call('ZQInitialize', 'nFingerCap=1')),
          '{"VADudEzur":"ZQInitialize","msgID":"0","message":"ZQInitialize success"}', row.what);
        const sign = await new HttpConn().open();
        try {
          const taken = svc.logCount(' @@@@@ZQGetSign\n');
          const dropped = svc.logCount('reply not written: ZQGetSign\n');
          const first = sign.request('ZQGetSign');
          await svc.waitLogCount('the ZQGetSign', ' @@@@@ZQGetSign\n', taken + 1);
          await sign8420(svc, 30);
          assert.equal((await other.request('ZQGetOS', '', otherPage)).body, OS_REPLY, row.what);
          if (row.sendFault) await svc.devsim.ok(`fault ${PAD} send 1`);
          await svc.devsim.ok(`key ${PAD} ok`);
          assert.equal((await first).body, row.refusal, row.what);
          await svc.waitLogCount('the "no Sign" left out', 'reply not written: ZQGetSign\n', dropped + 1);
          assert.equal((await sign.request('ZQGetOS')).body, OS_REPLY, row.what);
          assert.equal((await other.request('ZQGetOS', '', otherPage)).body, OS_REPLY, row.what);
        } finally {
          sign.close();
        }
      }
    } finally {
      other.close();
    }

    // Without the quality library, or with one lacking its function, the
    // capture goes on unrated: the third frame.
    svc.setLibrary('whorlkit.so', 'stage');
    svc.setLibrary('ridgequal.so', null);
    let start = logText().length;
    assertThirdFrame(await captured(svc));
    assert.match(logText().slice(start), /ridgequal\.so/);
    assert.doesNotMatch(logText().slice(start), /load ridgequal\.so function fail/);

    await freshModule(svc, BANDS);
    svc.setLibrary('ridgequal.so', 'ridgequal_nosym');
    start = logText().length;
    assertThirdFrame(await captured(svc));
    assert.match(logText().slice(start), /load ridgequal\.so function fail\n/);
    assert.equal((await call('ZQGetOS')).message, 'os:linux');
  } finally {
    await svc.stop();
  }
});

test('scanner library: missing library and function, open fault', async () => {
  const svc = await new Service({
    scenario: 'attach 8420\nattach-scanner 28ED 2043\n',
    installTree: { 'libBexVornprint.so': null },
  }).start();
  try {
    assert.match(await capFails(capReply(-1, 'load libBexVornprint.so fail')), /libBexVornprint\.so/);

    svc.setLibrary('libBexVornprint.so', 'fakebexscan_noquality');
    await capFails(capReply(-1, 'load libBexVornprint function fail'));

    svc.setLibrary('libBexVornprint.so', 'stage');
    const scanner = (await plugged(svc)).find((d) => d.id === SCANNER).dev;
    await svc.devsim.ok(`fault ${scanner} open 1`);
    assert.match(await capFails(capReply(-2, '打开指纹设备失败')), /BexOpenDev fail  -?\d+\n/);
  } finally {
    await svc.stop();
  }
});

// Answers the simulated readers never give, from the fakes. Their script is
// the process's environment, so each process pairs a capture-library row
// (companion device present) with a scanner row (scanner present).
const FAKE_ROWS = [
  {
    name: 'no channel; scanner set-up refused',
    env: { FAKEWK_CHANNELS: '0', FAKEBEX_INIT: '7' },
    module: [capReply(-2, '指纹设备未连接'), /zqFprGetChalCount fail \n/],
    scanner: [capReply(-2, 'BexInit fail'), /BexInit fail  7\n/],
  },
  {
    name: 'size refused; scanner count failed',
    env: { FAKEWK_SIZE: '-3', FAKEBEX_COUNT_RESULT: '-3' },
    module: [capReply(-2, '打开指纹设备失败'), null],
    scanner: [capReply(-2, '指纹设备未连接'), /BexGetDevCont fail  -3\n/],
  },
  {
    // A frame larger than the tint buffer holds (400 x 400 > 131 648
    // pixels) is refused before anything is allocated.
    name: 'frame too large; scanner image information refused',
    env: { FAKEWK_SIZE: '400,400', FAKEBEX_IMAGEINFO: '-5' },
    module: [capReply(-2, '打开指纹设备失败'), null],
    scanner: [capReply(-2, '获取指纹设备信息失败'), /BexGetImgInfo fail  -5\n/],
  },
];

for (const row of FAKE_ROWS) {
  test(`fake readers: ${row.name}`, async () => {
    const svc = await new Service({
      scenario: 'attach 8420\nattach-desc vid=2309 pid=0606 iface=08\n',
      extraEnv: row.env,
      installTree: { 'whorlkit.so': 'fakewhorlkit', 'libBexVornprint.so': 'fakebexscan' },
    }).start();
    try {
      const [moduleReply, moduleLog] = row.module;
      const logged = await capFails(moduleReply);
      if (moduleLog) assert.match(logged, moduleLog);

      await unplugAll(svc, [COMPANION]);
      await svc.devsim.ok('attach-desc vid=28ED pid=2043 iface=00');
      const [scannerReply, scannerLog] = row.scanner;
      assert.match(await capFails(scannerReply), scannerLog);
    } finally {
      await svc.stop();
    }
  });
}

test('a pad without fingerprint mode: the reader is opened and released again', async () => {
  const svc = await new Service({
    scenario: 'attach 8421\nattach-module\n',
    installTree: { 'ridgequal.so': 'ridgequal', 'tintprint.so': 'tintprint' },
  }).start();
  try {
    assert.match(await capFails(capReply(1, 'Open Sign Device fail')), /zqFprMode fail 1\n/);
    // The module was opened and closed again.
    const module = (await plugged(svc)).find((d) => d.id === MODULE).dev;
    assert.equal(await svc.devsim.ok(`module-closes ${module}`), '1');
  } finally {
    await svc.stop();
  }
});
