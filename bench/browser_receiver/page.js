// Runs in the receiver page (served from http://127.0.0.1, so it is a secure
// origin the browser can grant media permissions to): answers a WHIP offer,
// plays both tracks through media elements and keeps per-frame timings.
'use strict';

const LOOPBACK_CANDIDATE = / udp \d+ 127\.\d+\.\d+\.\d+ \d+ typ /i;
const GATHER_LIMIT_MS = 2000;

// Only UDP candidates on 127.0.0.0/8 survive, in both directions, so no check
// is ever sent off this machine.
function keepLoopbackCandidates(sdp) {
  return sdp.split('\r\n')
    .filter((l) => !l.startsWith('a=candidate:') || LOOPBACK_CANDIDATE.test(l))
    .filter((l) => l !== 'a=end-of-candidates')
    .join('\r\n');
}

// libwebrtc decodes Opus as mono unless its own answer asks for stereo.
function askForStereo(sdp) {
  const opus = [...sdp.matchAll(/^a=rtpmap:(\d+) opus\/48000/gim)].map((m) => m[1]);
  return sdp.split('\r\n').map((l) => {
    const m = /^a=fmtp:(\d+) (.*)$/.exec(l);
    if (!m || !opus.includes(m[1]) || /(^|;)\s*stereo=1/.test(m[2])) return l;
    return `${l};stereo=1`;
  }).join('\r\n');
}

function gathered(pc) {
  return new Promise((resolve) => {
    const done = () => resolve();
    const timer = setTimeout(done, GATHER_LIMIT_MS);
    const check = () => {
      // One loopback UDP candidate is all the publisher can use; waiting for
      // the rest (TCP, other families) would only delay the answer.
      const sdp = pc.localDescription ? pc.localDescription.sdp : '';
      if (pc.iceGatheringState === 'complete' || sdp.split('\r\n').some((l) => LOOPBACK_CANDIDATE.test(l))) {
        clearTimeout(timer);
        done();
      }
    };
    pc.addEventListener('icegatheringstatechange', check);
    pc.addEventListener('icecandidate', check);
    check();
  });
}

const state = { pc: null, frames: [], decoded: [], frameWatch: 0, events: [] };

// The latency stamp bench/stamp_source draws (tools/whip-ingest/ingest/stamps.py
// reads the same layout): 48 blocks on a 60 x 32 grid over the picture, in its
// first row; 40 bits of CLOCK_MONOTONIC microseconds and a CRC-8, white for 1.
const STAMP = { bits: 48, valueBits: 40, columns: 60, rows: 32, threshold: 128 };

function crc8(bytes) {
  let crc = 0xff;
  for (const b of bytes) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}

// The 40-bit stamp (a Number: exact below 2^53) from 48 bits, or null when the check fails.
function decodeStamp(bits) {
  let value = 0;
  for (let i = 0; i < STAMP.valueBits; i++) value = value * 2 + bits[i];
  let check = 0;
  for (let i = STAMP.valueBits; i < STAMP.bits; i++) check = check * 2 + bits[i];
  const bytes = [];
  for (let k = 4; k >= 0; k--) bytes.push(Math.floor(value / 2 ** (8 * k)) % 256);
  return crc8(bytes) === check ? value : null;
}

// Reads the stamp from the luma of the stamp's row only (a copy of a few
// thousand bytes, not the picture); each bit is the mean of a 3x3 patch around
// its block's centre, as the ingest reads it.
async function readStamp(frame) {
  const width = frame.displayWidth;
  const height = frame.displayHeight;
  if (width < 2 * STAMP.columns || height < 2 * STAMP.rows) return null;
  try {
    if (!frame.format || !/^(I420|I420A|I422|I444|NV12)$/.test(frame.format)) return null;
    const y = Math.floor(height / (2 * STAMP.rows));
    const even = (v) => v + (v % 2);
    const rect = { x: 0, y: 0, width: Math.min(even(Math.ceil((width * STAMP.bits) / STAMP.columns) + 2), frame.codedWidth),
      height: Math.min(even(y + 2), frame.codedHeight) };
    const buf = new Uint8Array(frame.allocationSize({ rect }));
    const [luma] = await frame.copyTo(buf, { rect });
    const bits = [];
    for (let i = 0; i < STAMP.bits; i++) {
      const x = Math.floor(((2 * i + 1) * width) / (2 * STAMP.columns));
      let total = 0;
      for (let dy = -1; dy <= 1; dy++) {
        const row = luma.offset + (y + dy) * luma.stride;
        total += buf[row + x - 1] + buf[row + x] + buf[row + x + 1];
      }
      bits.push(total >= 9 * STAMP.threshold ? 1 : 0);
    }
    return decodeStamp(bits);
  } catch (err) {
    return null;
  }
}

