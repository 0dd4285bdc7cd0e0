// scripts/package makes a .deb that Debian's checkers accept, that puts files
// only in the standard places, and whose unpacked tree starts the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, startXvfb, makeHome, startApp, stopProcess } from '../e2e/harness.mjs';

const src = process.env.TC_SOURCE_DIR;
const version = process.env.TC_VERSION;
let work, deb, tree;

function have(tool) {
  return spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
}
function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });
  return { status: r.status, out: (r.stdout || '') + (r.stderr || '') };
}

before(() => {
  work = mkdtempSync(path.join(os.tmpdir(), 'tc-package-'));
  const r = run(`${src}/scripts/package`, ['--exe', process.env.TRELLICAST_BIN, '--cli', process.env.TRELLICAST_CLI,
    '--out', `${work}/out`], { cwd: work });
  assert.equal(r.status, 0, r.out);
  deb = r.out.trim().split('\n').pop();
  assert.ok(deb.endsWith(`/trellicast_${version}_${execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim()}.deb`), deb);
  tree = `${work}/tree`;
  execFileSync('dpkg-deb', ['-x', deb, tree]);
});

after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

test('files only in the standard places, icons at the usual sizes', () => {
  const files = execFileSync('dpkg-deb', ['-c', deb], { encoding: 'utf8' })
    .trim().split('\n').map((l) => l.split(/\s+/).slice(5).join(' ').replace(/ -> .*/, ''));
  const allowed = [
    /^\.\/$/, /^\.\/usr\/$/, /^\.\/usr\/bin\/(trellicast|trellicast-cli)?$/, /^\.\/usr\/lib\/$/,
    /^\.\/usr\/lib\/trellicast\/(trellicast|bundle-type)?$/, /^\.\/usr\/share\/$/,
    /^\.\/usr\/share\/applications\/(trellicast\.desktop)?$/,
    /^\.\/usr\/share\/icons\/(hicolor\/((\d+x\d+\/)(apps\/(trellicast\.png)?)?)?)?$/,
    /^\.\/usr\/share\/metainfo\/(app\.corvel\.trellicast\.metainfo\.xml)?$/,
    /^\.\/usr\/share\/doc\/(trellicast\/(copyright|changelog\.gz)?)?$/,
    /^\.\/usr\/share\/man\/(man1\/(trellicast(-cli)?\.1\.gz)?)?$/,
  ];
  for (const f of files) assert.ok(allowed.some((re) => re.test(f)), `unexpected ${f}`);
  for (const size of [16, 24, 32, 48, 64, 128, 256]) {
    const png = readFileSync(`${tree}/usr/share/icons/hicolor/${size}x${size}/apps/trellicast.png`);
    assert.equal(png.readUInt32BE(16), size, `${size}x${size} icon width`);
    assert.equal(png.readUInt32BE(20), size, `${size}x${size} icon height`);
  }
  assert.ok(lstatSync(`${tree}/usr/bin/trellicast`).isSymbolicLink());
  assert.equal(readlinkSync(`${tree}/usr/bin/trellicast`), '../lib/trellicast/trellicast');
  assert.equal(readFileSync(`${tree}/usr/lib/trellicast/bundle-type`, 'utf8'), 'deb\n');
});

test('control: version from the project, Depends from the linked libraries and run-time plugins', () => {
  const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
  assert.equal(field('Package'), 'trellicast');
  assert.equal(field('Version'), version);
  const depends = field('Depends');
  for (const dep of ['libc6 (>=', 'libqt6webenginecore6', 'libqt6network6', 'libgstreamer1.0-0', 'libsodium23',
    'qt6-qpa-plugins', 'gstreamer1.0-plugins-bad', 'gstreamer1.0-nice']) {
    assert.ok(depends.includes(dep), `Depends lacks ${dep}: ${depends}`);
  }
});

test('lintian reports no errors', { skip: !have('lintian') && 'lintian is not installed' }, () => {
  const r = run('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', deb]);
  assert.equal(r.status, 0, r.out);
  assert.doesNotMatch(r.out, /^E: /m, r.out);
});

test('appstreamcli validate passes', { skip: !have('appstreamcli') && 'appstreamcli is not installed' }, () => {
  const r = run('appstreamcli', ['validate', '--no-net', `${tree}/usr/share/metainfo/app.corvel.trellicast.metainfo.xml`]);
  assert.equal(r.status, 0, r.out);
});

test('desktop-file-validate passes', { skip: !have('desktop-file-validate') && 'desktop-file-validate is not installed' }, () => {
  const r = run('desktop-file-validate', [`${tree}/usr/share/applications/trellicast.desktop`]);
  assert.equal(r.status, 0, r.out);
  assert.doesNotMatch(r.out, /error/i, r.out);
});

test('both executables answer --version without a display', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  for (const [exe, name] of [['usr/bin/trellicast', 'trellicast'], ['usr/bin/trellicast-cli', 'trellicast-cli']]) {
    const r = spawnSync(`${tree}/${exe}`, ['--version'], { env, encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, `${name} ${version}\n`);
  }
});

test('the unpacked executable starts the window and leaves updates to the package manager', async () => {
  const xvfb = await startXvfb();
  const home = makeHome();
  const app = startApp({ bin: `${tree}/usr/bin/trellicast`, display: xvfb.display, home, devtoolsPort: await freePort() });
  try {
    await app.waitForOutput(/\[Trellicast\] window "main" shows/);
    await app.waitForOutput(/installed from a Debian package: updates come from the package manager/, 30000);
  } finally {
    await stopProcess(app.proc);
    await xvfb.stop();
    home.remove();
  }
  assert.doesNotMatch(app.output(), /update check failed/);
});
