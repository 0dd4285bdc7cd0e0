// A browser-grade WHIP receiver: Debian's Chromium (through playwright-core
// from tests/e2e) answers the publisher's offer, decodes H.264 and stereo Opus
// and plays both through media elements. Loopback only.
//
//   node bench/browser_receiver.mjs [--port N]
//     prints "whip-ingest listening on http://127.0.0.1:PORT/whip", then serves
//   POST /whip               offer (application/sdp) -> 201, Location /whip/ID, the answer
//   DELETE /whip/ID          ends the session (404 when unknown or already ended)
//   GET /stats               {sessions: [...]}: the local ingest's fields (tools/whip-ingest),
//                            frame_arrivals and stamp_times among them, plus the
//                            browser's getStats() figures
//   GET /whip/ID/frames      per-frame records of that session, in order
//   GET /                    the receiver page itself
//
// Chromium hands out host candidates only for interfaces it may enumerate, and
// it enumerates only for an origin holding camera or microphone permission;
// without that it gathers on the default route alone and never offers
// 127.0.0.1. So the page is served from http://127.0.0.1 and given both
// permissions. Only 127.0.0.0/8 UDP candidates pass either way; for no other
// traffic at all run everything in a network namespace with only lo.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const require = createRequire(path.join(root, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');

const POLL_MS = 250;
const pageScript = fs.readFileSync(path.join(here, 'browser_receiver/page.js'));
const pageHtml = `<!doctype html><html><body>
<video id=v autoplay muted playsinline width=480 height=270></video><audio id=a autoplay></audio>
<script src="/receiver.js"></script></body></html>`;

function argValue(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const sessions = [];
let current = null;

function newSession(id) {
  return {
    id, state: 'new', video_frames_decoded: 0, first_frame_time: null, last_frame_time: null, keyframes: 0,
    width: 0, height: 0, audio_frames_decoded: 0, decode_errors: 0, nacks_sent: 0, plis_sent: 0,
    delete_received: false, frames: [], frame_arrivals: [], stamp_times: [], stamp_misreads: 0, last_stamp_us: null,
  };
}

const STAMP_MASK = 2 ** 40;
const PLAUSIBLE_MS = 10_000;

// Wall-clock ms of a 40-bit CLOCK_MONOTONIC stamp (us) the page read: the
// full time is taken to be at or before now, and moved onto the wall clock by
// the offset between the two clocks now (node's hrtime is CLOCK_MONOTONIC; its
// performance clock, like the page's, is a wall-clock origin plus a monotonic
// count, so the offset holds to well under a millisecond).
function stampWallMs(stampUs) {
  const monoUs = Number(process.hrtime.bigint() / 1000n);
  const wallMs = performance.timeOrigin + performance.now();
  let full = monoUs - (monoUs % STAMP_MASK) + stampUs;
  if (full > monoUs) full -= STAMP_MASK;
  return wallMs - (monoUs - full) / 1000;
}

// The ingest's per-frame shapes (its --timestamps and --read-stamps):
// [RTP time in s, Unix time in s] per decoded picture, and [Unix time in s,
// capture-to-shown latency in ms] per new stamp. The browser's time of a frame
// is when the decoded picture reached the page (a track processor's read).
function keepFrameTimes(s, fr) {
  s.frame_arrivals.push([typeof fr.rtp === 'number' ? fr.rtp / 90000 : null, fr.at_ms / 1000]);
  if (typeof fr.stamp_us !== 'number') {
    s.stamp_misreads += 1;
    return;
  }
  // A picture showing the same stamp again shows nothing newer: its age is not latency.
  if (fr.stamp_us === s.last_stamp_us) return;
  s.last_stamp_us = fr.stamp_us;
  const stampMs = stampWallMs(fr.stamp_us);
  const latency = fr.at_ms - stampMs;
  if (latency >= 0 && latency <= PLAUSIBLE_MS) s.stamp_times.push([fr.at_ms / 1000, latency]);
  else s.stamp_misreads += 1;
}

// The session's figures from one getStats() reading.
function apply(s, f) {
  s.state = f.state;
  for (const fr of f.frames) s.frames.push(fr);
  for (const fr of f.decoded || []) keepFrameTimes(s, fr);
  for (const e of f.events) process.stderr.write(`page: ${e.text}\n`);
  if (s.frames.length && s.first_frame_time === null) s.first_frame_time = s.frames[0].callback_ms / 1000;
  const v = f.video;
  if (v) {
    if (v.framesDecoded > s.video_frames_decoded) s.last_frame_time = Date.now() / 1000;
    if (v.framesDecoded > 0 && s.first_frame_time === null) s.first_frame_time = Date.now() / 1000;
    Object.assign(s, {
      video_frames_decoded: v.framesDecoded || 0,
      keyframes: v.keyFramesDecoded || 0,
      width: v.frameWidth || 0,
      height: v.frameHeight || 0,
      frames_received: v.framesReceived || 0,
      frames_dropped: v.framesDropped || 0,
      freeze_count: v.freezeCount || 0,
      freezes_s: v.totalFreezesDuration || 0,
      jitter_buffer_ms: v.jitterBufferEmittedCount ? (1000 * v.jitterBufferDelay) / v.jitterBufferEmittedCount : null,
      decode_mean_ms: v.framesDecoded ? (1000 * v.totalDecodeTime) / v.framesDecoded : null,
      nacks_sent: v.nackCount || 0,
      plis_sent: v.pliCount || 0,
      firs_sent: v.firCount || 0,
      packets_lost: v.packetsLost || 0,
      video_packets: v.packetsReceived || 0,
      decoder: v.decoderImplementation || null,
    });
  }
  const a = f.audio;
  if (a) {
    Object.assign(s, {
      audio_frames_decoded: Math.round((a.totalSamplesReceived || 0) / 960),
      audio_samples: a.totalSamplesReceived || 0,
      audio_concealed_pct: a.totalSamplesReceived ? (100 * (a.concealedSamples || 0)) / a.totalSamplesReceived : null,
      audio_jitter_buffer_ms: a.jitterBufferEmittedCount ? (1000 * a.jitterBufferDelay) / a.jitterBufferEmittedCount
        : null,
      audio_packets: a.packetsReceived || 0,
    });
  }
  if (f.codecs.video) s.video_codec = f.codecs.video;
  if (f.codecs.audio) s.audio_codec = f.codecs.audio;
  s.audio_playing = f.audio_element ? !f.audio_element.paused && f.audio_element.time > 0 : false;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// The ingest's shape: median / p95 / max.
function spread(values) {
  const v = values.filter((x) => typeof x === 'number').sort((a, b) => a - b);
  return v.length ? { median: percentile(v, 50), p95: percentile(v, 95), max: v[v.length - 1] } : null;
}

function summary(s) {
  const { frames, last_stamp_us: _, ...rest } = s;
  // Per frame from the page: the decoder's time, and the wait from the frame's
  // last packet to its decoded picture being handed on.
  return {
    ...rest,
    frames_seen: frames.length,
    decode_ms: spread(frames.map((f) => f.decode_ms)),
    receive_to_shown_ms: spread(frames.map((f) => (f.received_ms && f.callback_ms ? f.callback_ms - f.received_ms : null))),
  };
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--no-sandbox', // as root
    '--allow-loopback-in-peer-connection',
    '--autoplay-policy=no-user-gesture-required',
    // Host candidates as addresses rather than mDNS names, so loopback ones can be told apart.
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    // Nothing in the browser resolves a name it could send to elsewhere.
    '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
  ],
});

