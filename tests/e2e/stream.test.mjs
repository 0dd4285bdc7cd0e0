// A new user's whole way through the real app: terms, sign-in with the headset
// code, the panel, Start streaming to the local ingest (which decodes what it
// gets), Stop, and the slot given back to the backend.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStreamingApp, until } from './stack.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const bin = process.env.TRELLICAST_BIN;
const outDir = process.env.TC_TEST_OUTPUT_DIR || path.join(root, 'build', 'test-output', 'e2e-stream');

let stack, app, ingest, backend, page, pageErrors;

before(async () => {
  assert.ok(bin && existsSync(bin), 'TRELLICAST_BIN must name the built app');
  mkdirSync(outDir, { recursive: true });
  stack = await startStreamingApp(bin);
  ({ app, ingest, backend, page, pageErrors } = stack);
});

after(() => stack?.stop());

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
