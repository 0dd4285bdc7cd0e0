#!/usr/bin/python3
"""Congestion benchmark: the engine (adaptive, and with --fixed-bitrate) and
the reference publisher (bench/ref_publisher.py) behind a real bottleneck,
run after run, with what the receiver saw and what the sender aimed at.

The path: this process moves into a network namespace of its own (so every
shaper and filter goes when it ends, even on a crash); publisher and ingest
both run in it and meet on its `lo` (MTU 1500, so a token bucket passes every
packet), where the engine's loopback ICE mode and the ingest already meet and
the WHIP exchange stays plain http to 127.0.0.1. A token bucket on `lo`
(`tbf burst 32kbit latency 300ms`) is the bottleneck; it shapes both
directions, but the way back carries only RTCP. Random loss drops that share
of every UDP packet on the path, both ways (nftables' numgen).

Scenarios (--scenarios, default all):
  cap3       a constant 3 Mbit/s cap
  step       10 Mbit/s, 2 Mbit/s from 10 s, 10 Mbit/s again from 30 s
  cap3loss2  the 3 Mbit/s cap and 2 % loss
  loss2      2 % loss, no cap

Per run: decoded fps after the first 5 s, freezes (gaps of 150 ms or more
between decoded frames, after 5 s), capture-to-decode latency median/p95
after 5 s (stamps of bench/stamp_source), keyframes, NACKs and PLIs; the
sender's target per second (the engine's stats line "... | target N kbps";
a build without it is fixed at the preset), the time for the target to
settle within 70-95 % of the cap and the time to climb back to 90 % of the
preset once the cap is lifted. Times count from the publisher's Connected.

Needs root (a network namespace), iproute2 with tbf, nftables, and what
bench/e2e.py needs. --receiver chromium puts bench/browser_receiver.mjs in
the ingest's place (figures it does not report show as "-").
"""

import argparse
import re
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import e2e

CLONE_NEWNET = 0x40000000
RECEIVERS = {
    "aiortc": None,  # the local ingest (tools/whip-ingest), from tools/local-servers.json
    "chromium": ["node", os.path.join(e2e.ROOT, "bench/browser_receiver.mjs")],
}
PRESET_KBPS = {"p540": 2500, "p1080": 8000, "p1296": 12000, "p2160": 20000}
# name: (what, initial cap in kbit/s or None, [(second, new cap or None)], loss %)
SCENARIOS = {
    "cap3": ("constant 3 Mbit/s cap", 3000, [], 0),
    "step": ("10 -> 2 -> 10 Mbit/s at 10 s and 30 s", 10000, [(10, 2000), (30, 10000)], 0),
    "cap3loss2": ("3 Mbit/s cap and 2 % loss", 3000, [], 2),
    "loss2": ("2 % loss, no cap", None, [], 2),
}
SETTLE_S = 5.0  # receiver figures count from here
FREEZE_MS = 150.0
BAND = (0.70, 0.95)  # of the cap: the target has settled
SETTLED_FOR = 3  # seconds in the band in a row
GOAL_FPS = 55.0
GOAL_FREEZES = 1
GOAL_LAT_P95_MS = 150.0
GOAL_CONVERGE_S = 5.0
GOAL_RECOVER_S = 15.0
GOAL_LOSS_KEEP = 0.80
RECOVER_SHARE = 0.90


def sh(*argv, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stdout.strip()))
    return r.returncode == 0


class Link:
    """The namespace's lo as the path: a token bucket and random loss on it."""

    TABLE = "tccongestion"

    @staticmethod
    def enter_namespace():
        """Moves this process (and every child started later) into a new
        network namespace; call before any thread starts."""
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET): %s" % os.strerror(ctypes.get_errno()))
        sh("ip", "link", "set", "lo", "mtu", "1500")
        sh("ip", "link", "set", "lo", "up")

    def __init__(self):
        self.capped = False

    def cap(self, kbit):
        """kbit None lifts the cap."""
        if kbit is None:
            if self.capped:
                sh("tc", "qdisc", "del", "dev", "lo", "root", check=False)
            self.capped = False
            return
        sh("tc", "qdisc", "change" if self.capped else "add", "dev", "lo", "root", "tbf", "rate", "%dkbit" % kbit,
           "burst", "32kbit", "latency", "300ms")
        self.capped = True

    def loss(self, pct):
        sh("nft", "delete", "table", "inet", self.TABLE, check=False)
        if pct:
            sh("nft", "add", "table", "inet", self.TABLE)
            # On the way in: a drop on the way out fails the sender's send
            # (EPERM), which a lost packet never does (libnice gives up on a
            # candidate pair at once then).
            sh("nft", "add", "chain", "inet", self.TABLE, "in", "{ type filter hook input priority 0; }")
            sh("nft", "add", "rule", "inet", self.TABLE, "in", "meta", "l4proto", "udp", "numgen", "random",
               "mod", "100", "<", str(int(pct)), "drop")

    def clear(self):
        self.cap(None)
        self.loss(0)


