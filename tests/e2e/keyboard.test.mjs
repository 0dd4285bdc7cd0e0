// The whole way through the real window with the keyboard alone: terms, sign-in, the
// quality slider, Start, Stop and Sign out, with focus never left on the page body.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStreamingApp, until } from './stack.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const bin = process.env.TRELLICAST_BIN;
const outDir = process.env.TC_TEST_OUTPUT_DIR || path.join(root, 'build', 'test-output', 'e2e-keyboard');

let stack, page;

before(async () => {
  assert.ok(bin && existsSync(bin), 'TRELLICAST_BIN must name the built app');
  mkdirSync(outDir, { recursive: true });
  stack = await startStreamingApp(bin);
  page = stack.page;
});

after(() => stack?.stop());

// Whether the focused element matches the selector ("body" matches lost focus).
const focusIs = (selector) =>
  page.evaluate((sel) => {
    const el = document.activeElement;
    return sel === 'body' ? !el || el === document.body : !!el && el.matches(sel);
  }, selector);

// Tab (or Shift+Tab) until the selector has focus; the way there is part of what is tested.
async function tabTo(selector, { back = false, most = 8 } = {}) {
  for (let i = 0; i < most; i++) {
    if (await focusIs(selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  assert.ok(await focusIs(selector), `${most} presses of ${back ? 'Shift+Tab' : 'Tab'} did not reach ${selector}`);
}

test('terms, sign in, start, stop and sign out from the keyboard', async (t) => {
  t.after(() => {
    if (t.passed === false || process.env.TC_E2E_VERBOSE) {
      console.error(`--- app\n${stack?.app.output()}\n--- dev backend\n${stack?.backend.output()}`);
    }
  });
  const shot = (name) => page.screenshot({ path: path.join(outDir, `${name}.png`) });
  const { backend, ingest } = stack;

  // Terms: the screen's first control has the focus; tick the box, Continue.
  await page.getByText('Welcome.').waitFor({ timeout: 15000 });
  assert.ok(await focusIs('.tos-link-btn'), 'the terms screen focuses its first control');
  await tabTo('.tos-checkbox input');
  await page.keyboard.press('Space');
  assert.equal(await page.locator('.tos-checkbox input').isChecked(), true);
  await tabTo('.tos-continue');
  await page.keyboard.press('Enter');

  // Sign in: the code field has the focus.
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.ok(await focusIs('input[aria-label="Headset code"]'), 'the code field has the focus');
  await page.keyboard.type(backend.headsetCode);
  await page.keyboard.press('Enter');

  // The panel (through the permission gate if it shows for a moment: its Grant has the focus).
  const idle = page.locator('.status-text', { hasText: 'Idle' });
  const grant = page.getByRole('button', { name: 'Grant' });
  await Promise.race([idle.waitFor({ timeout: 15000 }), grant.waitFor({ timeout: 15000 })]);
  if (!(await idle.isVisible()) && (await focusIs('.permissions-actions button'))) await page.keyboard.press('Enter');
  await idle.waitFor({ timeout: 5000 });
  await page.locator('.room-title').first().waitFor();
  assert.equal(await focusIs('body'), false, 'the panel took the focus');

  // Quality from the keyboard: Home is Low (p540).
  await tabTo('[role=slider]');
  await page.keyboard.press('End');
  await page.keyboard.press('Home');
  const slider = page.getByRole('slider', { name: 'Quality' });
  assert.equal(await slider.getAttribute('aria-valuetext'), 'Low');
  await page.locator('.quality-tick.active', { hasText: 'Low' }).waitFor();
  await shot('keyboard-01-idle');

  // Start → Live: Stop has the focus, the live region said so, the ingest decodes Low.
  await tabTo('.action-row button');
  await page.keyboard.press('Enter');
  await page.locator('.status-text', { hasText: 'Live' }).waitFor({ timeout: 20000 });
  await until('focus on Stop', () => focusIs('.action-row button'), 5000);
  assert.equal(await page.locator('.action-row button').textContent(), 'Stop streaming');
  assert.equal(await page.locator('.visually-hidden [role=status]').textContent(), 'Live');
  const session = await until('decoded video at the ingest', async () => {
    const s = (await ingest.stats()).sessions.at(-1);
    return s && s.video_frames_decoded >= 30 ? s : null;
  });
  assert.deepEqual([session.width, session.height], [960, 540]);
  await shot('keyboard-02-live');

  // Stop → Idle: Start has the focus again, and the slot is released.
  await page.keyboard.press('Enter');
  await idle.waitFor({ timeout: 10000 });
  await until('focus on Start', () => focusIs('.action-row button'), 5000);
  assert.equal(await page.locator('.action-row button').textContent(), 'Start streaming');
  const release = await until('the release at the backend', async () => (await backend.log()).releases.at(-1));
  assert.equal(release.reason, 'owner_release');

  // Back to Sign out in the header, and the sign-in screen's field takes the focus.
  await tabTo('.root-header-right button', { back: true });
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.ok(await focusIs('input[aria-label="Headset code"]'), 'the code field has the focus after Sign out');
  await shot('keyboard-03-signed-out');

  assert.deepEqual(stack.pageErrors, [], 'no uncaught errors in the page');
});
