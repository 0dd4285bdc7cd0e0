// A browser-grade WHIP receiver for the benchmarks: Debian's Chromium (through
// playwright-core from tests/e2e) answers the publisher's offer and plays what
// arrives; GET /stats reports its getStats() in the ingest's shape
// (tools/whip-ingest), so bench/e2e.py can drive it in the ingest's place.
// Loopback only: it listens on 127.0.0.1 and keeps only 127.0.0.0/8 candidates.
//
// Usage: node bench/browser_receiver.mjs        prints "whip-ingest listening on URL"

import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'tests/e2e/package.json'));
const { chromium } = require('playwright-core');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--no-sandbox', '--allow-loopback-in-peer-connection', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run',
    '--autoplay-policy=no-user-gesture-required',
    // Host candidates as addresses, not mDNS names, so the loopback one survives the filter.
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ],
});
const page = await browser.newPage();
page.on('console', (m) => process.stderr.write(`page: ${m.text()}\n`));
await page.setContent('<html><body><video id=v autoplay muted playsinline></video><audio id=a autoplay></audio></body></html>');

// Runs in the page: answers an offer, keeping the answer's candidates on loopback.
async function answer(offer) {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.onconnectionstatechange = () => console.log(`connection ${pc.connectionState}`);
  pc.oniceconnectionstatechange = () => console.log(`ice ${pc.iceConnectionState}`);
  pc.ontrack = (e) => {
    const el = document.getElementById(e.track.kind === 'video' ? 'v' : 'a');
    el.srcObject = new MediaStream([e.track]);
    el.play().catch((err) => console.log(`play: ${err}`));
  };
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  const local = await pc.createAnswer();
  // libwebrtc decodes Opus as mono unless its answer asks for stereo.
  local.sdp = local.sdp.replace(/a=fmtp:(\d+) (.*useinbandfec=1.*)/g, (line) => line.includes('stereo=1') ? line : `${line};stereo=1`);
  await pc.setLocalDescription(local);
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 2000);
    });
  }
  return pc.localDescription.sdp.split('\r\n')
    .filter((l) => !l.startsWith('a=candidate:') || / 127\.\d+\.\d+\.\d+ /.test(l))
    .filter((l) => l !== 'a=end-of-candidates')
    .join('\r\n');
}

// Runs in the page: the inbound figures the benchmark reports.
async function figures() {
  if (!window.pc) return null;
  const out = {};
  (await window.pc.getStats()).forEach((s) => {
    if (s.type !== 'inbound-rtp') return;
    if (s.kind === 'video') out.video = s;
    if (s.kind === 'audio') out.audio = s;
  });
  return { state: window.pc.connectionState, video: out.video || null, audio: out.audio || null };
}

const sessions = [];
let current = null;

async function poll() {
  if (!current) return;
  const f = await page.evaluate(figures).catch(() => null);
  if (!f) return;
  const s = current;
  s.state = f.state;
  const v = f.video;
  if (v) {
    const now = Date.now() / 1000;
    if (v.framesDecoded > 0 && s.first_frame_time === null) s.first_frame_time = now;
    if (v.framesDecoded > s.video_frames_decoded) s.last_frame_time = now;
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
      decode_ms: v.framesDecoded ? (1000 * v.totalDecodeTime) / v.framesDecoded : null,
      nacks_sent: v.nackCount || 0,
      plis_sent: v.pliCount || 0,
      packets_lost: v.packetsLost || 0,
      decoder: v.decoderImplementation || null,
    });
  }
  const a = f.audio;
  if (a) {
    s.audio_frames_decoded = Math.round((a.totalSamplesReceived || 0) / 960);
    s.audio_concealed_pct = a.totalSamplesReceived ? (100 * (a.concealedSamples || 0)) / a.totalSamplesReceived : null;
  }
}
setInterval(() => { poll().catch(() => {}); }, 250);

function newSession(id) {
  return {
    id, state: 'new', video_frames_decoded: 0, first_frame_time: null, last_frame_time: null, keyframes: 0,
    width: 0, height: 0, audio_frames_decoded: 0, decode_errors: 0, nacks_sent: 0, delete_received: false,
  };
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  try {
    if (req.method === 'POST' && url.pathname === '/whip') {
      let body = '';
      for await (const chunk of req) body += chunk;
      const id = String(sessions.length + 1);
      const sdp = await page.evaluate(answer, body);
      process.stderr.write(`offer:\n${body}\nanswer:\n${sdp}\n`);
      current = newSession(id);
      sessions.push(current);
      res.writeHead(201, { 'Content-Type': 'application/sdp', Location: `/whip/${id}` });
      res.end(sdp);
    } else if (req.method === 'DELETE' && url.pathname.startsWith('/whip/')) {
      await poll();
      if (current) current.delete_received = true;
      await page.evaluate(() => window.pc && window.pc.close());
      current = null;
      res.writeHead(200);
      res.end();
    } else if (req.method === 'GET' && url.pathname === '/stats') {
      await poll();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ sessions }));
    } else {
      res.writeHead(404);
      res.end();
    }
  } catch (err) {
    res.writeHead(500);
    res.end(String(err));
  }
});
server.listen(0, '127.0.0.1', () => {
  console.log(`whip-ingest listening on http://127.0.0.1:${server.address().port}/whip`);
});
for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, async () => {
    server.close();
    await browser.close().catch(() => {});
    process.exit(0);
  });
}
