// A new user's whole way through the real app: terms, sign-in with the headset
// code, the panel, Start streaming to the local ingest (which decodes what it
// gets), Stop, and the slot given back to the backend.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import {
  freePort, startXvfb, startPulse, startIngest, startDevBackend, makeHome, startApp, stopProcess,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const bin = process.env.TRELLICAST_BIN;
const outDir = process.env.TC_TEST_OUTPUT_DIR || path.join(root, 'build', 'test-output', 'e2e-stream');
// The page is built against this address (ui/.env).
const BACKEND_PORT = 54321;

let xvfb, pulse, ingest, backend, home, app, browser, page;
const pageErrors = [];

async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}`);
}

before(async () => {
  assert.ok(bin && existsSync(bin), 'TRELLICAST_BIN must name the built app');
  mkdirSync(outDir, { recursive: true });
  // The ingest takes seconds to import its media stack: start all three at once.
  const started = await Promise.allSettled([
    startXvfb({ size: '1920x1080' }),
    startPulse(),
    startIngest(),
  ]);
  [xvfb, pulse, ingest] = started.map((r) => (r.status === 'fulfilled' ? r.value : undefined));
  const failed = started.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
  backend = await startDevBackend(path.join(root, 'tools/dev-backend/main.mjs'), {
    port: BACKEND_PORT,
    whipUrl: ingest.whipUrl,
  });
  home = makeHome();
  const devtoolsPort = await freePort();
  app = startApp({
    bin,
    display: xvfb.display,
    home,
    devtoolsPort,
    env: { PULSE_SERVER: pulse.server, TRELLICAST_ICE_LOOPBACK: '1' },
  });
  await app.waitForOutput(/DevTools listening/);
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${devtoolsPort}`, { noDefaults: true, timeout: 20000 });
  const context = browser.contexts()[0];
  page = context.pages()[0] || (await context.waitForEvent('page'));
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  await browser?.close().catch(() => {});
  if (app) await stopProcess(app.proc);
  await backend?.stop();
  await ingest?.stop();
  await pulse?.stop();
  await xvfb?.stop();
  home?.remove();
});

test('sign in, stream to the ingest, stop, and the slot is released', async (t) => {
  t.after(() => {
    if (t.passed === false || process.env.TC_E2E_VERBOSE) {
      console.error(`--- app\n${app?.output()}\n--- ingest\n${ingest?.output()}\n--- dev backend\n${backend?.output()}`);
    }
  });
  const shot = (name) => page.screenshot({ path: path.join(outDir, `${name}.png`) });

  // Terms.
  await page.getByText('Welcome.').waitFor({ timeout: 15000 });
  await page.locator('.tos-checkbox input').check();
  await page.getByRole('button', { name: 'Continue' }).click();

  // Sign in with the code the dev backend printed.
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.locator('.corvel-input').fill(backend.headsetCode);
  await page.getByRole('button', { name: 'Sign in' }).click();

  // On Linux the permission is an open display: granted, so the panel follows
  // (through the gate if it shows for a moment).
  const idle = page.locator('.status-text', { hasText: 'Idle' });
  const grant = page.getByRole('button', { name: 'Grant' });
  await Promise.race([idle.waitFor({ timeout: 15000 }), grant.waitFor({ timeout: 15000 })]);
  if (!(await idle.isVisible())) await grant.click();
  await idle.waitFor({ timeout: 5000 });
  await page.locator('.room-title').first().waitFor();

  // Low (p540): the slider's left end.
  const slider = page.locator('.slider');
  const box = await slider.boundingBox();
  await page.mouse.click(box.x + 11, box.y + box.height / 2);
  await page.locator('.quality-tick.active', { hasText: 'Low' }).waitFor();
  await shot('stream-01-idle');

  // Start → Live, and the ingest decodes both kinds of media.
  await page.getByRole('button', { name: 'Start streaming' }).click();
  await page.locator('.status-text', { hasText: 'Live' }).waitFor({ timeout: 20000 });
  const session = await until('decoded video and audio at the ingest', async () => {
    const { sessions } = await ingest.stats();
    const s = sessions.at(-1);
    return s && s.video_frames_decoded >= 30 && s.audio_frames_decoded >= 25 ? s : null;
  });
  assert.equal(session.video_codec?.toUpperCase().includes('H264'), true, `codec ${session.video_codec}`);
  assert.deepEqual([session.width, session.height], [960, 540]);
  // The first keyframe can leave before the transport is up (the ingest then asks for
  // another); once a picture shows, every frame decodes.
  assert.equal(session.decode_errors_after_first_frame, 0);
  assert.equal(session.audio_sample_rate, 48000);
  await shot('stream-02-live');

  const claim = (await backend.log()).claims.at(-1);
  assert.deepEqual(claim, { room: 'DEMO42', source: 'desktop' });

  // Stop → Idle: the ingest gets the DELETE and the backend the release.
  await page.getByRole('button', { name: 'Stop streaming' }).click();
  await idle.waitFor({ timeout: 10000 });
  await until('DELETE at the ingest', async () => (await ingest.stats()).sessions.at(-1)?.delete_received);
  const release = await until('the release at the backend', async () => (await backend.log()).releases.at(-1));
  assert.equal(release.room, 'DEMO42');
  assert.equal(release.reason, 'owner_release');
  assert.match(release.inputId, /^in_/);
  await shot('stream-03-stopped');

  assert.deepEqual(pageErrors, [], 'no uncaught errors in the page');
});