def cli_has_fixed_bitrate(cli):
    r = subprocess.run([cli, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return "--fixed-bitrate" in r.stdout


def parse_sender(lines, t0, preset_kbps):
    """Per stats line of ours: (second since Connected, target kbps, sent kbps).
    No target on the line: fixed at the preset."""
    out = []
    for t, line in lines:
        if not line or "stats: video" not in line:
            continue
        m = re.search(r"\| target (\d+) kbps", line)
        sent = re.search(r"key, (\d+) kB/s", line)
        out.append((t - t0, int(m.group(1)) if m else preset_kbps,
                    int(sent.group(1)) * 8.192 if sent else None))
    return out


def converge_time(series, onset, end, cap):
    """Seconds from onset until the target sits in the band of the cap for
    SETTLED_FOR samples in a row (or until the cap ends); None if never."""
    lo, hi = BAND[0] * cap, BAND[1] * cap
    window = [(t, v) for t, v, _ in series if onset < t <= end + 0.5]
    for i, (t, _) in enumerate(window):
        run = window[i:i + SETTLED_FOR]
        if all(lo <= v <= hi for _, v in run) and (len(run) == SETTLED_FOR or run[-1][0] >= end - 0.5):
            return max(0.0, t - 1.0 - onset)  # the sample covers the second before it
    return None


def recover_time(series, onset, lift, preset_kbps):
    """Seconds from lifting the cap until the target is back at RECOVER_SHARE
    of the preset; None if never, "kept" if it never went below it."""
    floor = RECOVER_SHARE * preset_kbps
    if all(v >= floor for t, v, _ in series if onset < t <= lift + 0.5):
        return "kept"
    for t, v, _ in series:
        if t > lift and v >= floor:
            return max(0.0, t - 1.0 - lift)
    return None


def receiver_figures(sess, w0, seconds):
    """Decoded fps, freezes, longest gap and latency from the receiver's
    per-frame times, counting from SETTLE_S to the end of the run (w0: wall
    clock of Connected)."""
    out = {}
    arrivals = sess.get("frame_arrivals")
    start, end = w0 + SETTLE_S, w0 + seconds
    if arrivals is not None:
        times = sorted(a for _, a in arrivals if start <= a <= end)
        out["fps"] = len(times) / (end - start) if end > start else None
        edges = [start] + times + [end]
        gaps = [(b - a) * 1000.0 for a, b in zip(edges, edges[1:])]
        out["freezes"] = sum(1 for g in gaps if g >= FREEZE_MS)
        out["freeze_at"] = [(a - w0, (b - a) * 1000.0) for a, b in zip(edges, edges[1:])
                            if (b - a) * 1000.0 >= FREEZE_MS]
        out["max_gap_ms"] = max(gaps) if gaps else None
    stamps = sess.get("stamp_times")
    if stamps:
        lat = sorted(v for t, v in stamps if start <= t <= end)
        if lat:
            out["lat_median"] = statistics.median(lat)
            out["lat_p95"] = lat[min(len(lat) - 1, int(round(0.95 * (len(lat) - 1))))]
    return out


def run_one(kind, scenario, args, link, logdir, fixed_flag):
    what, cap, events, loss = SCENARIOS[scenario]
    receiver = RECEIVERS[args.receiver]
    ingest_args = ["--timestamps"] + (["--read-stamps"] if args.stamp_source else []) if receiver is None else []
    env = e2e.Env(1920, 1080, logdir, ingest_args, args.stamp_source or None, receiver=receiver)
    p = None
    result = {"kind": kind, "scenario": scenario, "load0": os.getloadavg()[0]}
    try:
        time.sleep(1.0)  # let the picture and tone settle
        link.cap(cap)
        link.loss(loss)
        argv = e2e.publisher_argv("ours" if kind != "ref" else "ref", args.cli, env.whip_url, args.preset)
        if kind == "fixed" and fixed_flag:
            argv.append("--fixed-bitrate")
        logf = open(os.path.join(logdir, "%s-%s.log" % (scenario, kind)), "w")
        p = subprocess.Popen(argv, env=env.media_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = e2e.Lines(p.stdout, logf)
        t0, _ = lines.wait_for(r"Connected", 30)
        if t0 is None:
            result["error"] = "never connected"
            return result
        w0 = time.time() - (time.monotonic() - t0)
        for at, kbit in events:
            delay = t0 + at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            link.cap(kbit)
        delay = t0 + args.seconds - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        link.clear()
        time.sleep(0.5)
        sessions = env.stats().get("sessions") or [{}]
        sess = sessions[-1]
        result.update(receiver_figures(sess, w0, args.seconds))
        result.update(keyframes=sess.get("keyframes"), nacks=sess.get("nacks_sent"),
                      nacked=sess.get("nacked_packets"), plis=sess.get("plis_sent"),
                      firs=sess.get("firs_sent"), exit=p.returncode)
        preset = PRESET_KBPS[args.preset]
        series = parse_sender(lines.lines, t0, preset) if kind != "ref" else []
        result["series"] = series
        later = [v for t, v, _ in series if t > SETTLE_S]
        result["target_mean"] = sum(later) / len(later) if later else (preset if kind == "ref" else None)
        sent = [s for t, _, s in series if t > SETTLE_S and s is not None]
        result["sent_mean"] = sum(sent) / len(sent) if sent else None
        caps = [(0.0, cap)] + [(float(at), kbit) for at, kbit in events]
        for i, (at, kbit) in enumerate(caps):
            if kbit is not None and kbit < preset and series:
                end = caps[i + 1][0] if i + 1 < len(caps) else args.seconds
                result["converge"] = converge_time(series, at, end, kbit)
                result["converge_cap"] = kbit
                if i + 1 < len(caps) and (caps[i + 1][1] is None or caps[i + 1][1] >= preset):
                    result["recover"] = recover_time(series, at, caps[i + 1][0], preset)
                break
        return result
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()
        link.clear()
        env.close()
        result["load"] = max(result["load0"], os.getloadavg()[0])


def compact(series):
    """Targets per second as 'value' or 'value*count' for runs of the same."""
    out, prev, n = [], None, 0
    for _, v, _ in series:
        if v == prev:
            n += 1
            continue
        if prev is not None:
            out.append("%d*%d" % (prev, n) if n > 1 else "%d" % prev)
        prev, n = v, 1
    if prev is not None:
        out.append("%d*%d" % (prev, n) if n > 1 else "%d" % prev)
    return " ".join(out)


def sparkline(series, top):
    bars = "▁▂▃▄▅▆▇█"
    return "".join(bars[max(0, min(len(bars) - 1, int(v / top * (len(bars) - 1) + 0.5)))] for _, v, _ in series)


def show_recover(r):
    if "recover" not in r:
        return ""
    return {None: "-", "kept": "kept"}.get(r["recover"]) or "%.0f" % r["recover"]


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def report(results, args, fixed_flag):
    preset = PRESET_KBPS[args.preset]
    hdr = ("scenario", "publisher", "fps", "freezes", "maxgap", "lat med", "lat p95", "keyfr", "NACKs", "PLIs",
           "target", "sent", "conv s", "recov s", "load")
    row = "%-10s %-9s %6s %7s %7s %7s %7s %6s %6s %5s %7s %7s %6s %7s %5s"
    print(row % hdr)
    for r in results:
        print(row % (r["scenario"], r["kind"], fmt(r.get("fps"), ".1f"), fmt(r.get("freezes"), "d"),
                     fmt(r.get("max_gap_ms"), ".0f"), fmt(r.get("lat_median"), ".1f"), fmt(r.get("lat_p95"), ".1f"),
                     fmt(r.get("keyframes"), "d"), fmt(r.get("nacks"), "d"), fmt(r.get("plis"), "d"),
                     fmt(r.get("target_mean"), ".0f"), fmt(r.get("sent_mean"), ".0f"),
                     fmt(r.get("converge"), ".0f") if "converge" in r else "",
                     show_recover(r), "%.1f" % r["load"]))
        if r.get("error"):
            print("    %s" % r["error"])
    print("fps, freezes (gaps >= %.0f ms), max gap and latency: after the first %.0f s; target and sent: "
          "mean kbit/s after %.0f s; conv: s to %d-%d %% of the cap; recov: s to %d %% of the preset "
          "after the cap is lifted ('kept': it never went below); '-' never or not reported" % (
              FREEZE_MS, SETTLE_S, SETTLE_S, BAND[0] * 100, BAND[1] * 100, RECOVER_SHARE * 100))
    print()
    print("sender target per second, kbit/s (sparkline: 0 to the preset, %d):" % preset)
    for r in results:
        if r["kind"] == "ref":
            continue
        s = r.get("series") or []
        print("  %-10s %-6s %s" % (r["scenario"], r["kind"], sparkline(s, preset)))
        print("  %-10s %-6s %s" % ("", "", compact(s)))
    if not fixed_flag and any(r["kind"] == "fixed" for r in results):
        print("  (this build has no --fixed-bitrate: 'fixed' ran the same engine as 'ours')")
    print()
    print("freezes, s after Connected / ms:")
    for r in results:
        at = r.get("freeze_at") or []
        print("  %-10s %-6s %s" % (r["scenario"], r["kind"],
                                   " ".join("%.1f/%.0f" % (t, g) for t, g in at[:12]) or "none"))
    print()
    failed = False
    for r in results:
        if r["kind"] != "ours":
            continue
        sc = r["scenario"]
        checks = []
        if sc == "cap3":
            checks += [
                ("decoded fps >= %.0f" % GOAL_FPS, r.get("fps") is not None and r["fps"] >= GOAL_FPS,
                 fmt(r.get("fps"), ".1f")),
                ("freezes <= %d" % GOAL_FREEZES, r.get("freezes") is not None and r["freezes"] <= GOAL_FREEZES,
                 fmt(r.get("freezes"), "d")),
                ("latency p95 <= %.0f ms" % GOAL_LAT_P95_MS,
                 r.get("lat_p95") is not None and r["lat_p95"] <= GOAL_LAT_P95_MS, fmt(r.get("lat_p95"), ".1f")),
            ]
        if "converge" in r:
            checks.append(("converge <= %.0f s (%d kbit/s)" % (GOAL_CONVERGE_S, r["converge_cap"]),
                           r["converge"] is not None and r["converge"] <= GOAL_CONVERGE_S,
                           fmt(r["converge"], ".0f") if r["converge"] is not None else "never"))
        if "recover" in r:
            # A target that never came down under the cap has nothing to recover from.
            checks.append(("recover <= %.0f s" % GOAL_RECOVER_S,
                           isinstance(r["recover"], float) and r["recover"] <= GOAL_RECOVER_S,
                           {None: "never", "kept": "never lowered"}.get(r["recover"])
                           or "%.0f" % r["recover"]))
        if sc == "loss2":
            keep = r["target_mean"] / preset if r.get("target_mean") else None
            checks.append(("target >= %.0f %% of preset" % (GOAL_LOSS_KEEP * 100),
                           keep is not None and keep >= GOAL_LOSS_KEEP, fmt(keep and keep * 100, ".0f") + " %"))
        if r.get("error"):
            checks.append(("connected", False, r["error"]))
        for name, ok, got in checks:
            failed |= not ok
            print("goal %-10s %-32s %-6s (%s)" % (sc, name, "met" if ok else "MISSED", got))
    return failed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--cli", default=os.path.join(e2e.ROOT, "build-bench/src/cli/trellicast-cli"))
    ap.add_argument("--stamp-source", default=os.path.join(e2e.ROOT, "build-bench/bench/stamp_source"),
                    help="for the latency figures ('' leaves them out)")
    ap.add_argument("--seconds", type=float, default=60.0, help="per run, from Connected (default 60)")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS), help="comma-separated (default: all)")
    ap.add_argument("--publishers", default="ours,fixed,ref",
                    help="ours (adaptive), fixed (ours with --fixed-bitrate), ref; default all three")
    ap.add_argument("--preset", default="p1080", choices=sorted(PRESET_KBPS))
    ap.add_argument("--receiver", default="aiortc", choices=sorted(RECEIVERS))
    ap.add_argument("--logs", help="keep the children's logs here (default: a temp dir, removed)")
    args = ap.parse_args()
    scenarios = args.scenarios.split(",")
    kinds = args.publishers.split(",")
    for name in scenarios:
        if name not in SCENARIOS:
            ap.error("unknown scenario %s (known: %s)" % (name, ", ".join(SCENARIOS)))
    for k in kinds:
        if k not in ("ours", "fixed", "ref"):
            ap.error("unknown publisher %s" % k)
    if args.stamp_source and not os.access(args.stamp_source, os.X_OK):
        ap.error("no stamp source at %s (bench/run congestion builds it) or pass --stamp-source ''"
                 % args.stamp_source)
    if os.geteuid() != 0 or not shutil.which("tc") or not shutil.which("nft"):
        print("congestion: SKIP (needs root, tc and nft for a private network namespace)")
        return 0
    Link.enter_namespace()
    fixed_flag = cli_has_fixed_bitrate(args.cli)
    logdir = args.logs or tempfile.mkdtemp(prefix="tc-congestion-")
    os.makedirs(logdir, exist_ok=True)
    link = Link()
    results = []
    print("congestion: %s, %.0f s per run, receiver %s, load %.1f at start" % (
        args.preset, args.seconds, args.receiver, os.getloadavg()[0]))
    for sc in scenarios:
        for kind in kinds:
            sys.stderr.write("congestion: %s (%s), %s ...\n" % (sc, SCENARIOS[sc][0], kind))
            results.append(run_one(kind, sc, args, link, logdir, fixed_flag))
    failed = report(results, args, fixed_flag)
    if args.logs:
        print("\nlogs: %s" % logdir)
    else:
        shutil.rmtree(logdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
