#!/usr/bin/python3
"""Keyframe storm: an ingest sending a PLI every 5 ms (far more often than
frames are sent) must get no more keyframes than one per coalescing window,
and the stream must keep flowing at close to its frame rate. Reports keyframes per second and the decoded frame rate."""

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
    ap.add_argument("--duration", type=float, default=10.0)
    ap.add_argument("--quality", default="p540")
    ap.add_argument("--min-fps", type=float, default=50.0, help="decoded frame rate that counts as flowing")
    ap.add_argument("--logs", default="/tmp/tc-reliability-logs")
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    env = e2e.Env(1920, 1080, args.logs, ingest_args=["--pli-every", "0.005"])
    try:
        time.sleep(1.0)
        rc, lines, st = e2e.publish_once(env, args.cli, ["--quality", args.quality, "--duration", str(args.duration)],
                                         os.path.join(args.logs, "storm-publisher.log"), args.duration + 30)
    finally:
        env.close()
    sess = st["sessions"][-1] if st["sessions"] else {}
    frames, keyframes, plis = sess.get("video_frames_decoded", 0), sess.get("keyframes", 0), sess.get("plis_sent", 0)
    first, last = sess.get("first_frame_time") or 0, sess.get("last_frame_time") or 0
    span = max(last - first, 1e-9)
    sent = sum(1 for _, line in lines.lines if line and "stats: video" in line)
    fps = (frames - 1) / span if frames > 1 else 0.0
    print("pli-storm: %s, %.0f s: PLIs %d (%.0f/s), keyframes %d (%.1f/s), decoded %d frames (%.1f fps), "
          "publisher exit %d" % (args.quality, args.duration, plis, plis / span, keyframes, keyframes / span,
                                 frames, fps, rc))
    # A keyframe answers every request until it could have reached the
    # receiver (its last packet, the round trip, 150 ms): on loopback at most
    # one keyframe per 150 ms, however many PLIs come.
    max_keyframes = 1 + span / 0.150
    ok = rc == 0 and fps >= args.min_fps and keyframes <= max_keyframes and sent > 0
    print("pli-storm: %s (goal: at most %.0f keyframes, one per 150 ms; stream keeps flowing at >= %.0f fps)"
          % ("PASS" if ok else "FAIL", max_keyframes, args.min_fps))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