let page = null;
let polling = Promise.resolve();

async function poll() {
  const f = await page.evaluate(() => window.receiver.figures()).catch(() => null);
  if (f && current) apply(current, f);
}

// Serialises page readings, so frames come out in order.
function pollOnce() {
  polling = polling.then(poll, poll);
  return polling;
}

async function readBody(req) {
  let body = '';
  for await (const chunk of req) body += chunk;
  return body;
}

function send(res, status, headers, body) {
  res.writeHead(status, headers);
  res.end(body);
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const m = /^\/whip\/([^/]+)(\/frames)?$/.exec(url.pathname);
  if (req.method === 'GET' && url.pathname === '/') return send(res, 200, { 'Content-Type': 'text/html' }, pageHtml);
  if (req.method === 'GET' && url.pathname === '/receiver.js') {
    return send(res, 200, { 'Content-Type': 'text/javascript' }, pageScript);
  }
  if (req.method === 'POST' && url.pathname === '/whip') {
    const offer = await readBody(req);
    if (!offer.startsWith('v=0')) return send(res, 400, {}, 'expected an SDP offer');
    await pollOnce();
    const t0 = Date.now();
    const answer = await page.evaluate((o) => window.receiver.answer(o), offer);
    current = newSession(String(sessions.length + 1));
    current.answer_ms = Date.now() - t0;
    sessions.push(current);
    process.stderr.write(`offer:\n${offer}\nanswer (${current.answer_ms} ms):\n${answer}\n`);
    return send(res, 201, { 'Content-Type': 'application/sdp', Location: `/whip/${current.id}` }, answer);
  }
  if (req.method === 'DELETE' && m && !m[2]) {
    const s = sessions.find((x) => x.id === m[1]);
    if (!s || s.delete_received) return send(res, 404, {}, '');
    if (s === current) {
      await pollOnce();
      await page.evaluate(() => window.receiver.close());
      current = null;
    }
    s.delete_received = true;
    s.state = 'closed';
    return send(res, 200, {}, '');
  }
  if (req.method === 'GET' && m && m[2]) {
    const s = sessions.find((x) => x.id === m[1]);
    if (!s) return send(res, 404, {}, '');
    if (s === current) await pollOnce();
    return send(res, 200, { 'Content-Type': 'application/json' }, JSON.stringify(s.frames));
  }
  if (req.method === 'GET' && url.pathname === '/stats') {
    await pollOnce();
    return send(res, 200, { 'Content-Type': 'application/json' }, JSON.stringify({ sessions: sessions.map(summary) }));
  }
  return send(res, 404, {}, '');
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((err) => send(res, 500, {}, String(err)));
});
await new Promise((resolve) => server.listen(Number(argValue('--port', '0')), '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
const context = await browser.newContext();
await context.grantPermissions(['camera', 'microphone'], { origin });
page = await context.newPage();
page.on('console', (msg) => { if (msg.type() === 'error') process.stderr.write(`page error: ${msg.text()}\n`); });
await page.goto(`${origin}/`);
await page.evaluate(() => window.receiver.warm());
setInterval(() => { if (current) pollOnce(); }, POLL_MS);
console.log(`whip-ingest listening on ${origin}/whip`);

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, async () => {
    server.close();
    await browser.close().catch(() => {});
    process.exit(0);
  });
}
