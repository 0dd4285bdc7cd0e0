#!/usr/bin/python3
"""Receiver matrix: the real publisher (trellicast-cli publish) against every
kind of WebRTC receiver we know of (the aiortc ingest, Chromium, werift,
libdatachannel, pion), one short session per row, each on a fresh virtual screen
with a moving picture and a stereo tone.

Every row must: decode from the publisher's first keyframe (no keyframe
request before the first picture), at the full frame rate after the first
second, with stereo Opus, next to nothing lost at connect, and the
receiver's feedback must reach the estimator (read from the publisher's
debug log). The DTLS rows drop one handshake datagram in one direction, in
either role; each must still connect within 2 s of the answer, decode, and
see no record twice.

Runs in a private network namespace (root) so that no packet leaves
loopback; without root it skips.
"""

import argparse
import calendar
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import e2e  # noqa: E402

SKIP = 77  # CTest's SKIP_RETURN_CODE for this test
CLONE_NEWNET = 0x40000000
# Measured on a loaded 15-core machine: 59-60 fps at p540 and p1080 for every
# receiver after the first second, dips to about 57; below this the publisher
# or the receiver lost pictures.
MIN_FPS = 55.0
LOST_AT_CONNECT = 5  # packets
CONNECT_AFTER_ANSWER_S = 2.0
# Measured 0.02-0.27 s (ASan build included); a picture only from the keyframe
# that answers the receiver's first report would mostly come later (werift
# reports after 0.5-1.5 s).
FIRST_PICTURE_AFTER_CONNECT_S = 0.75

RECEIVERS = {
    "aiortc": None,  # the ingest's own command (tools/local-servers.json)
    "chromium": ["node", os.path.join(ROOT, "bench/browser_receiver.mjs"), "--port", "0", "--timestamps"],
    "werift": ["node", os.path.join(ROOT, "tools/receivers/receiver.mjs"), "--stack", "werift"],
    "libdatachannel": ["node", os.path.join(ROOT, "tools/receivers/receiver.mjs"), "--stack", "libdatachannel"],
    "pion": None,  # the built pion-receiver (--pion)
}
# What each receiver sends by default, as the publisher must see it.
FEEDBACK = {
    "aiortc": {"remb", "rr"},
    "chromium": {"twcc", "rr"},
    # werift's transport-wide feedback is one byte short of a 32-bit boundary
    # (its length field disagrees), so rtpsession drops it as invalid.
    "werift": {"rr"},
    "libdatachannel": {"rr"},
    "pion": {"rr", "twcc"},
}


def row(receiver, preset="p540", args=(), seconds=5.0, dtls=None, expect=None, first_by_answer=False,
        max_lost=None):
    name = "%s-%s" % (receiver, preset)
    if args:
        name += "-" + "-".join(a.lstrip("-").replace(":", "") for a in args)
    return {"name": name, "receiver": receiver, "preset": preset, "args": list(args), "seconds": seconds,
            "dtls": dtls, "expect": set(expect or FEEDBACK[receiver]), "first_by_answer": first_by_answer,
            "max_lost": LOST_AT_CONNECT if max_lost is None and "--loss" not in args else max_lost}


ROWS = [row(r, p) for r in RECEIVERS for p in ("p540", "p1080")]
# The adaptive retransmission against a real receiver's NACKs.
ROWS.append(row("aiortc", "p540", ["--loss", "2"], seconds=6.0, expect={"remb", "rr", "nack"}))
ROWS.append(row("werift", "p540", ["--loss", "2"], seconds=6.0, expect={"rr", "nack"}))
# pion without its rtx formats: NACK without RTX, answered with the original
# packets. Measured 2-8 lost for good of about 72 dropped (unanswered: 72-83).
ROWS.append(row("pion", "p540", ["--no-rtx", "--loss", "2"], seconds=6.0, expect={"rr", "twcc", "nack"},
                max_lost=15))
