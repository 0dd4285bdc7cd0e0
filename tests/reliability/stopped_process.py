#!/usr/bin/python3
"""Stopped process: the publisher is stopped (SIGSTOP, as a suspended laptop
is) for a while mid-stream and then continued. The receiver must decode again
within 3 s, with a keyframe among the first pictures, and no burst of stale
media: not much more than a second's worth of frames or audio packets in the
first second after continuing. The run ends with exit 0, or with exactly one
stream error when the peer dropped the session meanwhile."""

import argparse
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import e2e  # noqa: E402

RESUME_LIMIT_S = 3.0
MAX_FRAMES_FIRST_SECOND = 70  # 60 fps and a few
MAX_AUDIO_FIRST_SECOND = 60  # 50 packets a second (20 ms Opus) and a few


def poll(env, until, out):
    """[Unix time, session stats] every 50 ms until `until` (Unix time)."""
    while time.time() < until:
        try:
            st = env.stats()
            if st["sessions"]:
                out.append((time.time(), st["sessions"][-1]))
        except OSError:
            pass
        time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build/src/cli/trellicast-cli"))
    ap.add_argument("--stop", type=float, default=10.0, help="seconds the publisher stays stopped")
    ap.add_argument("--before", type=float, default=4.0, help="seconds streamed before the stop")
    ap.add_argument("--after", type=float, default=6.0, help="seconds streamed after continuing")
    ap.add_argument("--logs", default="/tmp/tc-reliability-logs")
    ap.add_argument("--ingest-arg", action="append", default=[], help="more arguments for the ingest")
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    env = e2e.Env(960, 540, args.logs, ingest_args=["--timestamps"] + args.ingest_arg)
    samples = []
    try:
        time.sleep(1.0)
        logf = open(os.path.join(args.logs, "stopped-process-publisher.log"), "w")
        # The monotonic clock runs on while a process is stopped: the duration counts the stop.
        duration = args.before + args.stop + args.after
        p = subprocess.Popen([args.cli, "publish", "--whip-url", env.whip_url, "--quality", "p540",
                              "--duration", str(duration)], env=env.media_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        lines = e2e.Lines(p.stdout, logf)
        stopped = False
        try:
            # Stop once pictures have flowed for a while.
            deadline = time.time() + 20
            while time.time() < deadline:
                st = env.stats()
                if st["sessions"] and st["sessions"][-1].get("video_frames_decoded", 0) >= 60:
                    break
                time.sleep(0.1)
            time.sleep(args.before)
            p.send_signal(signal.SIGSTOP)
            stopped = True
            t_stop = time.time()
            time.sleep(args.stop)
            before = env.stats()["sessions"][-1]
            t_cont = time.time()
            watcher = threading.Thread(target=poll, args=(env, t_cont + RESUME_LIMIT_S + 1.5, samples))
            watcher.start()
            p.send_signal(signal.SIGCONT)
            stopped = False
            watcher.join()
            rc = p.wait(timeout=args.after + 30)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            rc = p.wait()
        finally:
            if stopped:
                p.send_signal(signal.SIGCONT)
        time.sleep(0.5)
        st = env.stats()
    finally:
        env.close()
    sess = st["sessions"][-1] if st["sessions"] else {}
    arrivals = [a for _, a in sess.get("frame_arrivals", [])]
    during = sum(1 for a in arrivals if t_stop + 0.5 < a < t_cont)
    after = [a for a in arrivals if a >= t_cont]
    resumed = after[0] - t_cont if after else None
    first_second = sum(1 for a in after if a < after[0] + 1.0) if after else 0
    kf_before = before.get("keyframes", 0)
    kf_at = None
    for when, s in samples:
        if s.get("keyframes", 0) > kf_before:
            kf_at = when - t_cont
            break
    a0 = before.get("audio_rtp_packets", 0)
    audio_first_second = next((x.get("audio_rtp_packets", 0) for when, x in reversed(samples) if when <= t_cont + 1.0),
                              a0) - a0
    with lines.cond:
        text = [line for _, line in lines.lines if line]
    errors = [line for line in text if "stream error" in line]
    warnings = [line for line in text if "warn" in line.lower()]
    print("stopped-process: stopped %.0f s; frames while stopped %d; first frame %s after continuing; keyframe %s; "
          "frames in the first second %d; audio packets in the first second %d; session %s; publisher exit %d, "
          "%d stream error(s), %d warning line(s)" % (
              args.stop, during, "%.2f s" % resumed if resumed is not None else "never",
              "%.2f s" % kf_at if kf_at is not None else "none", first_second, audio_first_second,
              sess.get("state"), rc, len(errors), len(warnings)))
    print("stopped-process: receiver: %d frames decoded (%d before continuing), last %.2f s after continuing, "
          "PLIs %d, decode errors %d, video RTP packets %d (%d before continuing)" % (
              sess.get("video_frames_decoded", 0), before.get("video_frames_decoded", 0),
              (sess.get("last_frame_time") or 0) - t_cont, sess.get("plis_sent", 0), sess.get("decode_errors", 0),
              sess.get("video_rtp_packets", 0), before.get("video_rtp_packets", 0)))
    print("stopped-process: receiver: NACKs %d, RTX %d, originals resent %d, dropped %d, audio decoded %d" % (
        sess.get("nacks_sent", 0), sess.get("rtx_received", 0), sess.get("originals_resent", 0),
        sess.get("rtp_dropped", 0), sess.get("audio_frames_decoded", 0)))
    for line in warnings + errors:
        print("  " + line)
    if rc == 2 and len(errors) == 1:
        # The peer dropped the session: one clear error is the right end.
        ok = True
    else:
        ok = (rc == 0 and resumed is not None and resumed <= RESUME_LIMIT_S and kf_at is not None and
              kf_at <= RESUME_LIMIT_S and first_second <= MAX_FRAMES_FIRST_SECOND and
              audio_first_second <= MAX_AUDIO_FIRST_SECOND)
    print("stopped-process: %s (goal: running again within %.0f s, no stale burst)" % (
        "PASS" if ok else "FAIL", RESUME_LIMIT_S))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
