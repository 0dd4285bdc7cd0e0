// Servers and processes for the end-to-end tests: a private Xvfb display, the
// app itself with its DevTools port, and a little X inspection.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync, chmodSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Xvfb on a display number it picks itself (-displayfd).
export async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), 10000);
    proc.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + text.trim());
      }
    });
    proc.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => stopProcess(proc) };
}

export function stopProcess(proc, graceMs = 3000) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve(proc.exitCode);
    const timer = setTimeout(() => proc.kill('SIGKILL'), graceMs);
    proc.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    proc.kill('SIGTERM');
  });
}

// A private home for one app run, with a stand-in browser that records the
// addresses the URL opener hands to the desktop.
export function makeHome() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'tc-e2e-'));
  const dirs = { root, data: `${root}/data`, config: `${root}/config`, cache: `${root}/cache`, runtime: `${root}/run` };
  for (const d of [dirs.data, dirs.config, dirs.cache, dirs.runtime, `${dirs.data}/applications`]) mkdirSync(d, { recursive: true });
  chmodSync(dirs.runtime, 0o700);
  dirs.opened = `${root}/opened.txt`;
  const browser = `${root}/browser.sh`;
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dirs.opened}'\n`);
  chmodSync(browser, 0o755);
  writeFileSync(`${dirs.data}/applications/tc-e2e-browser.desktop`,
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  writeFileSync(`${dirs.config}/mimeapps.list`,
    '[Default Applications]\nx-scheme-handler/https=tc-e2e-browser.desktop\nx-scheme-handler/http=tc-e2e-browser.desktop\n');
  dirs.remove = () => rmSync(root, { recursive: true, force: true });
  return dirs;
}

export function startApp({ bin, display, home, devtoolsPort, env = {} }) {
  const childEnv = {
    ...process.env,
    DISPLAY: display,
    HOME: home.root,
    XDG_DATA_HOME: home.data,
    XDG_CONFIG_HOME: home.config,
    XDG_CACHE_HOME: home.cache,
    XDG_RUNTIME_DIR: home.runtime,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtoolsPort}`,
    TRELLICAST_TEST_HOOKS: '1',
    ...env,
  };
  delete childEnv.TRELLICAST_LOG;
  delete childEnv.WAYLAND_DISPLAY;
  delete childEnv.XDG_CURRENT_DESKTOP;
  if (process.getuid && process.getuid() === 0) childEnv.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const proc = spawn(bin, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    proc,
    exited,
    output: () => output,
    async waitForOutput(re, ms = 20000) {
      const end = Date.now() + ms;
      while (Date.now() < end) {
        const m = output.match(re);
        if (m) return m;
        if (proc.exitCode !== null) break;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`no ${re} in the app's output:\n${output}`);
    },
  };
}

// The top-level X window with the given WM_CLASS, its size and normal hints.
export function inspectWindow(display, wmClass) {
  const tree = execFileSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8' });
  const line = tree.split('\n').find((l) => l.includes(`("${wmClass}"`));
  if (!line) throw new Error(`no window of class ${wmClass}:\n${tree}`);
  const id = line.trim().split(/\s+/)[0];
  const info = execFileSync('xwininfo', ['-display', display, '-id', id], { encoding: 'utf8' });
  const hints = execFileSync('xprop', ['-display', display, '-id', id, 'WM_NORMAL_HINTS', 'WM_NAME'], { encoding: 'utf8' });
  return {
    width: Number(info.match(/Width:\s+(\d+)/)[1]),
    height: Number(info.match(/Height:\s+(\d+)/)[1]),
    minSize: (hints.match(/minimum size: (\d+) by (\d+)/) || []).slice(1).map(Number),
    title: (hints.match(/WM_NAME\(\w+\) = "([^"]*)"/) || [])[1],
  };
}
