// One receiver session's counters and its decoder: the stack hands each
// media RTP packet to rtp(); they go over loopback UDP to decode.py (stock
// GStreamer), whose counters come back as JSON lines.
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));

// Sequence accounting of one RTP stream: received and expected from the
// extended highest sequence number, as an RTCP receiver report counts them.
class SeqCount {
  constructor() {
    this.base = null;
    this.highest = 0;
    this.received = 0;
    this.seen = new Set();
  }
  add(seq) {
    if (this.base === null) {
      this.base = seq;
      this.highest = seq;
    }
    // Unwrap around the last highest.
    let ext = (this.highest & ~0xffff) | seq;
    if (ext < this.highest - 0x8000) ext += 0x10000;
    else if (ext > this.highest + 0x8000) ext -= 0x10000;
    if (this.seen.has(ext)) return;  // a retransmission of one already here
    this.seen.add(ext);
    if (this.seen.size > 8192) this.seen.delete(this.seen.values().next().value);
    this.received += 1;
    if (ext > this.highest) this.highest = ext;
  }
  get lost() {
    return this.base === null ? 0 : Math.max(0, this.highest - this.base + 1 - this.received);
  }
}

export class Session {
  constructor(id, stack) {
    this.id = id;
    this.stack = stack;
    this.created = Date.now() / 1000;
    this.state = "new";
    this.deleteReceived = false;
    this.answeredTime = null;
    this.connectedTime = null;
    this.decoded = {};
    this.videoRtp = 0;
    this.audioRtp = 0;
    this.rtpBytes = 0;
    this.videoSeq = new SeqCount();
    this.audioSeq = new SeqCount();
    this.stereoPackets = 0;
    this.lossDropped = 0;  // by --loss
    // RTCP the receiver sent, by kind; null where the stack does not let us see it.
    this.sent = { nacks: 0, plis: 0, firs: 0, remb: 0, twcc: 0, rr: 0 };
    this.dtls = null;
    this.decoder = null;
    this.ports = null;
    this.sock = dgram.createSocket("udp4");
  }

  // Starts decode.py for the negotiated payload types; resolves when its ports are known.
  startDecoder(videoPt, audioPt) {
    this.videoPt = videoPt;
    this.audioPt = audioPt;
    const p = spawn("/usr/bin/python3", [path.join(HERE, "decode.py"), "--video-pt", String(videoPt),
      "--audio-pt", String(audioPt)], { stdio: ["pipe", "pipe", "inherit"] });
    this.decoder = p;
    p.on("error", (e) => console.error(`decoder: ${e.message}`));
    p.stdin.on("error", () => {});
    const lines = readline.createInterface({ input: p.stdout });
    return new Promise((resolve) => {
      lines.on("line", (line) => {
        let msg;
        try { msg = JSON.parse(line); } catch { return; }
        if (msg.video_port) {
          this.ports = msg;
          resolve();
        } else {
          this.decoded = msg;
        }
      });
      p.on("exit", () => resolve());
    });
  }

  // One media RTP packet (plain, RTX already unwrapped).
  rtp(buf) {
    if (buf.length < 12 || (buf[0] >> 6) !== 2 || !this.ports) return;
    const pt = buf[1] & 0x7f;
    const seq = buf.readUInt16BE(2);
    this.rtpBytes += buf.length;
    if (pt === this.videoPt) {
      this.videoRtp += 1;
      this.videoSeq.add(seq);
      this.sock.send(buf, this.ports.video_port, "127.0.0.1");
    } else if (pt === this.audioPt) {
      this.audioRtp += 1;
      this.audioSeq.add(seq);
      const off = 12 + 4 * (buf[0] & 0x0f) + ((buf[0] & 0x10) ? 4 + 4 * buf.readUInt16BE(14 + 4 * (buf[0] & 0x0f)) : 0);
      if (off < buf.length && (buf[off] & 0x04)) this.stereoPackets += 1;  // the Opus TOC's stereo flag
      this.sock.send(buf, this.ports.audio_port, "127.0.0.1");
    }
  }

  setState(s) {
    this.state = s;
    if (s === "connected" && this.connectedTime === null) this.connectedTime = Date.now() / 1000;
  }

  close() {
    if (this.decoder && this.decoder.exitCode === null) this.decoder.stdin.end();
    try { this.sock.close(); } catch {}
  }

  toJSON() {
    const d = this.decoded;
    return {
      id: this.id,
      stack: this.stack,
      created: this.created,
      answered_time: this.answeredTime,
      connected_time: this.connectedTime,
      state: this.state,
      delete_received: this.deleteReceived,
      video_frames_decoded: d.video_frames_decoded ?? 0,
      width: d.width ?? 0,
      height: d.height ?? 0,
      keyframes: d.keyframes ?? 0,
      decode_errors: d.decode_errors ?? 0,
      audio_frames_decoded: d.audio_frames_decoded ?? 0,
      audio_sample_rate: d.audio_sample_rate ?? 0,
      audio_channels: d.audio_channels ?? 0,
      audio_stereo_packets: this.stereoPackets,
      rtp_packets: this.videoRtp + this.audioRtp,
      video_rtp_packets: this.videoRtp,
      audio_rtp_packets: this.audioRtp,
      rtp_bytes: this.rtpBytes,
      packets_lost: this.videoSeq.lost + this.audioSeq.lost,
      rtp_dropped: this.lossDropped,
      nacks_sent: this.sent.nacks,
      plis_sent: this.sent.plis,
      firs_sent: this.sent.firs,
      remb_sent: this.sent.remb,
      twcc_sent: this.sent.twcc,
      rr_sent: this.sent.rr,
      first_frame_time: d.first_frame_time ?? null,
      last_frame_time: d.last_frame_time ?? null,
      frame_arrivals: d.frame_arrivals ?? [],
      ...(this.dtls ? { dtls: this.dtls.toJSON() } : {}),
    };
  }
}

// Payload types of H.264 and Opus in an SDP (the first of each).
export function payloadTypes(sdp) {
  const find = (name) => {
    const m = sdp.match(new RegExp(`a=rtpmap:(\\d+) ${name}/`, "i"));
    return m ? Number(m[1]) : null;
  };
  return { video: find("H264"), audio: find("opus") };
}

// Only loopback candidates leave: every packet stays on this machine.
export function loopbackOnly(sdp) {
  return sdp.split(/\r?\n/).filter((l) => !l.startsWith("a=candidate:") || / 127\.\d+\.\d+\.\d+ /.test(l))
    .join("\r\n");
}