// Every picture the decoder hands to the track's sinks (the element shows
// fewer: it drops what arrives within one display refresh), as the ingest
// counts decoded frames: its RTP timestamp where the browser gives it, the
// wall-clock time it reached the page and the stamp drawn on it.
async function watchDecoded(track, token) {
  if (typeof MediaStreamTrackProcessor !== 'function') return;
  const own = track.clone();
  state.decodedTrack = own;
  const reader = new MediaStreamTrackProcessor({ track: own, maxBufferSize: 8 }).readable.getReader();
  try {
    for (;;) {
      const { value: frame, done } = await reader.read();
      if (done || token !== state.frameWatch) {
        if (frame) frame.close();
        break;
      }
      const at = performance.timeOrigin + performance.now();
      const meta = typeof frame.metadata === 'function' ? frame.metadata() : {};
      const stamp = await readStamp(frame);
      frame.close();
      if (token !== state.frameWatch) break;
      state.decoded.push({ rtp: meta.rtpTimestamp ?? null, at_ms: at, stamp_us: stamp });
    }
  } catch (err) {
    note(`decoded frames: ${err}`);
  } finally {
    reader.cancel().catch(() => {});
    own.stop();
  }
}

function note(text) {
  state.events.push({ t: Date.now(), text });
  console.log(text);
}

function watchFrames(video) {
  const token = ++state.frameWatch;
  const onFrame = (now, meta) => {
    if (token !== state.frameWatch) return;
    // performance.timeOrigin turns the page's clock into wall-clock ms.
    const wall = (t) => (typeof t === 'number' ? performance.timeOrigin + t : null);
    state.frames.push({
      rtp: meta.rtpTimestamp ?? null,
      received_ms: wall(meta.receiveTime),
      decode_ms: typeof meta.processingDuration === 'number' ? meta.processingDuration * 1000 : null,
      shown_ms: wall(meta.expectedDisplayTime),
      callback_ms: wall(now),
      presented: meta.presentedFrames,
      width: meta.width,
      height: meta.height,
    });
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

async function answer(offer) {
  close();
  const pc = new RTCPeerConnection({ iceServers: [] });
  state.pc = pc;
  state.frames = [];
  state.decoded = [];
  pc.onconnectionstatechange = () => note(`connection ${pc.connectionState}`);
  pc.oniceconnectionstatechange = () => note(`ice ${pc.iceConnectionState}`);
  pc.ontrack = (e) => {
    const el = document.getElementById(e.track.kind === 'video' ? 'v' : 'a');
    el.srcObject = new MediaStream([e.track]);
    if (e.track.kind === 'video') {
      watchFrames(el);
      watchDecoded(e.track, state.frameWatch);
    }
    el.play().catch((err) => note(`play ${e.track.kind}: ${err}`));
  };
  const t0 = performance.now();
  await pc.setRemoteDescription({ type: 'offer', sdp: keepLoopbackCandidates(offer) });
  const t1 = performance.now();
  const local = await pc.createAnswer();
  const t15 = performance.now();
  await pc.setLocalDescription({ type: 'answer', sdp: askForStereo(local.sdp) });
  const t2 = performance.now();
  await gathered(pc);
  note(`answered: offer applied ${Math.round(t1 - t0)} ms, answer ${Math.round(t15 - t1)}+${Math.round(t2 - t15)} ms, `
    + `candidate ${Math.round(performance.now() - t2)} ms`);
  return keepLoopbackCandidates(pc.localDescription.sdp);
}

function close() {
  state.frameWatch++;
  if (state.decodedTrack) state.decodedTrack.stop();
  state.decodedTrack = null;
  if (state.pc) state.pc.close();
  state.pc = null;
  for (const id of ['v', 'a']) document.getElementById(id).srcObject = null;
}

// The inbound figures, the codecs in use and the frames seen since the last call.
async function figures() {
  const pc = state.pc;
  const { frames, decoded } = state;
  state.frames = [];
  state.decoded = [];
  const events = state.events;
  state.events = [];
  if (!pc) return { state: 'closed', video: null, audio: null, codecs: {}, frames, decoded, events };
  const out = { state: pc.connectionState, video: null, audio: null, codecs: {}, frames, decoded, events };
  const codecs = new Map();
  const report = await pc.getStats();
  report.forEach((s) => { if (s.type === 'codec') codecs.set(s.id, s); });
  report.forEach((s) => {
    if (s.type !== 'inbound-rtp' || (s.kind !== 'video' && s.kind !== 'audio')) return;
    out[s.kind] = { ...s };
    const c = codecs.get(s.codecId);
    if (c) out.codecs[s.kind] = { mime: c.mimeType, channels: c.channels ?? null, fmtp: c.sdpFmtpLine ?? '' };
  });
  const audio = document.getElementById('a');
  out.audio_element = { paused: audio.paused, time: audio.currentTime };
  return out;
}

// One negotiation between two local connections, so the first real answer
// does not pay for the browser's codec and decoder start-up.
async function warm() {
  const a = new RTCPeerConnection({ iceServers: [] });
  const b = new RTCPeerConnection({ iceServers: [] });
  a.addTransceiver('video', { direction: 'sendonly' });
  a.addTransceiver('audio', { direction: 'sendonly' });
  const offer = await a.createOffer();
  await a.setLocalDescription(offer);
  await b.setRemoteDescription(offer);
  const ans = await b.createAnswer();
  await b.setLocalDescription(ans);
  await a.setRemoteDescription(ans);
  a.close();
  b.close();
}

window.receiver = { answer, close, figures, warm };
