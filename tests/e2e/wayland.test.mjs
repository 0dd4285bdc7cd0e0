// The real app as a native Wayland client on a headless Wayland session with no X server
// (tests/support/wayland_session.sh): the window opens, and the page's permission screen
// follows what the ScreenCast portal answers (denied, then allowed).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, chmodSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, startDevBackend, stopProcess } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const script = path.join(root, 'tests/support/wayland_session.sh');
const bin = process.env.TRELLICAST_BIN;
const outDir = process.env.TC_TEST_OUTPUT_DIR || path.join(root, 'build', 'test-output', 'e2e-wayland');
const BACKEND_PORT = 54321;  // the page is built against this address (ui/.env)

let tmp, dir, skipReason, backend, app, output = '', browser, page;

function session(...args) {
  return spawnSync(script, [args[0], dir, ...args.slice(1)], { encoding: 'utf8', timeout: 120000 });
}

async function waitForOutput(re, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (re.test(output)) return;
    if (app.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no ${re} in the app's output:\n${output}`);
}

before(async () => {
  assert.ok(bin && existsSync(bin), 'TRELLICAST_BIN must name the built app');
  mkdirSync(outDir, { recursive: true });
  tmp = mkdtempSync(path.join(os.tmpdir(), 'tc-e2e-wayland-'));
  chmodSync(tmp, 0o711);
  dir = `${tmp}/s`;
  const up = session('start');
  if (up.status === 77) {
    skipReason = up.stderr.trim();
    return;
  }
  assert.equal(up.status, 0, `the Wayland session did not start:\n${up.stderr}`);
  // Every answer of the portal is "no" until the test says otherwise.
  assert.equal(session('chooser', 'deny').status, 0);
  backend = await startDevBackend(path.join(root, 'tools/dev-backend/main.mjs'), {
    port: BACKEND_PORT,
    whipUrl: 'http://127.0.0.1:9/whip',
  });
  const devtoolsPort = await freePort();
  app = spawn(script, ['exec', dir, '--', 'env',
    `QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:${devtoolsPort}`,
    'QTWEBENGINE_DISABLE_SANDBOX=1',
    // The software path: llvmpipe GL would cost a core on this headless session.
    'QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu', 'QT_QUICK_BACKEND=software',
    'TRELLICAST_TEST_HOOKS=1', 'TRELLICAST_LOG_STYLE=never', bin], { stdio: ['ignore', 'pipe', 'pipe'] });
  app.stdout.on('data', (d) => (output += d));
  app.stderr.on('data', (d) => (output += d));
  await waitForOutput(/DevTools listening/);
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${devtoolsPort}`, { noDefaults: true, timeout: 30000 });
  const context = browser.contexts()[0];
  page = context.pages()[0] || (await context.waitForEvent('page'));
});

after(async () => {
  await browser?.close().catch(() => {});
  if (app) await stopProcess(app);
  await backend?.stop();
  if (dir) session('stop');
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test('the window opens on Wayland and the permission screen follows the portal', async (t) => {
  if (skipReason) return t.skip(skipReason);
  t.after(() => {
    if (t.passed === false || process.env.TC_E2E_VERBOSE) console.error(`--- app\n${output}`);
  });
  const shot = (name) => page.screenshot({ path: path.join(outDir, `${name}.png`) });

  // The portal backend was chosen, asked at launch, and said no.
  await waitForOutput(/screen recording permission on launch: granted=false/);
  assert.match(output, /screen capture backend: ScreenCast portal \+ PipeWire/);
  assert.match(output, /portal: the ScreenCast request was answered 1 \(denied or cancelled\)/);

  // A native Wayland window (there is no X server to fall back to), titled Trellicast.
  const tree = session('exec', '--', 'swaymsg', '-t', 'get_tree', '-r');
  assert.equal(tree.status, 0, tree.stderr);
  const views = [];
  const walk = (n) => { if (n.pid && n.name) views.push(n); (n.nodes || []).concat(n.floating_nodes || []).forEach(walk); };
  walk(JSON.parse(tree.stdout));
  const win = views.find((v) => v.name === 'Trellicast');
  assert.ok(win, `no Trellicast window in sway's tree: ${JSON.stringify(views.map((v) => v.name))}`);
  assert.notEqual(win.shell, 'xwayland');

  // Terms, then sign-in with the headset code.
  await page.getByText('Welcome.').waitFor({ timeout: 30000 });
  await page.locator('.tos-checkbox input').check();
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor({ timeout: 15000 });
  await page.locator('.corvel-input').fill(backend.headsetCode);
  await page.getByRole('button', { name: 'Sign in' }).click();

  // Denied: the permission screen, and asking again is denied again.
  const grant = page.getByRole('button', { name: 'Grant' });
  await grant.waitFor({ timeout: 20000 });
  await shot('wayland-01-permission-denied');
  const denials = () => (output.match(/answered 1 \(denied or cancelled\)/g) || []).length;
  const before = denials();
  await grant.click();
  const end = Date.now() + 20000;
  while (denials() === before && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.ok(denials() > before, 'the Grant button asked the portal');
  assert.ok(await grant.isVisible(), 'still not granted');

  // Allowed in the dialog: the token is kept and the stream panel follows.
  assert.equal(session('chooser', 'none').status, 0);
  await grant.click();
  await page.locator('.status-text', { hasText: 'Idle' }).waitFor({ timeout: 30000 });
  await shot('wayland-02-permission-granted');
  assert.match(output, /portal: screen sharing allowed/);
});
