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

const state = { pc: null, frames: [], frameWatch: 0, events: [] };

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
  pc.onconnectionstatechange = () => note(`connection ${pc.connectionState}`);
  pc.oniceconnectionstatechange = () => note(`ice ${pc.iceConnectionState}`);
  pc.ontrack = (e) => {
    const el = document.getElementById(e.track.kind === 'video' ? 'v' : 'a');
    el.srcObject = new MediaStream([e.track]);
    if (e.track.kind === 'video') watchFrames(el);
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
  if (state.pc) state.pc.close();
  state.pc = null;
  for (const id of ['v', 'a']) document.getElementById(id).srcObject = null;
}

// The inbound figures, the codecs in use and the frames seen since the last call.
async function figures() {
  const pc = state.pc;
  const frames = state.frames;
  state.frames = [];
  const events = state.events;
  state.events = [];
  if (!pc) return { state: 'closed', video: null, audio: null, codecs: {}, frames, events };
  const out = { state: pc.connectionState, video: null, audio: null, codecs: {}, frames, events };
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
