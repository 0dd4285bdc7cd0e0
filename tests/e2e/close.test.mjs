// Closing the main window the way a window manager does (its close button)
// ends the app with status 0: nothing holds the close back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { freePort, startXvfb, makeHome, startApp, windowId, stopProcess } from './harness.mjs';

const bin = process.env.TRELLICAST_BIN;
const closeTool = process.env.TC_X11_CLOSE_WINDOW;
let xvfb, home, app;

before(async () => {
  assert.ok(bin && existsSync(bin), 'TRELLICAST_BIN must name the built app');
  assert.ok(closeTool && existsSync(closeTool), 'TC_X11_CLOSE_WINDOW must name the close tool');
  xvfb = await startXvfb();
  home = makeHome();
  app = startApp({ bin, display: xvfb.display, home, devtoolsPort: await freePort() });
  await app.waitForOutput(/\[Trellicast\] screen recording permission on launch/);
});

after(async () => {
  if (app) await stopProcess(app.proc);
  await xvfb?.stop();
  home?.remove();
});

test('closing the window exits with status 0', async () => {
  execFileSync(closeTool, [xvfb.display, windowId(xvfb.display, 'trellicast')]);
  const { code, signal } = await Promise.race([
    app.exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('the app did not exit')), 15000).unref()),
  ]);
  assert.equal(signal, null);
  assert.equal(code, 0, app.output());
  assert.match(app.output(), /exiting with status 0/);
});
