// Servers and processes for the end-to-end tests: a private Xvfb display, the
// app itself with its DevTools port, and a little X inspection.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync, chmodSync, readFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// How Xvfb, PulseAudio and the ingest start, shared with tests/support and bench/e2e.py.
const servers = JSON.parse(readFileSync(path.join(root, 'tools/local-servers.json'), 'utf8'));

// `text` with every {name} replaced from `vars`.
function fill(text, vars) {
  return text.replace(/\{(\w+)\}/g, (_, name) => {
    if (!(name in vars)) throw new Error(`no value for {${name}}`);
    return vars[name];
  });
}
const fillList = (list, vars) => list.map((s) => fill(s, vars));
const fillEnv = (obj, vars) => Object.fromEntries(Object.entries(obj).map(([k, v]) => [k, fill(v, vars)]));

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
export async function startXvfb({ size = '1280x800' } = {}) {
  const spec = servers.xvfb;
  const [width, height] = size.split('x');
  const [bin, ...args] = fillList(spec.argv, { fd: '3', width, height });
  const proc = spawn(bin, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), spec.start_timeout_s * 1000);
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

// Waits for a line matching re in a child's output (stdout and stderr together).
function watchOutput(proc, name) {
  let output = '';
  proc.stdout?.on('data', (d) => (output += d));
  proc.stderr?.on('data', (d) => (output += d));
  return {
    output: () => output,
    async waitFor(re, ms = 15000) {
      const end = Date.now() + ms;
      while (Date.now() < end) {
        const m = output.match(re);
        if (m) return m;
        if (proc.exitCode !== null || proc.signalCode !== null) break;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`${name}: no ${re} in its output (exit ${proc.exitCode ?? proc.signalCode}):\n${output}`);
    },
  };
}

// A private PulseAudio with a silent null sink as the default sink, in its own
// runtime dir and home, so it never meets the user's or another test's daemon.
export async function startPulse() {
  const spec = servers.pulseaudio;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tc-e2e-pulse-'));
  for (const d of spec.dirs) mkdirSync(`${dir}/${d}`, { mode: 0o700 });
  const vars = { dir, channels: '2' };
  const [bin, ...args] = fillList(spec.argv, vars);
  const proc = spawn(bin, args, { env: { ...process.env, ...fillEnv(spec.env, vars) }, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = watchOutput(proc, 'pulseaudio');
  const server = fill(spec.server, vars);
  const [readyBin, ...readyArgs] = fillList(spec.ready, vars);
  const readyEnv = { ...process.env, ...fillEnv(spec.ready_env, vars) };
  const end = Date.now() + spec.start_timeout_s * 1000;
  for (;;) {
    try {
      execFileSync(readyBin, readyArgs, { env: readyEnv, stdio: 'ignore', timeout: 5000 });
      break;
    } catch {
      if (proc.exitCode !== null || Date.now() > end) {
        proc.kill('SIGKILL');
        rmSync(dir, { recursive: true, force: true });
        throw new Error(`pulseaudio did not start:\n${out.output()}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return {
    server,
    async stop() {
      await stopProcess(proc);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The local WHIP ingest on 127.0.0.1 and a port it picks itself.
export async function startIngest() {
  const spec = servers.ingest;
  const vars = { root, host: '127.0.0.1' };
  const [bin, ...args] = fillList(spec.argv, vars);
  const proc = spawn(bin, args, { env: { ...process.env, ...fillEnv(spec.env, vars) }, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = watchOutput(proc, 'whip-ingest');
  const ready = new RegExp(spec.ready_line.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '(http://[\\d.]+:\\d+)/whip');
  const [, base] = await out.waitFor(ready, spec.start_timeout_s * 1000);
  return {
    base,
    whipUrl: `${base}/whip`,
    output: out.output,
    async stats() {
      const res = await fetch(`${base}/stats`);
      return res.json();
    },
    stop: () => stopProcess(proc),
  };
}

// The development backend as the user runs it; the page is built against a
// fixed address, so the port is fixed too and must be free.
export async function startDevBackend(script, { port, whipUrl }) {
  const busy = await new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(true));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(false)));
  });
  if (busy) throw new Error(`127.0.0.1:${port} is taken; the page is built against a dev backend there (ui/.env)`);
  const proc = spawn(process.execPath, [script, '--port', String(port), '--whip-url', whipUrl], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = watchOutput(proc, 'dev-backend');
  const [, a, b] = await out.waitFor(/Headset code:\s+(\S+) (\S+)/);
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    headsetCode: a + b,
    output: out.output,
    async log() {
      const res = await fetch(`${base}/__dev/log`);
      return res.json();
    },
    stop: () => stopProcess(proc),
  };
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

// The id of the top-level X window with the given WM_CLASS.
export function windowId(display, wmClass) {
  const tree = execFileSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8' });
  const line = tree.split('\n').find((l) => l.includes(`("${wmClass}"`));
  if (!line) throw new Error(`no window of class ${wmClass}:\n${tree}`);
  return line.trim().split(/\s+/)[0];
}

// The top-level X window with the given WM_CLASS, its size and normal hints.
export function inspectWindow(display, wmClass) {
  const id = windowId(display, wmClass);
  const info = execFileSync('xwininfo', ['-display', display, '-id', id], { encoding: 'utf8' });
  const hints = execFileSync('xprop', ['-display', display, '-id', id, 'WM_NORMAL_HINTS', 'WM_NAME'], { encoding: 'utf8' });
  return {
    width: Number(info.match(/Width:\s+(\d+)/)[1]),
    height: Number(info.match(/Height:\s+(\d+)/)[1]),
    minSize: (hints.match(/minimum size: (\d+) by (\d+)/) || []).slice(1).map(Number),
    title: (hints.match(/WM_NAME\(\w+\) = "([^"]*)"/) || [])[1],
  };
}

// Calls an engine command through the page's own QWebChannel client.
export function invokeBridge(page, name, args = {}) {
  return page.evaluate(
    ([name, args]) =>
      new Promise((resolve) => {
        new QWebChannel(qt.webChannelTransport, (channel) => {
          const bridge = channel.objects.bridge;
          const id = `e2e-${Math.random()}`;
          const onReply = (rid, ok, payload) => {
            if (rid !== id) return;
            bridge.reply.disconnect(onReply);
            resolve({ ok, payload: JSON.parse(payload) });
          };
          bridge.reply.connect(onReply);
          bridge.invoke(id, name, JSON.stringify(args));
        });
      }),
    [name, args],
  );
}
