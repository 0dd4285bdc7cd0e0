#!/usr/bin/python3
"""Loss without RTX: the ingest answers with NACK but no RTX (as pion does
with its default interceptors) and loses 2 % of the video packets. The
publisher must answer the NACKs with the original packets: a short p1080
session, in adaptive mode and with --fixed-bitrate, passes when at least
99 % of the frames sent are decoded, the ingest asked for no keyframe beyond
the opening one, and what it asked for came back as the original packets
(none as RTX)."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, HERE)
import e2e  # noqa: E402
from loss import frames_sent  # noqa: E402

GOAL_DECODED = 0.99
GOAL_ANSWERED = 0.95  # of the packets asked for, came back


def run(args, fixed):
    name = "fixed" if fixed else "adaptive"
    env = e2e.Env(1920, 1080, args.logs, ingest_args=["--no-rtx", "--loss", "%g" % args.loss])
    try:
        time.sleep(1.0)
        rc, lines, st = e2e.publish_once(
            env, args.cli, ["--quality", "p1080", "--duration", str(args.duration)] + (["--fixed-bitrate"] if fixed else []),
            os.path.join(args.logs, "no-rtx-%s-publisher.log" % name), args.duration + 30)
    finally:
        env.close()
    sess = st["sessions"][-1] if st["sessions"] else {}
    sent = frames_sent(lines.lines)
    decoded = sess.get("video_frames_decoded", 0)
    ratio = decoded / sent if sent else 0.0
    asked, resent, rtx = sess.get("nacked_distinct", 0), sess.get("originals_resent", 0), sess.get("rtx_received", 0)
    requests = sess.get("plis_sent", 0) + sess.get("firs_sent", 0)
    delay = sess.get("nack_to_rtx_ms") or {}
    print("no-rtx %s: sent %d frames, decoded %d (%.2f%%), keyframes %d, keyframe requests %d, lost %d, "
          "NACKs %d for %d packets, originals resent %d, RTX %d, NACK to resend median %s ms, publisher exit %d" % (
              name, sent, decoded, 100 * ratio, sess.get("keyframes", 0), requests, sess.get("rtp_dropped", 0),
              sess.get("nacks_sent", 0), asked, resent, rtx,
              "%.1f" % delay["median"] if delay.get("median") is not None else "-", rc))
    ok = (rc == 0 and ratio >= GOAL_DECODED and requests <= 1 and asked > 0 and rtx == 0
          and resent >= GOAL_ANSWERED * asked)
    print("no-rtx %s: %s (goal: >= %g%% decoded, at most the opening keyframe request, NACKs answered with the "
          "original packets)" % (name, "PASS" if ok else "FAIL", GOAL_DECODED * 100))
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build-bench/src/cli/trellicast-cli"))
    # The frames on their way when the publisher stops count as sent: at 10 s
    # they alone were up to 1 %.
    ap.add_argument("--duration", type=float, default=20.0)
    ap.add_argument("--loss", type=float, default=2.0, help="percent")
    ap.add_argument("--logs", default="/tmp/tc-reliability-logs")
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    results = [run(args, fixed) for fixed in (False, True)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
