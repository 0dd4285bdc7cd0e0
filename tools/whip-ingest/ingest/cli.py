"""Command line: options, logging, and running the server."""

import argparse
import asyncio
import logging
import sys

from . import dtls_wire, patches
from .server import serve


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="whip_ingest.py",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "A local WHIP ingest: accepts a WebRTC stream published with WHIP, decodes it and "
            "reports what arrived.\n\n"
            "  POST   <path>                  SDP offer in, 201 + Location + SDP answer out\n"
            "  DELETE <path>/<id>             ends the session (200; 404 if unknown or deleted before;\n"
            "                                 its stats stay in /stats)\n"
            "  POST   <path>/<id>/keyframe    sends a keyframe request now (?kind=pli|fir)\n"
            "  GET    /stats                  JSON: every session's state and counters\n\n"
            "Once ready it prints one line: 'whip-ingest listening on http://HOST:PORT/PATH'.\n\n"
            "/stats reports per session: state (new, connecting, connected, failed, closed, or\n"
            "'fake' in fault modes), video_frames_decoded, width, height, keyframes, decode_errors\n"
            "(decode_errors_after_first_frame: those once a picture had been decoded),\n"
            "audio_frames_decoded, rtp_packets (video_/audio_rtp_packets), rtp_dropped, nacks_sent,\n"
            "nacked_packets (in all NACKs) and nacked_distinct (packets asked for), rtx_received,\n"
            "originals_resent (packets that came again with their own sequence number, not as RTX),\n"
            "nack_to_rtx_ms {median, p95, max} (a packet's first NACK on the wire to its retransmission in),\n"
            "plis_sent, firs_sent, first_frame_time and last_frame_time (Unix seconds),\n"
            "sizes: [Unix time, width, height, keyframe] for the first picture of each decoded size,\n"
            "delete_received, answer_time and connected_time (Unix seconds), and\n"
            "dtls {datagrams_in, records_in, duplicate_records_in (records whose epoch and sequence number\n"
            "came before: sent twice), dropped, datagrams_out, contents_in and contents_out (per datagram\n"
            "its records: hsN handshake message type N, ccs, alert, eN epoch N), sizes_in (bytes per datagram)}, counted on the\n"
            "wire (a dropped datagram included);\n"
            "with --timestamps frame_arrivals: [RTP time in s, Unix arrival time] per decoded frame\n"
            "(and with --read-stamps stamp_times: [Unix decode time, latency in ms] per read stamp);\n"
            "with --read-stamps (the first second of pictures left out) stamp_count, stamp_misreads\n"
            "and, each as {median, p95, max} in ms:\n"
            "latency_ms (stamp to decoded picture), latency_complete_ms (stamp to the frame's last\n"
            "packet received), ingest_own_ms (last packet to decoded picture), jitter_hold_ms\n"
            "(last packet to leaving the jitter buffer, which waits for the next frame's first\n"
            "packet) and decode_ms.\n\n"
            "ICE: the ingest offers 127.0.0.1 among its candidates, so a publisher on the same\n"
            "machine connects over loopback. It has no authentication: keep it on loopback unless\n"
            "you mean to expose it.\n\n"
            "Fault modes: a POST negotiates a real session unless --body or --answer is given or\n"
            "--status is not 2xx. With a 2xx status (201 by default) the POST creates a resource\n"
            "that DELETE ends; --location and --no-location change only the header."
        ),
        epilog=(
            "examples:\n"
            "  /usr/bin/python3 tools/whip-ingest/whip_ingest.py --port 8889\n"
            "  /usr/bin/python3 tools/whip-ingest/whip_ingest.py --port 8889 --record out.mkv\n"
            "  curl -s http://127.0.0.1:8889/stats | python3 -m json.tool\n"
            "  # fault modes, for tests of a WHIP client:\n"
            "  whip_ingest.py --status 403 --body forbidden\n"
            "  whip_ingest.py --no-location\n"
            "  whip_ingest.py --status 200 --location http://elsewhere.example/res/1 --answer v=0\n"
            "  whip_ingest.py --answer 'not sdp'\n"
            "  whip_ingest.py --hang"
        ),
    )
    net = p.add_argument_group("server")
    net.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    net.add_argument("--port", type=int, default=8889, help="port; 0 picks a free one (default: 8889)")
    net.add_argument("--path", default="/whip", help="path of the WHIP endpoint (default: /whip)")
    net.add_argument("--absolute-location", action="store_true",
                     help="answer with an absolute Location URL instead of a path")
    net.add_argument("--stun", metavar="URL", help="STUN server for our own candidates, e.g. stun:host:3478 "
                     "(default: none; host candidates, loopback included, suffice locally)")
    net.add_argument("--ice-server", metavar="LINK", action="append", default=[],
                     help="add this Link header value to every 201, e.g. "
                          "'<turn:127.0.0.2:3478?transport=udp>; rel=\"ice-server\"; username=\"u\"; "
                          "credential=\"p\"' (repeatable)")
    media = p.add_argument_group("media")
    media.add_argument("--record", metavar="FILE",
                       help="write what arrived to FILE (.mkv recommended): the H.264 as received and "
                       "the audio as AAC; further sessions write FILE-2, FILE-3, ...")
    media.add_argument("--pli-every", type=float, metavar="SECONDS",
                       help="send a Picture Loss Indication every SECONDS")
    media.add_argument("--loss", type=float, metavar="PERCENT",
                       help="drop this share of incoming video RTP packets at random, before SRTP as the "
                       "network would (first transmissions only, after the first 10 packets), to exercise NACK "
                       "and retransmission")
    media.add_argument("--no-rtx", action="store_true",
                       help="answer without the retransmission formats (rtx) and their FID group: NACKs are "
                       "then sent for packets the publisher can only send again as they were (RFC 4585), as "
                       "receivers without RTX ask (pion with its default interceptors)")
    media.add_argument("--drop-first", type=int, default=0, metavar="N",
                       help="drop the first N incoming video RTP packets, as a receiver whose DTLS handshake "
                       "ended late does (it never sees the opening keyframe)")
    media.add_argument("--delay", type=float, metavar="MS",
                       help="simulate a round trip of MS milliseconds on the media path: incoming RTP is "
                       "handled MS/2 late (in order) and NACKs and PLIs are sent MS/2 late")
    media.add_argument("--timestamps", action="store_true",
                       help="keep the arrival time of every decoded video frame (frame_arrivals in /stats)")
    media.add_argument("--read-stamps", action="store_true",
                       help="read the time stamp drawn on every decoded picture by bench/stamp_source "
                       "(host CLOCK_MONOTONIC, so publisher and ingest must share the machine) and "
                       "report capture-to-decode latency in /stats")
    media.add_argument("--keep-pictures", metavar="DIR",
                       help="with --read-stamps: write the luma of every --keep-every-th picture with a new "
                       "stamp to DIR/STAMP.pgm (at most 60), for comparing with the source's pictures")
    media.add_argument("--keep-every", type=int, default=20, metavar="N", help="see --keep-pictures (default 20)")
    media.add_argument("--av-events", type=float, metavar="MS",
                       help="with --read-stamps: the source flashes and beeps every MS ms (bench/stamp_source "
                       "--events); report the audio-video skew of each event on the sender's clock, from the "
                       "RTCP sender reports (av_skew_ms, av_skews in /stats)")
    faults = p.add_argument_group("fault modes (for tests)")
    faults.add_argument("--status", type=int, metavar="CODE", help="answer every POST with this status")
    faults.add_argument("--body", metavar="TEXT", help="response body to send with --status (no negotiation)")
    faults.add_argument("--no-location", action="store_true", help="leave out the Location header")
    faults.add_argument("--location", metavar="VALUE", help="send this Location value verbatim")
    faults.add_argument("--answer", metavar="TEXT", help="answer with TEXT instead of a real SDP answer")
    faults.add_argument("--hang", action="store_true", help="accept POSTs but never respond")
    dtls = p.add_argument_group("DTLS handshake (for tests)")
    dtls.add_argument("--dtls-drop", metavar="DIR:N[,DIR:N...]",
                      help="drop the N-th DTLS datagram (first byte 20..63, counted from 1) of a direction: "
                      "in = from the publisher, out = to it; e.g. in:1,out:2")
    dtls.add_argument("--dtls-role", choices=("active", "passive"),
                      help="the answer's a=setup and our real DTLS role: active = we are the DTLS client "
                      "(the publisher the server), passive = we are the server (default: aiortc's, active)")
    faults.add_argument("--dtls-blackhole", action="store_true",
                        help="drop every DTLS datagram both ways: ICE connects, DTLS never completes")
    p.add_argument("-v", "--verbose", action="store_true", help="log debug detail (aiortc included)")
    args = p.parse_args(argv)
    if args.status is not None and not 100 <= args.status <= 599:
        p.error("--status must be an HTTP status code (100-599)")
    if args.loss is not None and not 0 <= args.loss < 100:
        p.error("--loss must be a percentage from 0 to below 100")
    if args.pli_every is not None and args.pli_every <= 0:
        p.error("--pli-every must be a positive number of seconds")
    if args.dtls_drop is not None:
        try:
            args.dtls_drop = dtls_wire.parse_drops(args.dtls_drop)
        except ValueError as exc:
            p.error("--dtls-drop: %s" % exc)
    if not args.path.startswith("/"):
        p.error("--path must start with /")
    if args.location is not None and ("\r" in args.location or "\n" in args.location):
        p.error("--location must be a single line")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(
        level=logging.DEBUG if args.verbose else logging.INFO,
        format="%(asctime)s %(levelname)s %(name)s: %(message)s",
        stream=sys.stderr,
    )
    if not args.verbose:
        for noisy in ("aiortc", "aioice", "aiohttp.access"):
            logging.getLogger(noisy).setLevel(logging.WARNING)
        logging.getLogger("aiortc.codecs.h264").setLevel(logging.ERROR)
    patches.install()
    return asyncio.run(serve(args))

