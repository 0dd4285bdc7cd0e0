#!/usr/bin/python3
"""Late receiver: an ingest that drops the first video packets (as a
receiver does whose DTLS handshake ended after the publisher's: it never sees
the opening keyframe) and never asks for a keyframe by itself must still get
a picture: the publisher sends a keyframe once the receiver's first RTCP
arrives. Fails when the ingest decodes (almost) nothing."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import e2e  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build-bench/src/cli/trellicast-cli"))
    ap.add_argument("--duration", type=float, default=6.0)
    ap.add_argument("--drop-first", type=int, default=60, help="video RTP packets the ingest drops first")
    ap.add_argument("--logs", default="/tmp/tc-reliability-logs")
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    env = e2e.Env(960, 540, args.logs, ingest_args=["--drop-first", str(args.drop_first)])
    try:
        time.sleep(1.0)
        rc, _, st = e2e.publish_once(env, args.cli, ["--quality", "p540", "--duration", str(args.duration)],
                                     os.path.join(args.logs, "late-receiver-publisher.log"), args.duration + 30)
    finally:
        env.close()
    sess = st["sessions"][-1] if st["sessions"] else {}
    frames, keyframes = sess.get("video_frames_decoded", 0), sess.get("keyframes", 0)
    first = sess.get("first_frame_time")
    delay = first - sess["created"] if first else None
    print("late-receiver: first %d video packets dropped: decoded %d frames, %d keyframes, PLIs %d, first picture "
          "%s after the offer, publisher exit %d" % (
              args.drop_first, frames, keyframes, sess.get("plis_sent", 0),
              "%.1f s" % delay if delay is not None else "never", rc))
    # At least a second's worth of pictures out of the run.
    ok = rc == 0 and keyframes >= 1 and frames >= 60 and sess.get("plis_sent", 0) == 0 and sess.get("firs_sent", 0) == 0
    print("late-receiver: %s (goal: a picture without the receiver asking)" % ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
