#!/usr/bin/python3
"""Memory over a long share: trellicast-cli publishes a moving p1080 screen
and a tone to the local ingest for --duration seconds (default 60) while the
publisher's resident set size is read once a second. Prints the RSS at the
start of the measured span and at the end, and its slope (least squares,
kB/s, and per packet sent) after the first --settle seconds, when the
encoder and the allocators' pools have settled. A stack that keeps a record
of every packet sent grows the line for the whole session (rtpsession's
40-byte record of each packet with a transport-wide number: about 60 kB/s at
p1080); the goal is a line flat but for the allocators' creep: under 4 bytes
per packet sent.

The ingest answers without transport-wide sequence numbers; GStreamer's
rtpsession keeps a record of each packet sent with one until feedback about
it arrives, which this receiver never sends.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import e2e  # noqa: E402

GOAL_BYTES_PER_PACKET = 4.0


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def slope(points):
    n = len(points)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    return sum((t - mt) * (v - mv) for t, v in points) / den if den else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build-bench/src/cli/trellicast-cli"))
    ap.add_argument("--duration", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=15.0, help="seconds left out at the start (default 15)")
    ap.add_argument("--quality", default="p1080")
    ap.add_argument("--fixed-bitrate", action="store_true")
    ap.add_argument("--ingest-args", default="", help="extra options of the ingest, e.g. '--loss 2'")
    ap.add_argument("--logs", help="keep the children's logs and rss.tsv (seconds, kB) here (default: a temp dir)")
    args = ap.parse_args()
    logs = args.logs or tempfile.mkdtemp(prefix="tc-memory-")
    os.makedirs(logs, exist_ok=True)
    env = e2e.Env(1920, 1080, logs, ingest_args=args.ingest_args.split())
    samples = []
    try:
        time.sleep(1.0)
        argv = [args.cli, "publish", "--whip-url", env.whip_url, "--quality", args.quality,
                "--duration", str(args.duration)] + (["--fixed-bitrate"] if args.fixed_bitrate else [])
        with open(os.path.join(logs, "publisher.log"), "w") as log:
            p = subprocess.Popen(argv, env=env.media_env(), stdout=log, stderr=subprocess.STDOUT)
            start = time.monotonic()
            while p.poll() is None:
                v = rss_kb(p.pid)
                if v is not None:
                    samples.append((time.monotonic() - start, v))
                time.sleep(1.0)
            rc = p.wait()
        st = env.stats()
    finally:
        env.close()
    with open(os.path.join(logs, "rss.tsv"), "w") as f:
        f.write("".join("%.1f\t%d\n" % (t, v) for t, v in samples))
    sess = st["sessions"][-1] if st["sessions"] else {}
    span = [(t, v) for t, v in samples if args.settle <= t <= args.duration]
    s = slope(span)
    print("memory: %s %s, %.0f s to the local ingest, publisher exit %d, %d frames decoded" % (
        args.quality, "fixed" if args.fixed_bitrate else "adaptive", args.duration, rc,
        sess.get("video_frames_decoded", 0)))
    if len(span) < 2:
        print("memory: too few samples")
        return 1
    packets = sess.get("video_rtp_packets", 0) + sess.get("audio_rtp_packets", 0)
    per_packet = s * 1024 / (packets / args.duration) if packets else float("inf")
    print("memory: RSS %.1f MB at %.0f s, %.1f MB at %.0f s, peak %.1f MB; slope %.2f kB/s from %.0f s on, "
          "%.1f bytes per packet sent (%d packets/s)" % (
              span[0][1] / 1024, span[0][0], span[-1][1] / 1024, span[-1][0], max(v for _, v in samples) / 1024, s,
              args.settle, per_packet, packets / args.duration))
    print("memory: %s (goal: under %g bytes per packet sent)" % (
        "PASS" if per_packet < GOAL_BYTES_PER_PACKET else "FAIL", GOAL_BYTES_PER_PACKET))
    return 0


if __name__ == "__main__":
    sys.exit(main())