# One lost handshake datagram of either direction, in both roles: the first
# flight, and the one after it.
DTLS_DROPS = {
    "aiortc": {"active": ("in:1", "in:2", "out:1", "out:2"), "passive": ("in:1", "in:2", "out:1", "out:2")},
    # werift recovers only these. Its client takes a server flight sent again
    # (new records, same messages) for new messages and its own repeated last
    # flight then never completes the handshake (active in:2, out:2); its
    # server answers only the second ClientHello or last flight we repeat, 3 s
    # after the answer (passive in:2, out:1). A stock webrtcbin publisher
    # repeats flights the same way.
    "werift": {"active": ("in:1", "out:1"), "passive": ("in:1", "out:2")},
    "pion": {"active": ("in:1", "in:2", "out:1", "out:2"), "passive": ("in:1", "in:2", "out:1", "out:2")},
}
for receiver, roles in DTLS_DROPS.items():
    for role, drops in roles.items():
        for drop in drops:
            # When our last flight is lost the opening keyframe can go with it:
            # the first picture then counts from the answer.
            ROWS.append(row(receiver, "p540", ["--dtls-role", role, "--dtls-drop", drop], seconds=4.0,
                            dtls=True, first_by_answer=True))


def enter_namespace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return True


def ingest_supports_dtls_options():
    out = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools/whip-ingest/whip_ingest.py"), "--help"],
                         capture_output=True, text=True).stdout
    return "--dtls-drop" in out and "--dtls-role" in out


def log_times(lines):
    """Wall-clock times (Unix s) of the answer and of Connected, and the
    feedback kinds the publisher's debug lines counted."""
    def unix(line):
        m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?)", line)
        if not m:
            return None
        t = time.strptime(m.group(1).split(".")[0], "%Y-%m-%dT%H:%M:%S")
        frac = float("0." + m.group(1).split(".")[1]) if "." in m.group(1) else 0.0
        return calendar.timegm(t) + frac
    answer = connected = None
    stopping = False
    kinds = {}
    for _, line in lines:
        if not line:
            continue
        if answer is None and "WHIP resource URL" in line:
            answer = unix(line)
        if "task exiting" in line:
            stopping = True  # a state logged while stopping says nothing about connecting
        if connected is None and not stopping and "peer connection state -> Connected" in line:
            connected = unix(line)
        m = re.search(r"feedback in: nack (\d+) pli (\d+) fir (\d+) remb (\d+) rr (\d+) twcc (\d+)", line)
        if m:
            for k, v in zip(("nack", "pli", "fir", "remb", "rr", "twcc"), m.groups()):
                kinds[k] = kinds.get(k, 0) + int(v)
    return answer, connected, kinds


def audio_channels(sess):
    if sess.get("audio_channels"):
        return sess["audio_channels"]
    codec = sess.get("audio_codec") or {}  # Chromium's receiver: its codec record
    return codec.get("channels", 0) if isinstance(codec, dict) else 0


