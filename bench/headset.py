#!/usr/bin/python3
"""What the headset sees, ours against the reference publisher
(bench/ref_publisher.py), each in its own private screen, sound server and
receiver, as bench/e2e.py sets them up. One table per measure:

  quality  the picture against the source's, frame by frame: bench/stamp_source
           draws a scene (text: a scrolling page of small text with a cursor;
           motion: a moving picture) as a pure function of the stamp it draws
           with it; the ingest keeps every 15th decoded picture (luma) and the
           source redraws the picture of that stamp; ffmpeg's ssim and psnr
           filters compare them (source scaled to the stream's size). Also CPU.
  sync     the source flashes and beeps at the same instant once a second; the
           ingest places both on the sender's clock through the RTCP sender
           reports of each stream: audio minus video per event.
  ttfp     time to first picture: from the start call (ours: the log line before
           start_stream; the reference: before its pipeline starts) and from
           process start to the first picture the ingest decodes, with a tone
           playing and on a silent desktop; medians of --repeat runs.
  idle     a still desktop with a blinking cursor and a clock: CPU per streamed
           second, and the age of each change when it is decoded.
  browser  Debian's Chromium as the receiver (bench/browser_receiver.mjs): what
           its getStats() says.

Run through bench/run (which builds what it needs).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import netns  # noqa: E402

ROOT = e2e.ROOT
GOAL_TEXT_SSIM_P1080 = 0.98
GOAL_SKEW_MEDIAN_MS = 20.0
GOAL_SKEW_P95_MS = 40.0
GOAL_TTFP_S = 0.6
GOAL_IDLE_CPU_RATIO = 0.25
FRAME_MS = 1000.0 / 60
STEADY_AFTER_US = 2_000_000
KINDS = ("ours", "ref")


def fmt(v, spec):
    return e2e.fmt(v, spec)


def ratio(o, f, spec=".2f"):
    return fmt(o / f, spec) if o is not None and f else "-"


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def pgm_size(path):
    with open(path, "rb") as f:
        head = f.read(64).split()
    return int(head[1]), int(head[2])


def parse_stats_file(path, key):
    """Per-frame values of key (e.g. 'Y' or 'psnr_y') from an ffmpeg ssim/psnr
    stats file."""
    out = []
    rx = re.compile(r"\b%s:(\S+)" % re.escape(key))
    with open(path) as f:
        for line in f:
            m = rx.search(line)
            if m:
                out.append(100.0 if m.group(1) == "inf" else float(m.group(1)))
    return out


def compare_pictures(stamp_source, scene, kept, env, work, full_range):
    """SSIM (Y) and PSNR (Y) of each kept decoded picture against the source's
    picture of the same stamp; returns (ssim list, psnr list). full_range: the
    stream says its luma spans 0-255 (else 16-235)."""
    stamps = sorted(f[:-4] for f in os.listdir(kept) if f.endswith(".pgm"))
    if not stamps:
        return [], [], []
    src = os.path.join(work, "src")
    seq = os.path.join(work, "seq")
    os.makedirs(src, exist_ok=True)
    os.makedirs(seq, exist_ok=True)
    subprocess.run([stamp_source, "--scene", scene, "--render", src] + stamps, env=env.media_env(), check=True)
    for i, st in enumerate(stamps):
        os.symlink(os.path.join(kept, st + ".pgm"), os.path.join(seq, "d%04d.pgm" % i))
        os.symlink(os.path.join(src, st + ".pgm"), os.path.join(seq, "s%04d.pgm" % i))
    w, h = pgm_size(os.path.join(kept, stamps[0] + ".pgm"))
    ssim_log, psnr_log = os.path.join(work, "ssim.txt"), os.path.join(work, "psnr.txt")
    # The grey source is full range; a limited-range stream maps it to 16-235.
    levels = "" if full_range else ",lut=c0='val*219/255+16'"
    graph = ("[1:v]scale=%d:%d:flags=bicubic,format=gray%s,split[r1][r2];"
             "[0:v]format=gray,split[d1][d2];"
             "[d1][r1]ssim=stats_file=%s[o1];[d2][r2]psnr=stats_file=%s[o2]" % (w, h, levels, ssim_log, psnr_log))
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-framerate", "1", "-i", os.path.join(seq, "d%04d.pgm"),
                    "-framerate", "1", "-i", os.path.join(seq, "s%04d.pgm"), "-filter_complex", graph,
                    "-map", "[o1]", "-f", "null", "-", "-map", "[o2]", "-f", "null", "-"], check=True)
    # Pictures of the first seconds show the rate control's start, kept apart.
    steady = [int(st) >= int(stamps[0]) + STEADY_AFTER_US for st in stamps]
    return parse_stats_file(ssim_log, "Y"), parse_stats_file(psnr_log, "psnr_y"), steady


def quality(args, logdir):
    rows = {}
    # Encoder variants of ours (--variants NAME=x264opts;...), each run like ours
    # with TRELLICAST_X264_PARAMS set.
    variants = dict(v.split("=", 1) for v in args.variants.split(";") if v) if args.variants else {}
    kinds = list(KINDS) + ["ours:" + name for name in variants]
    for preset in args.presets:
        for scene in args.scenes:
            for n in range(args.repeat):
                for label in kinds:
                    kind = label.split(":")[0]
                    pub_env = {"TRELLICAST_X264_PARAMS": variants[label[5:]]} if ":" in label else None
                    sys.stderr.write("quality: %s %s %s (run %d of %d) ...\n" % (preset, scene, label, n + 1,
                                                                                  args.repeat))
                    work = tempfile.mkdtemp(prefix="tc-quality-")
                    kept = os.path.join(work, "kept")
                    os.makedirs(kept)

                    def after(env, result, scene=scene, kept=kept, work=work):
                        result["ssim"], result["psnr"], result["steady"] = compare_pictures(
                            args.stamp_source, scene, kept, env, work, result["session"].get("luma_range") == "full")

                    # Each run's logs stay with its pictures.
                    r = e2e.run_one(kind, preset, args.duration, args.cli, work, args.stamp_source,
                                    env_opts={"scene": scene}, ingest_args=["--keep-pictures", kept,
                                                                            "--keep-every", "15"], after=after,
                                    pub_env=pub_env)
                    if args.logs:  # the pictures stay with the logs
                        shutil.move(work, os.path.join(logdir, "pictures-%s-%s-%s-%d" % (preset, scene, label, n)))
                    else:
                        shutil.rmtree(work, ignore_errors=True)
                    rows.setdefault((preset, scene, label), []).append(r)
    print("== quality: decoded pictures against the source's, luma; CPU while streaming")
    print("%-6s %-7s %-12s %8s %9s %9s %8s %9s %6s %8s %7s %5s" % (
        "preset", "scene", "publisher", "pictures", "SSIM mean", "SSIM 2s+", "SSIM min", "PSNR mean", "fps",
        "cpu s/s", "lat med", "load"))
    failed = False
    for preset in args.presets:
        for scene in args.scenes:
            fig = {}
            for kind in kinds:
                runs = rows[(preset, scene, kind)]
                ssim = [v for r in runs for v in r.get("ssim", [])]
                steady = [v for r in runs for v, ok in zip(r.get("ssim", []), r.get("steady", [])) if ok]
                psnr = [v for r in runs for v in r.get("psnr", [])]
                fig[kind] = dict(n=len(ssim), ssim=sum(ssim) / len(ssim) if ssim else None,
                                 steady=sum(steady) / len(steady) if steady else None,
                                 ssim_min=min(ssim) if ssim else None,
                                 psnr=sum(psnr) / len(psnr) if psnr else None,
                                 fps=median(r["fps"] for r in runs), cpu=median(r["cpu_per_s"] for r in runs),
                                 lat=median(r.get("lat_median") for r in runs), load=max(r["load"] for r in runs))
                f = fig[kind]
                print("%-6s %-7s %-12s %8d %9s %9s %8s %9s %6s %8s %7s %5.1f" % (
                    preset, scene, kind, f["n"], fmt(f["ssim"], ".4f"), fmt(f["steady"], ".4f"),
                    fmt(f["ssim_min"], ".4f"),
                    fmt(f["psnr"], ".2f"), fmt(f["fps"], ".1f"), fmt(f["cpu"], ".3f"), fmt(f["lat"], ".1f"),
                    f["load"]))
            o, f = fig["ours"], fig["ref"]
            print("%-6s %-7s %-12s %8s %9s %9s %8s %9s %6s %8s %7s" % (
                preset, scene, "ours/ref", "", ratio(o["ssim"], f["ssim"], ".3f"), ratio(o["steady"], f["steady"], ".3f"),
                ratio(o["ssim_min"], f["ssim_min"], ".3f"), ratio(o["psnr"], f["psnr"], ".3f"),
                ratio(o["fps"], f["fps"]), ratio(o["cpu"], f["cpu"]), ratio(o["lat"], f["lat"])))
            for label in kinds[2:]:
                v = fig[label]
                print("%-6s %-7s %-12s %8s %9s %9s %8s %9s %6s %8s %7s   (%s)" % (
                    preset, scene, label[5:] + "/ref", "", ratio(v["ssim"], f["ssim"], ".3f"),
                    ratio(v["steady"], f["steady"], ".3f"),
                    ratio(v["ssim_min"], f["ssim_min"], ".3f"), ratio(v["psnr"], f["psnr"], ".3f"),
                    ratio(v["fps"], f["fps"]), ratio(v["cpu"], f["cpu"]), ratio(v["lat"], f["lat"]),
                    variants[label[5:]]))
            if scene == "text" and preset == "p1080":
                ok = o["ssim"] is not None and o["ssim"] >= GOAL_TEXT_SSIM_P1080 and (
                    f["ssim"] is None or o["ssim"] >= f["ssim"])
                failed |= not ok
                print("goal p1080 text SSIM >= %.2f and >= reference: %s (%s vs %s)" % (
                    GOAL_TEXT_SSIM_P1080, "met" if ok else "MISSED", fmt(o["ssim"], ".4f"), fmt(f["ssim"], ".4f")))
    return failed


def sync(args, logdir):
    rows = {}
    for preset in args.presets:
        for n in range(args.repeat):
            for kind in KINDS:
                sys.stderr.write("sync: %s %s (run %d of %d) ...\n" % (preset, kind, n + 1, args.repeat))
                r = e2e.run_one(kind, preset, args.duration, args.cli, logdir, args.stamp_source,
                                env_opts={"tone": False, "events_ms": 1000}, ingest_args=["--av-events", "1000"])
                rows.setdefault((preset, kind), []).append(r)
    print("== sync: audio minus video per event on the sender's clock (RTCP sender reports), ms")
    print("%-6s %-9s %6s %6s %6s %8s %8s %8s %8s %5s" % (
        "preset", "publisher", "flash", "beep", "paired", "median", "p95 |s|", "min", "max", "load"))
    failed = False
    for preset in args.presets:
        fig = {}
        for kind in KINDS:
            runs = rows[(preset, kind)]
            skews = sorted(v for r in runs for v in r["session"].get("av_skews", []))
            absolute = sorted(abs(v) for v in skews)
            fig[kind] = dict(median=median(skews),
                             p95=e2e_percentile(absolute, 95) if absolute else None)
            print("%-6s %-9s %6d %6d %6d %8s %8s %8s %8s %5.1f" % (
                preset, kind, sum(r["session"].get("av_video_events", 0) for r in runs),
                sum(r["session"].get("av_audio_events", 0) for r in runs), len(skews),
                fmt(fig[kind]["median"], ".1f"), fmt(fig[kind]["p95"], ".1f"),
                fmt(skews[0] if skews else None, ".1f"), fmt(skews[-1] if skews else None, ".1f"),
                max(r["load"] for r in runs)))
        o, f = fig["ours"], fig["ref"]
        print("%-6s %-9s %6s %6s %6s %8s %8s" % (preset, "|ours|/|ref|", "", "", "",
                                                 ratio(abs(o["median"]) if o["median"] is not None else None,
                                                       abs(f["median"]) if f["median"] else None),
                                                 ratio(o["p95"], f["p95"])))
        ok = o["median"] is not None and abs(o["median"]) <= GOAL_SKEW_MEDIAN_MS and o["p95"] <= GOAL_SKEW_P95_MS
        failed |= not ok
        print("goal %s |median| <= %.0f ms and p95 <= %.0f ms: %s" % (
            preset, GOAL_SKEW_MEDIAN_MS, GOAL_SKEW_P95_MS, "met" if ok else "MISSED"))
    return failed


def e2e_percentile(sorted_values, p):
    sys.path.insert(0, os.path.join(ROOT, "tools/whip-ingest"))
    from ingest import stamps
    return stamps.percentile(sorted_values, p)


def ttfp_one(kind, preset, tone, args, logdir):
    """Seconds from the start call and from process start to the first
    decoded picture, plus the WHIP answer and Connected, from the start call."""
    w, h = e2e.PRESETS[preset]
    env = e2e.Env(max(w, 1920), max(h, 1080), logdir, [], None, tone=tone)
    try:
        time.sleep(1.0)
        wall_minus_mono = time.time() - time.monotonic()
        logf = open(os.path.join(logdir, "ttfp-%s-%s.log" % (kind, preset)), "w")
        t0 = time.monotonic()
        p = subprocess.Popen(e2e.publisher_argv(kind, args.cli, env.whip_url, preset), env=env.media_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = e2e.Lines(p.stdout, logf)
        t_call, _ = lines.wait_for(r"\[Trellicast\] starting |ref-publisher: starting", 15)
        first = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and first is None:
            try:
                sessions = env.stats()["sessions"]
            except OSError:
                sessions = []
            if sessions and sessions[-1].get("first_frame_time"):
                first = sessions[-1]["first_frame_time"] - wall_minus_mono
            else:
                time.sleep(0.02)
        t_res, _ = lines.wait_for(r"WHIP resource URL", 1)
        t_conn, _ = lines.wait_for(r"Connected", 1)
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

        def since(t, base):
            return t - base if t is not None and base is not None else None
        return dict(call=since(first, t_call), process=since(first, t0), answer=since(t_res, t_call),
                    connected=since(t_conn, t_call), load=os.getloadavg()[0])
    finally:
        env.close()


def ttfp(args, logdir):
    rows = {}
    for preset in args.presets:
        for tone in (False, True):
            for n in range(args.repeat):
                for kind in KINDS:
                    sys.stderr.write("ttfp: %s %s %s (run %d of %d) ...\n" % (
                        preset, "tone" if tone else "silent", kind, n + 1, args.repeat))
                    rows.setdefault((preset, tone, kind), []).append(ttfp_one(kind, preset, tone, args, logdir))
    print("== ttfp: time to the first decoded picture at the ingest, s (medians of %d runs)" % args.repeat)
    print("%-6s %-6s %-9s %9s %9s %9s %9s %5s" % ("preset", "sound", "publisher", "from call", "from exec",
                                                  "answer", "connected", "load"))
    failed = False
    for preset in args.presets:
        for tone in (False, True):
            fig = {}
            for kind in KINDS:
                runs = rows[(preset, tone, kind)]
                fig[kind] = {k: median(r[k] for r in runs) for k in ("call", "process", "answer", "connected")}
                print("%-6s %-6s %-9s %9s %9s %9s %9s %5.1f" % (
                    preset, "tone" if tone else "silent", kind, fmt(fig[kind]["call"], ".3f"),
                    fmt(fig[kind]["process"], ".3f"), fmt(fig[kind]["answer"], ".3f"),
                    fmt(fig[kind]["connected"], ".3f"), max(r["load"] for r in runs)))
            o, f = fig["ours"], fig["ref"]
            print("%-6s %-6s %-9s %9s %9s %9s %9s" % (preset, "tone" if tone else "silent", "ours/ref",
                                                      ratio(o["call"], f["call"]), ratio(o["process"], f["process"]),
                                                      ratio(o["answer"], f["answer"]),
                                                      ratio(o["connected"], f["connected"])))
            ok = o["call"] is not None and o["call"] <= GOAL_TTFP_S
            failed |= not ok
            print("goal %s %s first picture <= %.1f s from the call: %s" % (
                preset, "tone" if tone else "silent", GOAL_TTFP_S, "met" if ok else "MISSED"))
    return failed


def idle(args, logdir):
    rows = {}
    for preset in args.presets:
        for n in range(args.repeat):
            for kind in KINDS:
                sys.stderr.write("idle: %s %s (run %d of %d) ...\n" % (preset, kind, n + 1, args.repeat))
                r = e2e.run_one(kind, preset, args.duration, args.cli, logdir, args.stamp_source,
                                env_opts={"scene": "idle", "tone": False})
                rows.setdefault((preset, kind), []).append(r)
    print("== idle: a still desktop with a blinking cursor and a clock (two changes a second)")
    print("%-6s %-9s %6s %8s %9s %7s %8s %8s %8s %5s" % (
        "preset", "publisher", "fps", "cpu s/s", "cpu life", "changes", "age med", "age p95", "age max", "load"))
    failed = False
    for preset in args.presets:
        fig = {}
        for kind in KINDS:
            runs = rows[(preset, kind)]
            fig[kind] = {k: median(r.get(k) for r in runs) for k in ("fps", "cpu_per_s", "cpu_life", "stamps",
                                                                      "lat_median", "lat_p95", "lat_max")}
            f = fig[kind]
            print("%-6s %-9s %6s %8s %9s %7s %8s %8s %8s %5.1f" % (
                preset, kind, fmt(f["fps"], ".1f"), fmt(f["cpu_per_s"], ".3f"), fmt(f["cpu_life"], ".3f"),
                fmt(f["stamps"], "d"), fmt(f["lat_median"], ".1f"), fmt(f["lat_p95"], ".1f"),
                fmt(f["lat_max"], ".1f"), max(r["load"] for r in runs)))
        o, f = fig["ours"], fig["ref"]
        print("%-6s %-9s %6s %8s %9s %7s %8s %8s %8s" % (
            preset, "ours/ref", ratio(o["fps"], f["fps"]), ratio(o["cpu_per_s"], f["cpu_per_s"]),
            ratio(o["cpu_life"], f["cpu_life"]), "", ratio(o["lat_median"], f["lat_median"]),
            ratio(o["lat_p95"], f["lat_p95"]), ratio(o["lat_max"], f["lat_max"])))
        r = o["cpu_per_s"] / f["cpu_per_s"] if o["cpu_per_s"] and f["cpu_per_s"] else None
        ok = r is not None and r <= GOAL_IDLE_CPU_RATIO
        failed |= not ok
        print("goal %s idle CPU <= %.2fx reference: %s (%s)" % (preset, GOAL_IDLE_CPU_RATIO, "met" if ok else "MISSED",
                                                               fmt(r, ".2f")))
        ok = o["lat_median"] is not None and f["lat_median"] is not None and \
            o["lat_median"] <= f["lat_median"] + FRAME_MS
        failed |= not ok
        print("goal %s a change is seen within a frame of the reference's: %s" % (preset, "met" if ok else "MISSED"))
    return failed


BROWSER_KEYS = (("video_frames_decoded", "decoded", "d"), ("frames_dropped", "dropped", "d"),
                ("freeze_count", "freezes", "d"), ("freezes_s", "freeze s", ".2f"),
                ("jitter_buffer_ms", "jb ms", ".1f"), ("decode_mean_ms", "dec ms", ".2f"),
                ("audio_concealed_pct", "concealed%", ".2f"))


def browser(args, logdir):
    receiver = ["node", os.path.join(ROOT, "bench/browser_receiver.mjs")]
    # The browser gathers on every interface: keep it where only lo exists.
    if netns.enter_private():
        sys.stderr.write("browser: in a private network namespace (lo only)\n")
    else:
        sys.stderr.write("browser: no private network namespace (not root?); only loopback candidates are used\n")
    rows = {}
    for preset in args.presets:
        for n in range(args.repeat):
            for kind in KINDS:
                sys.stderr.write("browser: %s %s (run %d of %d) ...\n" % (preset, kind, n + 1, args.repeat))
                r = e2e.run_one(kind, preset, args.duration, args.cli, logdir, None,
                                env_opts={"receiver": receiver})
                rows.setdefault((preset, kind), []).append(r)
    print("== browser: Chromium as the receiver, from its getStats()")
    print("%-6s %-9s %6s " % ("preset", "publisher", "fps") + " ".join("%10s" % k[1] for k in BROWSER_KEYS)
          + " %8s %5s" % ("cpu s/s", "load"))
    failed = False
    for preset in args.presets:
        fig = {}
        for kind in KINDS:
            runs = rows[(preset, kind)]
            fig[kind] = {k: median(r["session"].get(k) for r in runs) for k, _, _ in BROWSER_KEYS}
            fig[kind]["fps"] = median(r["fps"] for r in runs)
            fig[kind]["cpu"] = median(r["cpu_per_s"] for r in runs)
            print("%-6s %-9s %6s " % (preset, kind, fmt(fig[kind]["fps"], ".1f"))
                  + " ".join("%10s" % fmt(fig[kind][k], spec) for k, _, spec in BROWSER_KEYS)
                  + " %8s %5.1f" % (fmt(fig[kind]["cpu"], ".3f"), max(r["load"] for r in runs)))
        o, f = fig["ours"], fig["ref"]
        print("%-6s %-9s %6s " % (preset, "ours/ref", ratio(o["fps"], f["fps"]))
              + " ".join("%10s" % ratio(o[k], f[k]) for k, _, _ in BROWSER_KEYS) + " %8s" % ratio(o["cpu"], f["cpu"]))
        if preset == "p1080":
            ok = o["freeze_count"] == 0 and o["frames_dropped"] == 0 and bool(o["video_frames_decoded"])
            failed |= not ok
            print("goal p1080 0 freezes and 0 dropped frames: %s" % ("met" if ok else "MISSED"))
    return failed


MODES = {"quality": quality, "sync": sync, "ttfp": ttfp, "idle": idle, "browser": browser}
DEFAULTS = {"quality": ("p540,p1080", 12, 1), "sync": ("p1080", 20, 1), "ttfp": ("p540,p1080", 0, 3),
            "idle": ("p1080", 20, 1), "browser": ("p1080", 30, 1)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("mode", choices=sorted(MODES))
    ap.add_argument("--cli", default=os.path.join(ROOT, "build-bench/src/cli/trellicast-cli"))
    ap.add_argument("--stamp-source", default=os.path.join(ROOT, "build-bench/bench/stamp_source"))
    ap.add_argument("--presets", help="comma-separated")
    ap.add_argument("--duration", type=float, help="streamed seconds per run")
    ap.add_argument("--repeat", type=int, help="runs of each, ours and the reference taking turns")
    ap.add_argument("--logs", help="keep the children's logs here (quality: and the pictures)")
    ap.add_argument("--scenes", default="text,motion", help="quality: the scenes (default text,motion)")
    ap.add_argument("--variants", help="quality: more runs of ours with other x264 options, "
                    "'NAME=opt=v:opt=v;NAME=...' (x264's option names), e.g. 'aq=aq-mode=1;sub2=subme=2'")
    args = ap.parse_args()
    presets, duration, repeat = DEFAULTS[args.mode]
    args.presets = (args.presets or presets).split(",")
    args.duration = args.duration or duration
    args.repeat = args.repeat or repeat
    args.scenes = args.scenes.split(",")
    logdir = args.logs or tempfile.mkdtemp(prefix="tc-headset-logs-")
    os.makedirs(logdir, exist_ok=True)
    failed = MODES[args.mode](args, logdir)
    print("load average now: %.1f %.1f %.1f" % os.getloadavg())
    if args.logs:
        print("logs: %s" % logdir)
    else:
        shutil.rmtree(logdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
