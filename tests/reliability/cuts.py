#!/usr/bin/python3
"""Cuts: the link to the ingest (in its own network namespace) goes down for
3 s and comes back: the engine must warn "network-disconnected" and clear the
warning. Then it goes down for good: exactly one "Network connection failed
and could not recover. Check your internet connection." and the publisher
ends with a stream error (exit 2). Needs root and `ip netns`; exit 77 without."""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import loss  # noqa: E402
from loss import e2e  # noqa: E402

FAILED = "Network connection failed and could not recover. Check your internet connection."


def count(lines, text):
    return sum(1 for _, line in lines.lines if line and "[Trellicast] stream error: " + text in line)


def wait_after(lines, pattern, since, timeout):
    """The first line matching `pattern` that arrived after `since`."""
    import re
    rx = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while True:
        with lines.cond:
            for t, line in lines.lines:
                if line is not None and t >= since and rx.search(line):
                    return t
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            lines.cond.wait(left)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(loss.ROOT, "build-bench/src/cli/trellicast-cli"))
    ap.add_argument("--cut", type=float, default=3.0, help="seconds of the short cut (default 3)")
    ap.add_argument("--give-up-within", type=float, default=90.0, help="seconds allowed to report the failure")
    ap.add_argument("--logs", default="/tmp/tc-reliability-logs")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("cuts: SKIP (needs root)")
        return loss.SKIP
    os.makedirs(args.logs, exist_ok=True)
    link = env = p = None
    try:
        link = loss.LossyLink(0, 0)
        env = loss.NetnsEnv(link, args.logs)
        time.sleep(1.0)
        logf = open(os.path.join(args.logs, "cuts-publisher.log"), "w")
        p = subprocess.Popen([args.cli, "publish", "--whip-url", env.whip_url, "--quality", "p540"],
                             env=env.media_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = e2e.Lines(p.stdout, logf)
        t, _ = lines.wait_for(r"peer connection state -> Connected", 30)
        if t is None:
            print("cuts: FAIL (never connected)")
            return 1
        time.sleep(3)
        link.set_up(False)
        t_down = time.monotonic()
        time.sleep(args.cut)
        link.set_up(True)
        t_warn = wait_after(lines, r"stream warning \[network\] network-disconnected", t_down, 10)
        t_clear = wait_after(lines, r"stream warning cleared: network-disconnected", t_warn or t_down, 20)
        print("cuts: %g s cut: warning %s, cleared %s" % (args.cut,
            "+%.1f s after the cut" % (t_warn - t_down) if t_warn else "MISSING",
            "+%.1f s after the cut" % (t_clear - t_down) if t_clear else "MISSING"))
        time.sleep(3)
        link.set_up(False)
        t_down = time.monotonic()
        try:
            rc = p.wait(timeout=args.give_up_within)
        except subprocess.TimeoutExpired:
            rc = None
        time.sleep(0.2)
        errors = count(lines, FAILED)
        t_err = wait_after(lines, r"stream error: Network connection failed", t_down, 0.1)
        print("cuts: down for good: failure reported %d time(s)%s, publisher exit %s" % (
            errors, " +%.1f s after the cut" % (t_err - t_down) if t_err else "", rc))
        ok = bool(t_warn and t_clear) and errors == 1 and rc == 2
        print("cuts: %s" % ("PASS" if ok else "FAIL"))
        return 0 if ok else 1
    finally:
        if p and p.poll() is None:
            p.terminate()
            p.wait()
        if env:
            env.close()
        if link:
            link.close()


if __name__ == "__main__":
    sys.exit(main())
