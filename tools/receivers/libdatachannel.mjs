// The libdatachannel answerer (node-datachannel): libdatachannel answers the
// offer's tracks itself; with its receiving session handler (its default for
// a receiver) it sends receiver reports and nothing else unless asked:
// no NACK, no transport-wide feedback, PLI/REMB only on request. It owns its
// sockets, so the DTLS test options do not apply to it.
import nodeDataChannel from "node-datachannel";
import { Session, payloadTypes, loopbackOnly } from "./session.mjs";

const { PeerConnection, RtcpReceivingSession } = nodeDataChannel;

export function libdatachannel(opts) {
  if (opts.dtlsDrops.in.size || opts.dtlsDrops.out.size || opts.dtlsRole !== "active" || opts.loss) {
    throw new Error("the libdatachannel receiver has no DTLS or loss options (it owns its sockets)");
  }
  const peers = new Map();

  async function answer(offer, id, register) {
    const session = new Session(id, "libdatachannel");
    // Only what we can see: the stack sends its reports itself.
    session.sent = { nacks: null, plis: null, firs: null, remb: null, twcc: null, rr: null };
    register(session);
    const pts = payloadTypes(offer);
    await session.startDecoder(pts.video, pts.audio);
    const pc = new PeerConnection(`rx-${id}`, { iceServers: [], bindAddress: "127.0.0.1", enableIceUdpMux: false });
    peers.set(id, { pc, tracks: [] });
    pc.onStateChange((s) => session.setState(s));
    pc.onTrack((track) => {
      peers.get(id)?.tracks.push(track);
      track.setMediaHandler(new RtcpReceivingSession());
      track.onMessage((buf) => {
        // RTCP (payload types 200..206 behind the marker bit) stays in the stack.
        if (buf.length >= 2 && buf[1] >= 200 && buf[1] <= 206) return;
        session.rtp(buf);
      });
    });
    const gathered = new Promise((resolve) => {
      pc.onGatheringStateChange((s) => { if (s === "complete") resolve(); });
    });
    pc.setRemoteDescription(offer, "offer");
    await Promise.race([gathered, new Promise((r) => setTimeout(r, 3000))]);
    session.answeredTime = Date.now() / 1000;
    return loopbackOnly(pc.localDescription().sdp);
  }

  async function close(session) {
    const peer = peers.get(session.id);
    peers.delete(session.id);
    session.close();
    if (peer) {
      for (const t of peer.tracks) { try { t.close(); } catch {} }
      try { peer.pc.close(); } catch {}
    }
  }

  return { answer, close };
}
