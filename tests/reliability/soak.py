#!/usr/bin/python3
"""Soak: trellicast-cli publishes p1080 to the local ingest for 10 minutes.
Passes when resident memory grows less than 5 % from the end of the first
minute to the end, no stream error is reported and the publisher stops
cleanly. Reports the RSS curve, warnings and the decoded frame rate."""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import e2e  # noqa: E402


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build-bench/src/cli/trellicast-cli"))
    ap.add_argument("--duration", type=float, default=600.0)
    ap.add_argument("--quality", default="p1080")
    ap.add_argument("--logs", default="/tmp/tc-reliability-logs")
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    env = e2e.Env(1920, 1080, args.logs)
    samples = []
    try:
        time.sleep(1.0)
        logf = open(os.path.join(args.logs, "soak-publisher.log"), "w")
        p = subprocess.Popen([args.cli, "publish", "--whip-url", env.whip_url, "--quality", args.quality],
                             env=env.media_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = e2e.Lines(p.stdout, logf)
        t0 = time.monotonic()
        while time.monotonic() - t0 < args.duration and p.poll() is None:
            time.sleep(10)
            samples.append((time.monotonic() - t0, rss_kb(p.pid)))
        p.send_signal(signal.SIGTERM)
        rc = p.wait(timeout=30)
        time.sleep(0.5)
        st = env.stats()
    finally:
        env.close()
    sess = st["sessions"][-1] if st["sessions"] else {}
    frames = sess.get("video_frames_decoded", 0)
    span = max((sess.get("last_frame_time") or 0) - (sess.get("first_frame_time") or 0), 1e-9)
    errors = sum(1 for _, l in lines.lines if l and "stream error:" in l)
    warnings = sum(1 for _, l in lines.lines if l and "stream warning [" in l)
    base = next((kb for t, kb in samples if t >= 60 and kb), None)
    last = samples[-1][1] if samples else None
    growth = (last - base) / base if base and last else None
    print("soak: %s, %.0f s: RSS %s" % (args.quality, args.duration,
                                        " ".join("%.0fs=%.1fMB" % (t, kb / 1024) for t, kb in samples[5::6] if kb)))
    print("soak: RSS after 1 min %.1f MB, at the end %.1f MB (%+.1f%%); decoded %d frames (%.1f fps), "
          "keyframes %d; %d warnings, %d errors; exit %d" % (
              (base or 0) / 1024, (last or 0) / 1024, 100 * (growth or 0), frames, frames / span,
              sess.get("keyframes", 0), warnings, errors, rc))
    ok = growth is not None and growth < 0.05 and errors == 0 and rc == 0
    print("soak: %s (goal: RSS growth < 5%%, no error)" % ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
