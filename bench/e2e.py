#!/usr/bin/python3
"""End-to-end benchmark: trellicast-cli against a reference publisher made of
stock GStreamer elements (bench/ref_publisher.py), each publishing a virtual
screen with a moving picture and a tone to the local WHIP ingest.

Every run gets its own Xvfb (the preset's size, at least 1920x1080), its own
PulseAudio with a null sink, a picture source redrawing the whole screen at
60 fps, a tone playing into the null sink and a fresh ingest; all on
127.0.0.1 and free ports/displays, all stopped afterwards.

Figures per run: decoded fps and keyframes at the ingest, publisher CPU
seconds per streamed second and peak RSS (wait4), start time (process start
to "WHIP resource URL" and to Connected; for ours also start_stream alone, from
its log) and stop time (SIGTERM to exit).

Latency: bench/stamp_source draws the host's monotonic time as blocks in the
top left corner of the screen (240 times a second, over the moving picture)
and the ingest reads it back from every decoded picture (--read-stamps):
capture-to-decode latency, median / p95 / max, plus its parts measured at the
ingest: stamp to the frame's last packet in ("complete"), the ingest's jitter
buffer hold (it waits for the next frame's first packet) and decode time. A
stamp is up to one redraw period (about 4 ms) older than the grab that sees it.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRESETS = {
    "p540": (960, 540),
    "p1080": (1920, 1080),
    "p1296": (2304, 1296),
    "p2160": (3840, 2160),
}
GOAL_FPS_P1080 = 59.0
GOAL_CPU_RATIO = 0.8
GOAL_RSS_MB = 120.0
GOAL_LAT_MEDIAN_MS = 40.0
GOAL_LAT_P95_MS = 80.0
CLK_TCK = os.sysconf("SC_CLK_TCK")
# How Xvfb, PulseAudio and the ingest start, shared with tests/support and tests/e2e/harness.mjs.
with open(os.path.join(ROOT, "tools/local-servers.json")) as _f:
    SERVERS = json.load(_f)


def fill(value, **names):
    """A string, list or dict of the server description with every {name} filled in."""
    if isinstance(value, list):
        return [fill(v, **names) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, **names) for k, v in value.items()}
    return re.sub(r"\{(\w+)\}", lambda m: names[m.group(1)], value)


def log_time(line):
    """Seconds of the day of an engine log line's time stamp."""
    m = re.match(r"\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d(?:\.\d+)?)", line)
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)) if m else None


def proc_cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return 0.0


class Lines:
    """Reads a child's stream line by line, stamping each line's arrival."""

    def __init__(self, stream, keep):
        self.lines = []
        self.cond = threading.Condition()
        self.keep = keep
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode(errors="replace").rstrip("\n")
            with self.cond:
                self.lines.append((time.monotonic(), line))
                self.cond.notify_all()
            if self.keep:
                self.keep.write(line + "\n")
        with self.cond:
            self.lines.append((time.monotonic(), None))
            self.cond.notify_all()

    def wait_for(self, pattern, timeout):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines:
                    if line is None:
                        return None, None
                    m = rx.search(line)
                    if m:
                        return t, m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self.cond.wait(left)


