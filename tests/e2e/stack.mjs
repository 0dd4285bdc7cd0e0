// The app with everything a stream needs (private Xvfb and PulseAudio, the local ingest,
// the dev backend), and its page over the DevTools protocol.
import { chromium } from 'playwright-core';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  freePort, startXvfb, startPulse, startIngest, startDevBackend, makeHome, startApp, stopProcess,
} from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The page is built against this address (ui/.env): tests using it run alone.
const BACKEND_PORT = 54321;

export async function startStreamingApp(bin) {
  const s = { pageErrors: [] };
  s.stop = async () => {
    await s.browser?.close().catch(() => {});
    if (s.app) await stopProcess(s.app.proc);
    await s.backend?.stop();
    await s.ingest?.stop();
    await s.pulse?.stop();
    await s.xvfb?.stop();
    s.home?.remove();
  };
  try {
    // The ingest takes seconds to import its media stack: start all three at once.
    const started = await Promise.allSettled([startXvfb({ size: '1920x1080' }), startPulse(), startIngest()]);
    [s.xvfb, s.pulse, s.ingest] = started.map((r) => (r.status === 'fulfilled' ? r.value : undefined));
    const failed = started.find((r) => r.status === 'rejected');
    if (failed) throw failed.reason;
    s.backend = await startDevBackend(path.join(root, 'tools/dev-backend/main.mjs'), {
      port: BACKEND_PORT,
      whipUrl: s.ingest.whipUrl,
    });
    s.home = makeHome();
    const devtoolsPort = await freePort();
    s.app = startApp({
      bin,
      display: s.xvfb.display,
      home: s.home,
      devtoolsPort,
      env: { PULSE_SERVER: s.pulse.server, TRELLICAST_ICE_LOOPBACK: '1' },
    });
    await s.app.waitForOutput(/DevTools listening/);
    s.browser = await chromium.connectOverCDP(`http://127.0.0.1:${devtoolsPort}`, { noDefaults: true, timeout: 20000 });
    const context = s.browser.contexts()[0];
    s.page = context.pages()[0] || (await context.waitForEvent('page'));
    s.page.on('pageerror', (e) => s.pageErrors.push(e.message));
    return s;
  } catch (e) {
    await s.stop();
    throw e;
  }
}

// Polls fn until it gives something truthy.
export async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}`);
}
