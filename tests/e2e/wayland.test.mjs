// The real app as a native Wayland client on a headless Wayland session with no X server
// (tests/support/wayland_session.sh): the window and a second launch are answered while
// the launch's screen-sharing dialog is open; the window opens, and the page's permission
// screen follows what the ScreenCast portal answers (denied, then allowed).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, chmodSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, startDevBackend, stopProcess, invokeBridge } from './harness.mjs';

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

const chooserLog = () => {
  try {
    return readFileSync(`${dir}/logs/chooser.log`, 'utf8');
  } catch {
    return '';
  }
};

// The app in the session, as its user would start it.
function spawnApp(devtoolsPort) {
  return spawn(script, ['exec', dir, '--', 'env',
    `QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:${devtoolsPort}`,
    'QTWEBENGINE_DISABLE_SANDBOX=1',
    // The software path: llvmpipe GL would cost a core on this headless session.
    'QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu', 'QT_QUICK_BACKEND=software',
    'TRELLICAST_TEST_HOOKS=1', 'TRELLICAST_LOG_STYLE=never', bin], { stdio: ['ignore', 'pipe', 'pipe'] });
}

// Starts the app (the first copy) and connects to its page.
async function launch() {
  output = '';
  const devtoolsPort = await freePort();
  app = spawnApp(devtoolsPort);
  app.stdout.on('data', (d) => (output += d));
  app.stderr.on('data', (d) => (output += d));
  await waitForOutput(/DevTools listening/);
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${devtoolsPort}`, { noDefaults: true, timeout: 30000 });
  const context = browser.contexts()[0];
  page = context.pages()[0] || (await context.waitForEvent('page'));
}

async function quit() {
  await browser?.close().catch(() => {});
  browser = undefined;
  if (app) await stopProcess(app);
  app = undefined;
}

// Resolves with what `promise` gives, or rejects after `ms`.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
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
  backend = await startDevBackend(path.join(root, 'tools/dev-backend/main.mjs'), {
    port: BACKEND_PORT,
    whipUrl: 'http://127.0.0.1:9/whip',
  });
});

after(async () => {
  await quit();
  await backend?.stop();
  if (dir) session('stop');
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test('the window answers while the screen-sharing dialog of the launch is open', async (t) => {
  if (skipReason) return t.skip(skipReason);
  t.after(async () => {
    if (t.passed === false || process.env.TC_E2E_VERBOSE) console.error(`--- app\n${output}`);
    await quit();
  });
  // A dialog that stays open until the test answers it; the grant comes without a token,
  // so it is this run's alone.
  assert.equal(session('chooser', 'ask', '120', 'no-token').status, 0);
  await launch();
  const end = Date.now() + 30000;
  while (!/chooser: asked/.test(chooserLog()) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.match(chooserLog(), /chooser: asked/, 'the launch opened the dialog');

  // The page gets its answers meanwhile...
  const reply = await within(5000, invokeBridge(page, 'kv_get', { key: 'auth/session' }), 'kv_get');
  assert.equal(reply.ok, true);
  // ...and a second launch is answered: the first copy shows its window, the second ends.
  const second = spawnApp(await freePort());
  let secondOutput = '';
  second.stdout.on('data', (d) => (secondOutput += d));
  second.stderr.on('data', (d) => (secondOutput += d));
  const code = await within(20000, new Promise((resolve) => second.once('exit', resolve)), 'the second launch')
    .catch(async (e) => {
      await stopProcess(second);
      throw e;
    });
  assert.equal(code, 0, secondOutput);
  assert.match(secondOutput, /already running; showed the running window instead/);
  assert.doesNotMatch(chooserLog(), /chooser: answered/, 'all that while the dialog was open');

  // The user picks a screen: logged as before, and the grant holds for this run.
  session('answer');
  await waitForOutput(/screen recording permission on launch: granted=true/);
  assert.deepEqual(await invokeBridge(page, 'check_screen_permission'), { ok: true, payload: true });
  assert.equal((chooserLog().match(/chooser: asked/g) || []).length, 1);
});

test('the window opens on Wayland and the permission screen follows the portal', async (t) => {
  if (skipReason) return t.skip(skipReason);
  t.after(() => {
    if (t.passed === false || process.env.TC_E2E_VERBOSE) console.error(`--- app\n${output}`);
  });
  // Every answer of the portal is "no" until the test says otherwise.
  assert.equal(session('chooser', 'deny').status, 0);
  await launch();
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
