// The real app under Xvfb: its window, its launch log, and a page that talks
// to the engine through the bridge, driven over the DevTools protocol.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { freePort, startXvfb, makeHome, startApp, inspectWindow, stopProcess, invokeBridge } from './harness.mjs';

const bin = process.env.TRELLICAST_BIN;
let xvfb, home, app, browser, page;

// Calls a command through the page's own QWebChannel client.
const invoke = (name, args = {}) => invokeBridge(page, name, args);

before(async () => {
  assert.ok(bin && existsSync(bin), 'TRELLICAST_BIN must name the built app');
  xvfb = await startXvfb();
  home = makeHome();
  const devtoolsPort = await freePort();
  app = startApp({ bin, display: xvfb.display, home, devtoolsPort });
  await app.waitForOutput(/DevTools listening/);
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${devtoolsPort}`, { noDefaults: true, timeout: 20000 });
  const context = browser.contexts()[0];
  page = context.pages()[0] || (await context.waitForEvent('page'));
  await page.waitForFunction(() => typeof QWebChannel === 'function' && document.readyState === 'complete');
});

after(async () => {
  await browser?.close().catch(() => {});
  if (app) await stopProcess(app.proc);
  await xvfb?.stop();
  home?.remove();
});

test('launch log holds the permission line', async () => {
  await app.waitForOutput(/\[Trellicast\] screen recording permission on launch: granted=(true|false)\n/);
  // Logged at info level with the crate-level target, after the tray was set up.
  assert.match(app.output(), /info\s+trellicast_lib: \[Trellicast\] screen recording permission on launch: granted=/);
  assert.ok(app.output().indexOf('window "main"') < app.output().indexOf('permission on launch'));
});

test('window opens at 680x600, minimum 620x600, titled Trellicast', async () => {
  const w = inspectWindow(xvfb.display, 'trellicast');
  assert.equal(w.width, 680);
  assert.equal(w.height, 600);
  assert.deepEqual(w.minSize, [620, 600]);
  assert.equal(w.title, 'Trellicast');
  assert.equal(page.url(), 'trellicast://localhost/index.html');
});

test('page invokes commands and gets replies', async () => {
  assert.deepEqual(await invoke('kv_set', { key: 'auth/session', value: '{"token":"t"}' }), { ok: true, payload: null });
  assert.deepEqual(await invoke('kv_get', { key: 'auth/session' }), { ok: true, payload: '{"token":"t"}' });
  const file = `${home.data}/app.corvel.trellicast/kv/auth_session.txt`;
  assert.equal(readFileSync(file, 'utf8'), '{"token":"t"}');
  assert.deepEqual(await invoke('kv_get', { key: 'never' }), { ok: true, payload: null });

  const numeric = await invoke('kv_set', { key: 'n', value: 5 });
  assert.equal(numeric.ok, false);
  assert.match(numeric.payload, /`value`.*kv_set/);
  assert.deepEqual(await invoke('KV_GET', { key: 'x' }), { ok: false, payload: 'command KV_GET not found' });

  assert.deepEqual(await invoke('set_tray_streaming', { state: 'live' }), { ok: true, payload: null });
  const perm = await invoke('check_screen_permission');
  assert.equal(perm.ok, true);
  assert.equal(typeof perm.payload, 'boolean');
  // The page's own client still works beside ours: one shared channel. The
  // built page must be what is shown (the build always makes it), not the
  // fallback that stands in when it is missing.
  await page.waitForFunction(() => /Welcome\./.test(document.body.innerText));
});

test("the shell answers the build's version and the page's footer shows it", async () => {
  const version = process.env.TC_APP_VERSION;
  assert.ok(version, 'TC_APP_VERSION must name the project version');
  assert.deepEqual(await invoke('app:version'), { ok: true, payload: version });
  // The built page shows it in its footer.
  await page.locator('.root-version', { hasText: `v${version}` }).waitFor({ timeout: 5000 });
});

test("the page's console lines reach the log at their own level", async () => {
  await page.evaluate(() => {
    console.info('[Trellicast] e2e console info');
    console.warn('[Trellicast] e2e console warning');
    console.error('[Trellicast] e2e console error');
  });
  // The default filter (info) lets all three through, each at its level.
  for (const level of ['info', 'warning', 'error']) {
    await app.waitForOutput(new RegExp(`${level}\\s+trellicast_lib::page: \\[Trellicast\\] e2e console ${level}`), 5000);
  }
});

test('tray start reaches the page as an event', async () => {
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.__events = [];
        new QWebChannel(qt.webChannelTransport, (channel) => {
          channel.objects.bridge.event.connect((name, payload) => window.__events.push([name, JSON.parse(payload)]));
          resolve();
        });
      }),
  );
  assert.deepEqual(await invoke('set_tray_streaming', { state: 'idle' }), { ok: true, payload: null });
  assert.deepEqual(await invoke('test:trigger_tray', { item: 'tray_start' }), { ok: true, payload: null });
  await page.waitForFunction(() => window.__events.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__events), [['tray://start', null]]);
});

test('external links open outside; the window navigates nowhere else', async () => {
  await page.evaluate(() => {
    const add = (href, target) => {
      const a = document.createElement('a');
      a.href = href;
      a.target = target;
      a.textContent = href;
      document.body.appendChild(a);
      return a;
    };
    add('https://example.com/terms', '_blank').click();
    add('file:///etc/hostname', '_blank').click();
    add('https://example.com/same-window', '').click(); // plain link: left to the page, then blocked
  });
  const end = Date.now() + 10000;
  while (!existsSync(home.opened) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.equal(readFileSync(home.opened, 'utf8'), 'https://example.com/terms\n');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(page.url(), 'trellicast://localhost/index.html');
  assert.deepEqual((await invoke('opener:open_url', { url: 'file:///etc/passwd' })).ok, false);
});

test('Quit Trellicast exits with status 0', async () => {
  // The page may go away before evaluate answers.
  await page
    .evaluate(() => {
      new QWebChannel(qt.webChannelTransport, (channel) =>
        channel.objects.bridge.invoke('e2e-quit', 'test:trigger_tray', JSON.stringify({ item: 'tray_quit' })));
    })
    .catch(() => {});
  const { code, signal } = await Promise.race([
    app.exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('the app did not exit')), 15000).unref()),
  ]);
  assert.equal(signal, null);
  if (code !== 0) writeFileSync('/tmp/tc-e2e-last.log', app.output());
  assert.equal(code, 0);
  assert.match(app.output(), /exiting with status 0/);
});
