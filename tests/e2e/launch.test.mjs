// How the app answers its command line, and a second launch while it runs:
// the running window is shown and the second copy ends with status 0.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { freePort, startXvfb, makeHome, startApp, stopProcess } from './harness.mjs';

const bin = process.env.TRELLICAST_BIN;
const version = process.env.TC_VERSION;
let xvfb, home, first;

// Top-level X windows of the app's class.
function appWindows(display) {
  const tree = execFileSync('xwininfo', ['-display', display, '-root', '-children'], { encoding: 'utf8' });
  return tree.split('\n').filter((l) => l.includes('("trellicast"')).length;
}

before(async () => {
  assert.ok(bin && existsSync(bin), 'TRELLICAST_BIN must name the built app');
  xvfb = await startXvfb();
  home = makeHome();
});

after(async () => {
  if (first) await stopProcess(first.proc);
  await xvfb?.stop();
  home?.remove();
});

test('--help, --version and bad usage answer without a display', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const cases = [
    { args: ['--version'], status: 0, stdout: new RegExp(`^trellicast ${version.replace(/\./g, '\\.')}\\n$`), stderr: /^$/ },
    { args: ['--help'], status: 0, stdout: /^Usage: trellicast \[--dev\]\n[\s\S]*--version/, stderr: /^$/ },
    { args: ['--bogus'], status: 2, stdout: /^$/, stderr: /^trellicast: unknown option --bogus \(see trellicast --help\)\n$/ },
    { args: ['stray'], status: 2, stdout: /^$/, stderr: /^trellicast: unexpected argument stray \(see trellicast --help\)\n$/ },
  ];
  for (const c of cases) {
    const r = spawnSync(bin, c.args, { env, encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, c.status, `${c.args}: ${r.stderr}`);
    assert.match(r.stdout, c.stdout, c.args.join(' '));
    assert.match(r.stderr, c.stderr, c.args.join(' '));
  }
});

test('a second launch shows the running window and exits 0', async () => {
  first = startApp({ bin, display: xvfb.display, home, devtoolsPort: await freePort() });
  await first.waitForOutput(/\[Trellicast\] screen recording permission on launch/);
  const windows = appWindows(xvfb.display);
  assert.ok(windows >= 1);

  const second = startApp({ bin, display: xvfb.display, home, devtoolsPort: await freePort() });
  const { code, signal } = await Promise.race([
    second.exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('the second copy did not end')), 20000).unref()),
  ]);
  assert.equal(signal, null);
  assert.equal(code, 0, second.output());
  assert.match(second.output(), /already running; showed the running window instead/);
  assert.doesNotMatch(second.output(), /window "main"/);
  await first.waitForOutput(/another launch asked for the window; showing it/);
  assert.equal(appWindows(xvfb.display), windows, 'no second window');
  assert.equal(first.proc.exitCode, null, 'the first copy runs on');
});