def run_row(r, cli, logdir):
    w, h = e2e.PRESETS[r["preset"]]
    rdir = os.path.join(logdir, r["name"])
    os.makedirs(rdir, exist_ok=True)
    extra = ["--timestamps"] if r["receiver"] == "aiortc" else []  # frame_arrivals (the others always give them)
    env = e2e.Env(max(w, 1920), max(h, 1080), rdir, ingest_args=extra + r["args"],
                  receiver=RECEIVERS[r["receiver"]])
    try:
        time.sleep(1.0)  # the picture and the tone are running
        logf = open(os.path.join(rdir, "publisher.log"), "w", buffering=1)  # line by line: kept if we are killed
        pub_env = dict(env.media_env(), TRELLICAST_LOG="info,trellicast_lib::congestion=debug", **({"GST_DEBUG": os.environ["MATRIX_GST_DEBUG"]} if os.environ.get("MATRIX_GST_DEBUG") else {}))
        p = subprocess.Popen([cli, "publish", "--whip-url", env.whip_url, "--quality", r["preset"],
                              "--duration", str(r["seconds"])], env=pub_env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        lines = e2e.Lines(p.stdout, logf)
        try:
            rc = p.wait(timeout=r["seconds"] + 30)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            rc = p.wait()
        time.sleep(0.3)
        st = env.stats()
    finally:
        env.close()
    sess = st["sessions"][-1] if st["sessions"] else {}
    with open(os.path.join(rdir, "session.json"), "w") as f:
        json.dump(sess, f, indent=1)
    answer, connected, kinds = log_times(lines.lines)
    first = sess.get("first_frame_time")
    frames = sess.get("video_frames_decoded", 0)
    # After the first second: the opening keyframe and the jitter buffers settle.
    times = [t for _, t in sess.get("frame_arrivals") or []]
    later = [t for t in times if first and t >= first + 1.0]
    fps = (len(later) - 1) / (later[-1] - later[0]) if len(later) > 30 and later[-1] > later[0] else None
    lost = sess.get("packets_lost")
    if lost is None and r["receiver"] == "aiortc" and "--loss" not in r["args"]:
        lost = sess.get("nacked_distinct")  # the ingest asks for every packet it missed
    res = {
        "exit": rc, "frames": frames, "fps": fps, "keyframes": sess.get("keyframes", 0),
        "first_after_connect": (first - connected) if first and connected else None,
        "first_after_answer": (first - answer) if first and answer else None,
        "connect_after_answer": (connected - answer) if connected and answer else None,
        "channels": audio_channels(sess), "audio": sess.get("audio_frames_decoded", 0),
        "lost": lost, "plis": sess.get("plis_sent"), "firs": sess.get("firs_sent"),
        "kinds": sorted(k for k, v in kinds.items() if v), "dtls": sess.get("dtls"),
        "receiver_connected": None if "connected_time" not in sess else sess["connected_time"] is not None,
        "decode_errors": sess.get("decode_errors_after_first_frame", sess.get("decode_errors", 0)),
    }
    return res, check(r, res)


def check(r, res):
    bad = []
    if res["exit"] != 0:
        bad.append("publisher exit %s" % res["exit"])
    if res["connect_after_answer"] is None:
        bad.append("never connected")
    elif r["dtls"] and res["connect_after_answer"] > CONNECT_AFTER_ANSWER_S:
        bad.append("connected %.2f s after the answer" % res["connect_after_answer"])
    d = res["dtls"] or {}
    if d.get("duplicate_records_in"):
        # Repeated handshake records are legal, yet break receivers (werift) outright.
        bad.append("%d duplicate DTLS records in" % d["duplicate_records_in"])
    if r["dtls"] and d.get("dropped") != 1:
        bad.append("the receiver dropped %s handshake datagrams, not 1" % d.get("dropped"))
    if res["receiver_connected"] is False:
        bad.append("the receiver never connected")
    if not res["frames"]:
        bad.append("no picture decoded")
        return bad
    if r["first_by_answer"]:
        # When our last flight is lost we are connected a second before the
        # receiver has its keys, and its first picture is the keyframe its
        # first report brings: connected within the bound, then a picture as
        # soon as for any row (measured 1.6-2.3 s after the answer).
        if res["first_after_answer"] is None or \
                res["first_after_answer"] > CONNECT_AFTER_ANSWER_S + FIRST_PICTURE_AFTER_CONNECT_S:
            bad.append("first picture %s s after the answer" % fmt(res["first_after_answer"], ".2f"))
    elif res["first_after_connect"] is None or res["first_after_connect"] > FIRST_PICTURE_AFTER_CONNECT_S:
        bad.append("first picture %s s after Connected" % res["first_after_connect"])
    if res["decode_errors"] and "--loss" not in r["args"]:
        bad.append("%d pictures failed to decode" % res["decode_errors"])
    if (res["plis"] or 0) + (res["firs"] or 0) and "--loss" not in r["args"]:
        bad.append("the receiver asked for a keyframe (%s PLI, %s FIR)" % (res["plis"], res["firs"]))
    if r["dtls"]:
        return bad  # short rows: connecting and decoding are the point
    if res["fps"] is None or res["fps"] < MIN_FPS:
        bad.append("%s fps decoded" % (None if res["fps"] is None else "%.1f" % res["fps"]))
    if res["channels"] != 2:
        bad.append("audio decoded with %s channels" % res["channels"])
    if not res["audio"]:
        bad.append("no audio decoded")
    if r["max_lost"] is not None and res["lost"] is not None and res["lost"] > r["max_lost"]:
        bad.append("%d packets lost" % res["lost"])
    missing = r["expect"] - set(res["kinds"])
    if missing:
        bad.append("feedback never reached the estimator: %s (saw %s)" % (", ".join(sorted(missing)),
                                                                         ", ".join(res["kinds"]) or "none"))
    return bad


def fmt(v, spec=""):
    return "-" if v is None else format(v, spec)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build/src/cli/trellicast-cli"))
    ap.add_argument("--pion", default=os.path.join(ROOT, "build/tools/receivers/pion-receiver"),
                    help="the built pion receiver (CMake target pion-receiver)")
    ap.add_argument("--rows", default="", help="only rows whose name matches this regular expression")
    ap.add_argument("--logs", default="/tmp/tc-interop-matrix")
    args = ap.parse_args()
    if os.geteuid() != 0 or not enter_namespace():
        print("skipped: needs root for a private network namespace (every packet on its loopback)")
        return SKIP
    os.makedirs(args.logs, exist_ok=True)
    ingest_dtls = ingest_supports_dtls_options()
    if os.access(args.pion, os.X_OK):
        RECEIVERS["pion"] = [args.pion, "--decoder", os.path.join(ROOT, "tools/receivers/decode.py")]
    failed, ran = [], 0
    print("%-44s %6s %6s %5s %4s %5s %6s %5s  %s" % ("row", "fps", "first", "conn", "ch", "lost", "frames",
                                                      "keyfr", "feedback / dtls"))
    for r in ROWS:
        if args.rows and not re.search(args.rows, r["name"]):
            continue
        if r["receiver"] == "aiortc" and r["dtls"] and not ingest_dtls:
            print("%-44s skipped: the aiortc ingest has no --dtls-drop/--dtls-role yet" % r["name"])
            continue
        if r["receiver"] == "pion" and not RECEIVERS["pion"]:
            print("%-44s skipped: no pion receiver at %s (needs golang-go and golang-github-pion-webrtc.v3-dev, "
                  "then the pion-receiver target)" % (r["name"], args.pion))
            continue
        ran += 1
        t0 = time.monotonic()
        try:
            res, bad = run_row(r, args.cli, args.logs)
        except RuntimeError as e:
            res, bad = {}, [str(e)]
        extra = json.dumps(res.get("dtls")) if r["dtls"] else ",".join(res.get("kinds", []))
        print("%-44s %6s %6s %5s %4s %5s %6s %5s  %s  (%.0f s)%s" % (
            r["name"], fmt(res.get("fps"), ".1f"), fmt(res.get("first_after_connect"), ".2f"),
            fmt(res.get("connect_after_answer"), ".2f"), fmt(res.get("channels")), fmt(res.get("lost")),
            fmt(res.get("frames")), fmt(res.get("keyframes")), extra, time.monotonic() - t0,
            "" if not bad else "\n    FAIL: " + "; ".join(bad)), flush=True)
        if bad:
            failed.append(r["name"])
    if failed:
        print("matrix: %d of %d rows failed: %s (logs in %s)" % (len(failed), ran, ", ".join(failed), args.logs))
        return 1
    print("matrix: all %d rows passed" % ran)
    return 0


if __name__ == "__main__":
    sys.exit(main())
