// The werift answerer: werift's own defaults for H.264 (NACK, PLI, REMB
// feedback) and Opus, RTX, and the transport-wide sequence number and
// absolute send time extensions (werift then sends transport-wide feedback).
import {
  RTCPeerConnection, RTCRtpCodecParameters, useH264, useOPUS, useTransportWideCC, useAbsSendTime, useTWCC,
  RtcpRrPacket, RtcpTransportLayerFeedback, RtcpPayloadSpecificFeedback,
} from "werift";
import { DtlsTap } from "./dtls_tap.mjs";
import { Session, payloadTypes, loopbackOnly } from "./session.mjs";

export function werift(opts) {
  const peers = new Map();

  // Counts the RTCP the receiver sends, by kind.
  const countRtcp = (session, packets) => {
    for (const p of packets) {
      if (p instanceof RtcpRrPacket) session.sent.rr += 1;
      else if (p instanceof RtcpTransportLayerFeedback) {
        if (p.feedback?.constructor?.count === 15) session.sent.twcc += 1;
        else session.sent.nacks += 1;
      } else if (p instanceof RtcpPayloadSpecificFeedback) {
        const c = p.feedback?.constructor?.count;
        if (c === 1) session.sent.plis += 1;
        else if (c === 4) session.sent.firs += 1;
        else if (c === 15) session.sent.remb += 1;
      }
    }
  };

  async function answer(offer, id, register) {
    const session = new Session(id, "werift");
    session.dtls = new DtlsTap(opts.dtlsDrops);
    register(session);
    const pc = new RTCPeerConnection({
      codecs: {
        video: [useH264({ rtcpFeedback: [...useH264().rtcpFeedback, useTWCC()] }),
          new RTCRtpCodecParameters({ mimeType: "video/rtx", clockRate: 90000 })],
        audio: [useOPUS({ parameters: "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1" })],
      },
      headerExtensions: { video: [useTransportWideCC(), useAbsSendTime()], audio: [] },
      iceAdditionalHostAddresses: ["127.0.0.1"],
      iceUseIpv6: false,
    });
    peers.set(id, pc);
    pc.connectionStateChange.subscribe((s) => session.setState(s));
    pc.onTrack.subscribe((track) => track.onReceiveRtp.subscribe((rtp) => session.rtp(rtp.serialize())));
    await pc.setRemoteDescription({ type: "offer", sdp: offer });
    const pts = payloadTypes(offer);
    await session.startDecoder(pts.video, pts.audio);
    // Bundled: one DTLS transport carries everything.
    const dtls = pc.getTransceivers()[0].dtlsTransport;
    if (opts.dtlsRole === "passive") dtls.role = "server";
    const conn = dtls.iceTransport.connection;
    const send = conn.send.bind(conn);
    conn.send = (buf) => (session.dtls.pass("out", buf) ? send(buf) : Promise.resolve());
    const execute = conn.onData.execute.bind(conn.onData);
    conn.onData.execute = (buf, ...rest) => {
      if (!session.dtls.pass("in", buf)) return;
      // --loss: SRTP media (not RTCP) lost on the way in, so that werift asks again.
      if (opts.loss && buf[0] >= 128 && buf[0] <= 191 && !(buf[1] >= 200 && buf[1] <= 206) &&
          Math.random() * 100 < opts.loss) {
        session.lossDropped += 1;
        return;
      }
      execute(buf, ...rest);
    };
    const sendRtcp = dtls.sendRtcp.bind(dtls);
    dtls.sendRtcp = (packets) => { countRtcp(session, packets); return sendRtcp(packets); };
    const ans = await pc.createAnswer();
    await pc.setLocalDescription(ans);
    if (pc.secureManager?.iceGatheringState !== "complete") {
      await pc.iceGatheringStateChange.watch((s) => s === "complete", 3000).catch(() => {});
    }
    session.answeredTime = Date.now() / 1000;
    return loopbackOnly(pc.localDescription.sdp);
  }

  async function close(session) {
    const pc = peers.get(session.id);
    peers.delete(session.id);
    session.close();
    if (pc) await pc.close().catch(() => {});
  }

  return { answer, close };
}
