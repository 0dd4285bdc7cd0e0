#!/usr/bin/python3
"""Set-up under loss: trellicast-cli starts a session with the local ingest
again and again while 5 % of every UDP packet on the path (both directions:
ICE checks, DTLS flights, media, RTCP) is dropped at random. Each start must
reach Connected within the limit; the session is then stopped. Passes when
every start does.

The path is the loopback of a private network namespace this process moves
into (bench/congestion.py's Link), so the drop rule goes with it.
Needs root and nftables. Exit 77 when it cannot run. On a failure, the
publisher's log of that start (with GStreamer's ICE/DTLS debug lines) is kept
in --logs.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import congestion  # noqa: E402  (the namespace and its loss rule)
import e2e  # noqa: E402  (Xvfb, PulseAudio, sources, ingest)

SKIP = 77
# What the stack says about the steps of a set-up, for the failure report.
GST_DEBUG = "webrtcbin:4,webrtcice:4,webrtcnice:4,dtlsconnection:5,dtlssrtpenc:4,dtlsdec:4,nice:4"
STEPS = (
    ("WHIP answer applied", r"WHIP resource URL"),
    ("ICE checking", r"ice[- ]connection[- ]state.*CHECKING|ICE connection state: checking"),
    ("ICE connected", r"ice[- ]connection[- ]state.*CONNECTED|ICE connection state: connected"),
    ("DTLS connected", r"DTLS.*(handshake complete|connection established)|dtls.*state.*CONNECTED"),
    ("Connected", r"peer connection state -> Connected"),
)


def steps_reached(lines):
    reached = []
    for name, pattern in STEPS:
        rx = re.compile(pattern, re.I)
        if any(line and rx.search(line) for _, line in lines):
            reached.append(name)
    return reached


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build-bench/src/cli/trellicast-cli"))
    ap.add_argument("--starts", type=int, default=20)
    ap.add_argument("--loss", type=float, default=5.0, help="percent of every UDP packet, both ways")
    ap.add_argument("--within", type=float, default=5.0, help="seconds from the applied answer to Connected")
    ap.add_argument("--quality", default="p540")
    ap.add_argument("--logs", default="/tmp/tc-reliability-logs/setup-loss")
    args = ap.parse_args()
    if os.geteuid() != 0 or not shutil.which("nft"):
        print("setup-loss: SKIP (needs root and nftables for a private network namespace)")
        return SKIP
    try:
        congestion.Link.enter_namespace()
    except OSError as exc:
        print("setup-loss: SKIP (%s)" % exc)
        return SKIP
    shutil.rmtree(args.logs, ignore_errors=True)
    os.makedirs(args.logs)
    link = congestion.Link()
    env = e2e.Env(960, 540, args.logs)
    failures, times = [], []
    try:
        link.loss(args.loss)
        for n in range(1, args.starts + 1):
            log_path = os.path.join(args.logs, "start-%02d.log" % n)
            p = subprocess.Popen([args.cli, "publish", "--whip-url", env.whip_url, "--quality", args.quality],
                                 env=dict(env.media_env(), GST_DEBUG=GST_DEBUG, GST_DEBUG_NO_COLOR="1",
                                          G_MESSAGES_DEBUG="libnice", NICE_DEBUG="libnice"),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            with open(log_path, "w") as logf:
                lines = e2e.Lines(p.stdout, logf)
                # The path shows from the applied answer on; what comes before
                # is start-up on this machine.
                t_answer, _ = lines.wait_for(r"WHIP resource URL", 30)
                t_conn = late = None
                if t_answer is not None:
                    t_conn, _ = lines.wait_for(r"peer connection state -> Connected", args.within + 1.0 - (time.monotonic() - t_answer))
                    if t_conn is not None and t_conn - t_answer > args.within:
                        late, t_conn = t_conn, None
                    elif t_conn is None:
                        late, _ = lines.wait_for(r"peer connection state -> Connected", 10)
                p.send_signal(signal.SIGTERM)
                try:
                    rc = p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    rc = p.wait()
                lines.wait_for(r"^\0$", 0.5)  # let the reader take the last lines
            if t_conn is None:
                reached = steps_reached(lines.lines)
                failures.append(n)
                print("setup-loss: start %d: no Connected within %g s of the answer%s; reached: %s; log %s" % (
                    n, args.within, " (at +%.1f s)" % (late - t_answer) if late else "",
                    ", ".join(reached) or "nothing", log_path))
            else:
                times.append(t_conn - t_answer)
                os.unlink(log_path)
                if rc != 0:
                    failures.append(n)
                    print("setup-loss: start %d: connected but exit %d" % (n, rc))
    finally:
        link.clear()
        env.close()
    times.sort()
    print("setup-loss: %d starts with %g%% loss on every UDP packet both ways: %d failed; to Connected "
          "median %s s, max %s s after the answer" % (args.starts, args.loss, len(failures),
                                     "%.2f" % times[len(times) // 2] if times else "-",
                                     "%.2f" % times[-1] if times else "-"))
    print("setup-loss: %s (goal: every start Connected within %g s of the answer)" % ("PASS" if not failures else "FAIL",
                                                                        args.within))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
