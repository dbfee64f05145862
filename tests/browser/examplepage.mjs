// The example page in headless Chromium with a new, empty profile, served
// from the examples folder on the loopback host (a local page talking to a
// local service, as a user's browser would see it).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

import { env, serveDirectory } from './harness.mjs';

// Returns { page, errors, close }: `errors` collects the page's uncaught
// script errors; close() ends the browser and removes its profile.
export async function openExamplePage(profilePrefix) {
  const { pages, close } = await openExamplePages(profilePrefix, 1);
  return { page: pages[0].page, errors: pages[0].errors, close };
}

// The example page `count` times in one browser, each served from a port of
// its own, so that each is a page of another origin. Returns { pages, close }
// with pages[i] = { page, errors, origin }.
export async function openExamplePages(profilePrefix, count) {
  const sites = [];
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), profilePrefix));
  let context;
  const close = async () => {
    if (context) await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    for (const site of sites) await site.close();
  };
  try {
    for (let i = 0; i < count; i++) sites.push(await serveDirectory(path.resolve(env('EXAMPLES_DIR'))));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const pages = [];
    for (const site of sites) {
      const page = pages.length === 0 && context.pages()[0] ? context.pages()[0] : await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(site.url + 'sign.html');
      pages.push({ page, errors, origin: new URL(site.url).origin });
    }
    return { pages, close };
  } catch (e) {
    await close();
    throw e;
  }
}
