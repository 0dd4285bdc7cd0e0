#!/usr/bin/python3
"""Decodes one session's H.264 and Opus RTP with stock GStreamer and reports
what it decoded. The receiver process writes the stack's RTP to the two UDP
ports this prints first ({"video_port": N, "audio_port": N}); afterwards one
JSON line of counters whenever they change (at most every 100 ms).

Run with /usr/bin/python3 (Debian's python3-gi)."""

import argparse
import json
import socket
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--video-pt", type=int, required=True)
    ap.add_argument("--audio-pt", type=int, required=True)
    args = ap.parse_args()
    Gst.init(None)

    counts = {"video_frames_decoded": 0, "keyframes": 0, "decode_errors": 0, "audio_frames_decoded": 0,
              "audio_sample_rate": 0, "audio_channels": 0, "width": 0, "height": 0,
              "first_frame_time": None, "last_frame_time": None, "frame_arrivals": []}
    lock = threading.Lock()
    dirty = threading.Event()

    socks = []
    for _ in range(2):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind(("127.0.0.1", 0))
        socks.append(s)

    # The jitter buffer puts retransmitted packets back in order; it never
    # asks for anything itself (the stack under test does that).
    pipe = Gst.parse_launch(
        "udpsrc name=vsrc caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=%d\" "
        "! rtpjitterbuffer latency=100 do-lost=true ! rtph264depay name=vdepay ! h264parse "
        "! avdec_h264 name=vdec ! fakesink sync=false "
        "udpsrc name=asrc caps=\"application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=%d,"
        "encoding-params=(string)2\" ! rtpjitterbuffer latency=60 ! rtpopusdepay ! opusdec name=adec "
        "! fakesink sync=false" % (args.video_pt, args.audio_pt))
    ports = [s.getsockname()[1] for s in socks]
    for name, s in (("vsrc", socks[0]), ("asrc", socks[1])):
        # The GSocket owns the descriptor from here on.
        pipe.get_by_name(name).set_property("socket", Gio.Socket.new_from_fd(s.detach()))

    def on_access_unit(_pad, info):
        if not info.get_buffer().has_flags(Gst.BufferFlags.DELTA_UNIT):
            with lock:
                counts["keyframes"] += 1
        return Gst.PadProbeReturn.OK

    def on_picture(pad, info):
        now = time.time()
        with lock:
            counts["video_frames_decoded"] += 1
            if counts["first_frame_time"] is None:
                counts["first_frame_time"] = now
                caps = pad.get_current_caps()
                if caps:
                    st = caps.get_structure(0)
                    counts["width"], counts["height"] = st.get_int("width")[1], st.get_int("height")[1]
            counts["last_frame_time"] = now
            counts["frame_arrivals"].append([None, now])
        dirty.set()
        return Gst.PadProbeReturn.OK

    def on_audio(pad, info):
        with lock:
            counts["audio_frames_decoded"] += 1
            if not counts["audio_channels"]:
                caps = pad.get_current_caps()
                if caps:
                    st = caps.get_structure(0)
                    counts["audio_channels"] = st.get_int("channels")[1]
                    counts["audio_sample_rate"] = st.get_int("rate")[1]
        dirty.set()
        return Gst.PadProbeReturn.OK

    pipe.get_by_name("vdepay").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_access_unit)
    pipe.get_by_name("vdec").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_picture)
    pipe.get_by_name("adec").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_audio)

    loop = GLib.MainLoop()

    def on_message(_bus, msg):
        # The decoder reports a picture it could not decode as a warning
        # (an error once too many came in a row).
        if msg.type in (Gst.MessageType.WARNING, Gst.MessageType.ERROR) and msg.src.get_name() == "vdec":
            with lock:
                counts["decode_errors"] += 1
            dirty.set()
        elif msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            sys.stderr.write("decode: %s (%s)\n" % (err.message, dbg))
        return True

    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    pipe.set_state(Gst.State.PLAYING)
    print(json.dumps({"video_port": ports[0], "audio_port": ports[1]}), flush=True)

    def report():
        while True:
            dirty.wait()
            dirty.clear()
            with lock:
                line = json.dumps(counts)
            try:
                print(line, flush=True)
            except BrokenPipeError:
                break
            time.sleep(0.1)
    threading.Thread(target=report, daemon=True).start()
    # The receiver closes our standard input when the session ends.
    threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(loop.quit)), daemon=True).start()
    loop.run()
    pipe.set_state(Gst.State.NULL)
    with lock:
        print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    main()