class Env:
    """Xvfb + PulseAudio + picture and tone sources + ingest for one run."""

    def __init__(self, width, height, logdir, ingest_args=(), stamp_source=None, scene="moving", tone=True,
                 events_ms=None, receiver=None):
        """scene: "moving" (the scrolling test picture, stamps drawn over it)
        or one of stamp_source's full-screen scenes (text, motion, idle);
        tone: a 440 Hz tone plays into the null sink; events_ms: the stamp
        source's flash + burst period; receiver: argv of another WHIP receiver
        that prints the ingest's ready line (default: the ingest)."""
        self.ingest_args = list(ingest_args)
        self.stamp_source = stamp_source
        self.scene, self.tone, self.events_ms = scene, tone, events_ms
        self.dir = tempfile.mkdtemp(prefix="tc-e2e-")
        self.procs = []
        self.logdir = logdir
        try:
            self._xvfb(width, height)
            self._pulse()
            self._sources(width, height)
            self._ingest(receiver=receiver)
        except BaseException:
            self.close()
            raise

    def _spawn(self, name, argv, env=None, **kw):
        log = open(os.path.join(self.logdir, name + ".log"), "w")
        p = subprocess.Popen(argv, env=env, stdout=kw.pop("stdout", log), stderr=log, **kw)
        self.procs.append(p)
        return p

    def _xvfb(self, w, h):
        spec = SERVERS["xvfb"]
        r, wfd = os.pipe()
        self._spawn("xvfb", fill(spec["argv"], fd=str(wfd), width=str(w), height=str(h)), pass_fds=(wfd,))
        os.close(wfd)
        with os.fdopen(r) as f:
            ready, _, _ = select.select([f], [], [], spec["start_timeout_s"])
            num = f.readline().strip() if ready else ""
        if not num:
            raise RuntimeError("Xvfb did not start (see xvfb.log)")
        self.display = ":" + num

    def _pulse(self):
        spec, names = SERVERS["pulseaudio"], dict(dir=self.dir, channels="2")
        for sub in spec["dirs"]:
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self._spawn("pulse", fill(spec["argv"], **names), env=dict(os.environ, **fill(spec["env"], **names)))
        self.pulse_server = fill(spec["server"], **names)
        ready_env = dict(os.environ, **fill(spec["ready_env"], **names))
        deadline = time.monotonic() + spec["start_timeout_s"]
        while time.monotonic() < deadline:
            if subprocess.run(fill(spec["ready"], **names), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=ready_env).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("pulseaudio did not start (see pulse.log)")

    def media_env(self):
        return dict(os.environ, DISPLAY=self.display, PULSE_SERVER=self.pulse_server,
                    TRELLICAST_ICE_LOOPBACK="1")

    def _sources(self, w, h):
        self.source = None
        video = []
        if self.scene == "moving":
            # A ball moving over the SMPTE bars would leave most macroblocks still; the
            # whole picture scrolls instead, with the running time drawn on it, so
            # every frame differs everywhere (the hard case for the encoder).
            video = [
                "videotestsrc", "is-live=true", "pattern=smpte", "horizontal-speed=4", "!",
                "video/x-raw,width=%d,height=%d,framerate=60/1" % (w, h), "!",
                "timeoverlay", "font-desc=Sans 48", "!", "ximagesink", "sync=false", "force-aspect-ratio=false"]
        audio = []
        if self.tone:
            audio = ["audiotestsrc", "is-live=true", "wave=sine", "freq=440", "volume=0.3", "!",
                     "audio/x-raw,rate=48000,channels=2", "!", "pulsesink", "device=tc_null"]
        if video or audio:
            self.source = self._spawn("sources", ["gst-launch-1.0", "-q"] + video + audio, env=self.media_env())
        if self.stamp_source:
            # Its own window over the picture, raised again whenever covered.
            argv = [self.stamp_source, "--hz", "240"]
            if self.scene != "moving":
                argv += ["--scene", self.scene]
            if self.events_ms:
                argv += ["--events", str(self.events_ms)]
            self.stamps = self._spawn("stamps", argv, env=self.media_env())

    def _ingest(self, launcher=(), host="127.0.0.1", receiver=None):
        """launcher goes before the interpreter, e.g. ip netns exec NS."""
        spec, names = SERVERS["ingest"], dict(root=ROOT, host=host)
        argv = list(receiver) if receiver else fill(spec["argv"], **names)
        p = self._spawn("ingest", list(launcher) + argv + self.ingest_args,
                        env=dict(os.environ, **fill(spec["env"], **names)), stdout=subprocess.PIPE)
        lines = Lines(p.stdout, None)
        # A browser starts far slower than the ingest on a loaded machine.
        timeout = spec["start_timeout_s"] * (3 if receiver else 1)
        _, m = lines.wait_for(re.escape(spec["ready_line"]) + r"(http://\S+)", timeout)
        if not m:
            raise RuntimeError("ingest did not start (see ingest.log)")
        self.ingest = p
        self.whip_url = m.group(1)

    def stats(self):
        base = self.whip_url.split("/whip")[0]
        with urllib.request.urlopen(base + "/stats", timeout=5) as r:
            return json.load(r)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def publish_once(env, cli, args, log_path, timeout):
    """Runs `cli publish --whip-url <env's> ARGS...` to its end (killed after
    `timeout` s), its output kept in log_path; then the ingest's stats.
    Answers (exit status, Lines, stats)."""
    with open(log_path, "w") as logf:
        p = subprocess.Popen([cli, "publish", "--whip-url", env.whip_url] + list(args), env=env.media_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = Lines(p.stdout, logf)
        try:
            rc = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            rc = p.wait()
        time.sleep(0.5)
        return rc, lines, env.stats()


def publisher_argv(kind, cli, whip_url, preset):
    if kind == "ours":
        return [cli, "publish", "--whip-url", whip_url, "--quality", preset]
    return ["/usr/bin/python3", os.path.join(ROOT, "bench/ref_publisher.py"), "--whip-url", whip_url,
            "--quality", preset]


def run_one(kind, preset, duration, cli, logdir, stamp_source, env_opts=None, ingest_args=(), after=None,
            pub_env=None):
    """One run; env_opts: Env's scene options; after(env, result) runs while
    the screen is still up and may add to the result; pub_env: more
    environment for the publisher."""
    w, h = PRESETS[preset]
    env = Env(max(w, 1920), max(h, 1080), logdir, (["--read-stamps"] if stamp_source else []) + list(ingest_args),
              stamp_source, **(env_opts or {}))
    try:
        time.sleep(1.0)  # let the picture and tone settle
        argv = publisher_argv(kind, cli, env.whip_url, preset)
        logf = open(os.path.join(logdir, "%s-%s.log" % (kind, preset)), "w")
        load0 = os.getloadavg()[0]
        source_pid = (env.source or env.stamps).pid
        src_cpu0, ing_cpu0 = proc_cpu_seconds(source_pid), proc_cpu_seconds(env.ingest.pid)
        t0 = time.monotonic()
        p = subprocess.Popen(argv, env=dict(env.media_env(), **(pub_env or {})), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        lines = Lines(p.stdout, logf)
        t_res, _ = lines.wait_for(r"WHIP resource URL", 30)
        t_conn, _ = lines.wait_for(r"Connected", 30)
        result = {"kind": kind, "preset": preset, "ok": t_res is not None}
        steady = None
        if t_res is not None:
            # CPU while streaming, after the start-up has settled; the lifetime
            # figure below also carries the start.
            settle = min(2.0, duration / 4)
            time.sleep(settle)
            c_a, t_a = proc_cpu_seconds(p.pid), time.monotonic()
            time.sleep(duration - settle)
            c_b, t_b = proc_cpu_seconds(p.pid), time.monotonic()
            steady = (c_b - c_a) / (t_b - t_a) if t_b > t_a else None
        t_stop = time.monotonic()
        p.send_signal(signal.SIGTERM)
        try:
            _, status, ru = os.wait4(p.pid, 0)
        except ChildProcessError:
            status, ru = 0, None
        t_exit = time.monotonic()
        p.returncode = os.waitstatus_to_exitcode(status)
        src_cpu = proc_cpu_seconds(source_pid) - src_cpu0
        ing_cpu = proc_cpu_seconds(env.ingest.pid) - ing_cpu0
        time.sleep(0.5)
        st = env.stats()
        sess = st["sessions"][-1] if st["sessions"] else {}
        # The engine logs what it sent once a second ("stats: video N fps"); the
        # first period is partial.
        sent = [int(m.group(1)) for _, line in lines.lines if line
                for m in [re.search(r"stats: video (\d+) fps", line)] if m][1:]
        streamed = t_exit - t0
        # start_stream alone, from the engine's own log times (ours only).
        logged = {}
        for _, line in lines.lines:
            for key, text in (("call", "[Trellicast] starting "), ("done", "; Ctrl-C stops")):
                if line and text in line and key not in logged:
                    logged[key] = log_time(line)
        frames = sess.get("video_frames_decoded", 0)
        first, last = sess.get("first_frame_time"), sess.get("last_frame_time")
        result.update(
            exit=p.returncode,
            start=(t_res - t0) if t_res else None,
            start_call=(logged["done"] - logged["call"]) if None not in (logged.get("call"), logged.get("done"))
            else None,
            connected=(t_conn - t0) if t_conn else None,
            stop=t_exit - t_stop,
            frames=frames,
            fps=(frames - 1) / (last - first) if frames > 1 and last > first else 0.0,
            keyframes=sess.get("keyframes", 0),
            sent_fps=sum(sent) / len(sent) if sent else None,
            decode_errors=sess.get("decode_errors", 0),
            audio_frames=sess.get("audio_frames_decoded", 0),
            size="%sx%s" % (sess.get("width", 0), sess.get("height", 0)),
            nacks=sess.get("nacks_sent", 0),
            cpu_life=(ru.ru_utime + ru.ru_stime) / streamed if ru else None,
            cpu_per_s=steady,
            cpu_ms_frame=None,
            rss_mb=ru.ru_maxrss / 1024.0 if ru else None,
            ingest_cpu=ing_cpu / streamed,
            source_cpu=src_cpu / streamed,
            load=max(load0, os.getloadavg()[0]),
            stamps=sess.get("stamp_count"),
            misreads=sess.get("stamp_misreads"),
        )
        if steady is not None and result["fps"] > 0:
            result["cpu_ms_frame"] = 1000.0 * steady / result["fps"]
        result["session"] = sess
        if after is not None:
            after(env, result)
        for key, name in (("latency_ms", "lat"), ("latency_complete_ms", "complete"),
                          ("jitter_hold_ms", "hold"), ("ingest_own_ms", "own"), ("decode_ms", "decode")):
            for stat in ("median", "p95", "max"):
                result["%s_%s" % (name, stat)] = (sess.get(key) or {}).get(stat)
        return result
    finally:
        env.close()


def fmt(v, spec):
    if v is None:
        return "-"
    if spec.endswith("d") and isinstance(v, float):
        v = round(v)  # a count's median over an even number of runs
    return format(v, spec)


def median_row(results):
    """One row of figures from repeated runs: the median of every number over
    the runs that have it; a run the ingest saw nothing of is reported."""
    good = [r for r in results if r.get("frames")] or results
    for n, r in enumerate(results):
        if not r.get("frames"):
            sys.stderr.write("e2e: %s %s run %d of %d: the ingest decoded nothing (exit %s)\n"
                             % (r["kind"], r["preset"], n + 1, len(results), r.get("exit")))
    row = dict(good[0])
    keys = {k for r in good for k, v in r.items() if isinstance(v, (int, float)) and not isinstance(v, bool)}
    for key in keys:
        values = sorted(r[key] for r in good if isinstance(r.get(key), (int, float)))
        mid = len(values) // 2
        row[key] = values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
    row["runs"] = len(good)
    return row


def print_figures(presets, by):
    """The main table: one row per preset and publisher, then their ratios."""
    hdr = ("preset", "publisher", "fps", "sent", "frames", "keyfr", "size", "audio", "cpu life", "cpu s/s", "ms/frame", "RSS MB", "start s",
           "conn s", "stop s", "ingest cpu", "source cpu", "load")
    print("%-6s %-9s %6s %5s %7s %5s %10s %6s %8s %8s %8s %7s %7s %7s %7s %10s %10s %5s" % hdr)
    for preset in presets:
        for kind in ("ours", "ref"):
            r = by[(kind, preset)]
            print("%-6s %-9s %6s %5s %7s %5s %10s %6s %8s %8s %8s %7s %7s %7s %7s %10s %10s %5.1f" % (
                preset, kind, fmt(r["fps"], ".1f"), fmt(r["sent_fps"], ".1f"), fmt(r["frames"], "d"),
                fmt(r["keyframes"], "d"), r["size"], fmt(r["audio_frames"], "d"),
                fmt(r["cpu_life"], ".3f"), fmt(r["cpu_per_s"], ".3f"), fmt(r["cpu_ms_frame"], ".2f"), fmt(r["rss_mb"], ".1f"), fmt(r["start"], ".2f"),
                fmt(r["connected"], ".2f"), fmt(r["stop"], ".2f"), fmt(r["ingest_cpu"], ".2f"),
                fmt(r["source_cpu"], ".2f"), r["load"]))
        o, f = by[("ours", preset)], by[("ref", preset)]

        def ratio(k):
            return fmt(o[k] / f[k], ".2f") if o.get(k) and f.get(k) else "-"
        print("%-6s %-9s %6s %5s %7s %5s %10s %6s %8s %8s %8s %7s %7s %7s %7s" % (
            preset, "ours/ref", ratio("fps"), "", "", "", "", "", ratio("cpu_life"), ratio("cpu_per_s"), ratio("cpu_ms_frame"), ratio("rss_mb"), ratio("start"),
            ratio("connected"), ratio("stop")))


def print_latency(presets, by):
    """Capture-to-decode latency in ms: the whole (lat), the part up to the
    frame's last packet at the ingest (cmpl), and the ingest's own rest from
    there to the decoded picture (own), of which jitter buffer hold and decode."""
    print()
    hdr = ("preset", "publisher", "stamps", "misread", "lat med", "lat p95", "lat max", "cmpl med", "cmpl p95",
           "own med", "own p95", "hold med", "dec med", "dec p95")
    print("%-6s %-9s %6s %7s %7s %7s %7s %8s %8s %7s %7s %8s %7s %7s" % hdr)
    for preset in presets:
        for kind in ("ours", "ref"):
            r = by[(kind, preset)]
            print("%-6s %-9s %6s %7s %7s %7s %7s %8s %8s %7s %7s %8s %7s %7s" % (
                preset, kind, fmt(r.get("stamps"), "d"), fmt(r.get("misreads"), "d"),
                fmt(r.get("lat_median"), ".1f"), fmt(r.get("lat_p95"), ".1f"), fmt(r.get("lat_max"), ".1f"),
                fmt(r.get("complete_median"), ".1f"), fmt(r.get("complete_p95"), ".1f"),
                fmt(r.get("own_median"), ".1f"), fmt(r.get("own_p95"), ".1f"), fmt(r.get("hold_median"), ".1f"), fmt(r.get("decode_median"), ".1f"), fmt(r.get("decode_p95"), ".1f")))
        o, f = by[("ours", preset)], by[("ref", preset)]

        def ratio(k):
            return fmt(o[k] / f[k], ".2f") if o.get(k) and f.get(k) else "-"
        print("%-6s %-9s %6s %7s %7s %7s %7s %8s %8s" % (
            preset, "ours/ref", "", "", ratio("lat_median"), ratio("lat_p95"), ratio("lat_max"),
            ratio("complete_median"), ratio("complete_p95")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build-bench/src/cli/trellicast-cli"))
    ap.add_argument("--duration", type=float, default=15.0, help="streamed seconds per run (default 15)")
    ap.add_argument("--presets", default="p540,p1080,p1296,p2160", help="comma-separated (default: all four)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs per preset and publisher, taking turns; figures are their medians (default 1)")
    ap.add_argument("--logs", help="keep the children's logs here (default: a temp dir, removed)")
    ap.add_argument("--stamp-source", default=os.path.join(ROOT, "build-bench/bench/stamp_source"),
                    help="the stamp source for the latency figures ('' leaves them out)")
    args = ap.parse_args()
    if args.stamp_source and not os.access(args.stamp_source, os.X_OK):
        ap.error("no stamp source at %s: build it (bench/e2e.sh does) or pass --stamp-source ''"
                 % args.stamp_source)
    logdir = args.logs or tempfile.mkdtemp(prefix="tc-e2e-logs-")
    os.makedirs(logdir, exist_ok=True)
    runs = {}
    for preset in args.presets.split(","):
        # Ours and the reference take turns, so a change in the machine's load
        # touches both alike.
        for n in range(args.repeat):
            for kind in ("ours", "ref"):
                sys.stderr.write("e2e: %s %s, %.0f s (run %d of %d) ...\n" % (preset, kind, args.duration, n + 1,
                                                                          args.repeat))
                runs.setdefault((kind, preset), []).append(
                    run_one(kind, preset, args.duration, args.cli, logdir, args.stamp_source))
    rows = [median_row(r) for r in runs.values()]

    by = {(r["kind"], r["preset"]): r for r in rows}
    print_figures(args.presets.split(","), by)

    print("start_stream call to success (ours, from its log): " + ", ".join(
        "%s %s s" % (preset, fmt(by[("ours", preset)].get("start_call"), ".2f")) for preset in args.presets.split(",")))

    if args.stamp_source:
        print_latency(args.presets.split(","), by)

    print()
    failed = False
    for preset in args.presets.split(","):
        o, f = by[("ours", preset)], by[("ref", preset)]
        checks = []
        if preset == "p1080":
            checks.append(("decoded fps >= %.0f" % GOAL_FPS_P1080, o["fps"] >= GOAL_FPS_P1080, "%.1f" % o["fps"]))
        if o["cpu_per_s"] and f["cpu_per_s"]:
            r = o["cpu_per_s"] / f["cpu_per_s"]
            checks.append(("CPU/s <= %.1fx reference" % GOAL_CPU_RATIO, r <= GOAL_CPU_RATIO, "%.2fx" % r))
        if o["cpu_ms_frame"] and f["cpu_ms_frame"]:
            # Per delivered frame: fair when the two did not deliver the same frame rate.
            r = o["cpu_ms_frame"] / f["cpu_ms_frame"]
            checks.append(("CPU/frame <= %.1fx ref" % GOAL_CPU_RATIO, r <= GOAL_CPU_RATIO, "%.2fx" % r))
        if o["rss_mb"]:
            checks.append(("peak RSS <= %.0f MB" % GOAL_RSS_MB, o["rss_mb"] <= GOAL_RSS_MB, "%.1f MB" % o["rss_mb"]))
        if args.stamp_source:
            for stat, goal in (("median", GOAL_LAT_MEDIAN_MS), ("p95", GOAL_LAT_P95_MS)):
                got = o.get("lat_" + stat)
                checks.append(("latency %s <= %.0f ms" % (stat, goal), got is not None and got <= goal,
                               "%.1f ms" % got if got is not None else "no stamps read"))
        for name, ok, got in checks:
            failed |= not ok
            print("goal %-6s %-24s %-6s (%s)" % (preset, name, "met" if ok else "MISSED", got))
    print("\nlogs: %s" % logdir if args.logs else "")
    if not args.logs:
        shutil.rmtree(logdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
