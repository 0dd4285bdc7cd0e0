#!/usr/bin/python3
"""Scenario: 20 s of the engine at p1080 behind a 3 Mbit/s token bucket
toward the local ingest (bench/congestion.py's "cap3", shortened), then 30 s
with the cap lifted. Passes when the sender's target comes under the cap
within 10 s and stays there, does not collapse (half the cap or more over the
last 10 s of the cap), the ingest sees no freeze (a gap of 150 ms or more
between decoded frames) after the first 5 s, and the upload warning is raised
once under the cap and cleared once after it is lifted (the ingest's REMB climbs
back slowly: the target passes 40 % of the preset about 17 s after the lift).

Needs root (a private network namespace) and tc/nft: exit 77 otherwise. It
also exits 77 with TC_CONGESTION_SCENARIO=0.
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import congestion  # noqa: E402

SKIP = 77
CAP_KBPS = 3000
UNDER_BY_S = 10.0
LIFTED_S = 30.0
WARNING = "stream warning [upload] upload-backpressure: Your network upload can't keep up with the stream."
CLEARED = "stream warning cleared: upload-backpressure"


def warning_times(log_path):
    """Seconds from Connected of each raise and clear of the upload warning
    (from the log's own time stamps)."""
    def stamp(line):
        return datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
    t0, raised, cleared = None, [], []
    for line in open(log_path, errors="replace"):
        if t0 is None and "peer connection state -> Connected" in line:
            t0 = stamp(line)
        elif t0 is not None and WARNING in line:
            raised.append(stamp(line) - t0)
        elif t0 is not None and CLEARED in line:
            cleared.append(stamp(line) - t0)
    return raised, cleared


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--logs", default="/tmp/tc-congestion-scenario")
    args = ap.parse_args()
    if os.geteuid() != 0 or not shutil.which("tc") or not shutil.which("nft"):
        print("scenario: SKIP (needs root, tc and nft for a private network namespace)")
        return SKIP
    fixed_flag = congestion.cli_has_fixed_bitrate(args.cli)
    if os.environ.get("TC_CONGESTION_SCENARIO") == "0":
        print("scenario: SKIP (TC_CONGESTION_SCENARIO=0)")
        return SKIP
    try:
        congestion.Link.enter_namespace()
    except (OSError, RuntimeError) as exc:
        print("scenario: SKIP (%s)" % exc)
        return SKIP
    shutil.rmtree(args.logs, ignore_errors=True)
    os.makedirs(args.logs)
    opts = types.SimpleNamespace(cli=args.cli, stamp_source=None, receiver="aiortc",
                                 seconds=args.seconds + LIFTED_S, preset="p1080")
    congestion.SCENARIOS["cap3lift"] = ("3 Mbit/s cap, lifted after %.0f s" % args.seconds, CAP_KBPS,
                                        [(args.seconds, None)], 0)
    r = congestion.run_one("ours", "cap3lift", opts, congestion.Link(), args.logs, fixed_flag)
    if r.get("error"):
        print("scenario: FAIL (%s; logs in %s)" % (r["error"], args.logs))
        return 1
    log_path = os.path.join(args.logs, "cap3lift-ours.log")
    series = [(t, v, sent) for t, v, sent in r.get("series") or [] if t <= args.seconds]
    logged_target = any("| target " in line for line in open(log_path))
    raised, cleared = warning_times(log_path)
    late = [v for t, v, _ in series if t > UNDER_BY_S]
    last = [v for t, v, _ in series if t > args.seconds - 10]
    problems = []
    if not logged_target:
        problems.append("the stats lines carry no target (fixed at the preset)")
    if not late or max(late) > CAP_KBPS:
        problems.append("target above the %d kbit/s cap after %.0f s (max %s)" % (
            CAP_KBPS, UNDER_BY_S, max(late) if late else "-"))
    if last and sum(last) / len(last) < CAP_KBPS / 2:
        problems.append("target collapsed: %.0f kbit/s over the last 10 s" % (sum(last) / len(last)))
    if len(raised) != 1 or not 0 < raised[0] <= args.seconds:
        problems.append("upload warning raised at %s s (want once, under the cap)" % raised)
    if len(cleared) != 1 or not (raised and cleared[0] > max(raised[0], args.seconds)):
        problems.append("upload warning cleared at %s s (want once, after the cap is lifted at %.0f s)" % (
            cleared, args.seconds))
    if r.get("freezes") is None or r["freezes"] > 0:
        problems.append("%s freeze(s) after 5 s (longest gap %s ms)" % (
            r.get("freezes"), "%.0f" % r["max_gap_ms"] if r.get("max_gap_ms") is not None else "-"))
    print("scenario: cap 3 Mbit/s, %.0f s: target per second %s; decoded %s fps after 5 s, %s freeze(s), "
          "%s keyframes, %s PLIs" % (args.seconds, congestion.compact(series), congestion.fmt(r.get("fps"), ".1f"),
                                     r.get("freezes"), r.get("keyframes"), r.get("plis")))
    print("scenario: then %.0f s lifted: target per second %s; upload warning raised at %s s, cleared at %s s" % (
        LIFTED_S, congestion.compact([x for x in r.get("series") or [] if x[0] > args.seconds]),
        " ".join("%.1f" % t for t in raised) or "-", " ".join("%.1f" % t for t in cleared) or "-"))
    for p in problems:
        print("scenario: %s" % p)
    print("scenario: %s%s" % ("PASS" if not problems else "FAIL", "" if not problems else " (logs in %s)" % args.logs))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
