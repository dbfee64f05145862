// One page presses Start twice over HTTP in headless Chromium: two ZQGetSign
// requests of one origin wait for one signing. The first goes out on the
// connection the page opened the signing on, which the browser keeps and
// reuses; had the service closed that connection instead of answering, the
// browser would send the request again and the page would see a fetch fail.
// Both requests get the signature, byte for byte the same.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { openExamplePage } from './examplepage.mjs';
import { Service, waitFor } from './harness.mjs';
import { PAD, stroke, wave } from './pad.mjs';
import { decodePngDataUrl, inkBounds } from './png.mjs';
import { LogFrom, roomInLog } from './servicelog.mjs';

const GET_SIGN = '/VADudEzur/ZQGetSign';
const brief = (v) => JSON.stringify(v).replace(/(base64,)[A-Za-z0-9+/=]{16,}/g, '$1...');

test('two ZQGetSign of one page both get the signature', async () => {
  const svc = await new Service({ scenario: 'attach 8421\n' }).start();
  let browser = null;
  try {
    roomInLog();
    const log = new LogFrom();
    browser = await openExamplePage('svctwice-');
    const { page, errors } = browser;
    await page.evaluate(() => window.inkExample.setTransport('http'));
    assert.deepEqual(await page.evaluate(() => window.inkExample.command('ZQInitialize')),
      { VADudEzur: 'ZQInitialize', msgID: '0', message: 'ZQInitialize success' });

    // #1, then #2 once #1 is with the window, each kept as its outcome.
    const requests = () => log.events().filter((e) => e.kind === 'request' && e.path === GET_SIGN);
    for (const n of [1, 2]) {
      await page.evaluate(() => {
        const sent = (window.signRequests ??= []);
        sent.push(window.inkExample.command('ZQGetSign').then((reply) => ({ reply }), (e) => ({ error: String(e) })));
      });
      await waitFor(`ZQGetSign #${n} at the service`, () => requests().length >= n);
      await waitFor(`ZQGetSign #${n} with the window`, () => log.text().split(' @@@@@ZQGetSign\n').length - 1 >= n);
    }
    await waitFor('pad in sign mode', async () => (await svc.devsim.ok(`mode ${PAD}`)) === 'sign');
    await stroke(svc.devsim, wave(60, 40, 400, 120, 80, 2));
    await svc.devsim.ok(`key ${PAD} ok`);
    const outcomes = await page.evaluate(() => Promise.race([Promise.all(window.signRequests),
      new Promise((_, reject) => setTimeout(() => reject(new Error('no answer to both')), 20000))]));

    // No fetch failed, and both read the same image.
    assert.deepEqual(outcomes.map((o) => o.error ?? null), [null, null], 'failed fetches');
    const [first, second] = outcomes.map((o) => o.reply);
    assert.equal(first.VADudEzur, 'ZQGetSign', brief(first));
    assert.equal(first.msgID, '0', brief(first));
    assert.ok(inkBounds(decodePngDataUrl(first.message)).count > 0, 'no ink in the image');
    assert.deepEqual(second, first, `${brief(second)} differs from ${brief(first)}`);
    assert.deepEqual(errors, [], 'script errors');

    // #1 went out on the connection the page had used before (else nothing
    // here was at stake), and nothing was sent again or closed unanswered.
    const seen = requests();
    assert.equal(seen.length, 2, 'ZQGetSign requests the service took');
    assert.equal(seen[0].added, null, `ZQGetSign #1 came on a new connection ${seen[0].added}`);
    assert.doesNotMatch(log.text(), /gets no answer, connection closed/);
  } finally {
    if (browser) await browser.close();
    await svc.stop();
  }
});
