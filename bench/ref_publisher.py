#!/usr/bin/python3
"""Reference publisher for the end-to-end benchmark: the same job as
trellicast-cli (screen + system sound as H.264 + Opus over WebRTC to a WHIP
endpoint) built only from stock GStreamer elements, so the engine has a
yardstick on the same machine.

  ximagesrc -> videoconvert/videoscale -> x264enc -> rtph264pay -> webrtcbin
  pulsesrc (monitor of the default sink) -> opusenc -> rtpopuspay -^

x264enc runs with the engine's settings: baseline, ultrafast, zerolatency,
the preset's bitrate, keyframes only on request. Logs "WHIP resource URL: ..."
once the ingest answered and "Connected" once the peer connection is up; on
SIGINT/SIGTERM it deletes the WHIP resource and exits.

Run with Debian's /usr/bin/python3 (python3-gi). Set
TRELLICAST_ICE_LOOPBACK=1 to reach an ingest on 127.0.0.1.
"""

import argparse
import os
import signal
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

PRESETS = {
    "p540": (960, 540, 2500),
    "p1080": (1920, 1080, 8000),
    "p1296": (2304, 1296, 12000),
    "p2160": (3840, 2160, 20000),
}


def log(msg):
    sys.stderr.write("%.3f ref-publisher: %s\n" % (time.time(), msg))
    sys.stderr.flush()


class Publisher:
    def __init__(self, url, quality, audio_device):
        self.url = url
        self.resource = None
        self.loop = GLib.MainLoop()
        w, h, kbps = PRESETS[quality]
        audio_src = "pulsesrc" + (" device=%s" % audio_device if audio_device else "")
        desc = (
            "webrtcbin name=pc bundle-policy=max-bundle "
            "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=60/1 "
            "! queue max-size-buffers=2 max-size-time=0 max-size-bytes=0 leaky=downstream "
            "! videoconvert ! videoscale ! video/x-raw,format=I420,width=%d,height=%d "
            "! queue max-size-buffers=2 max-size-time=0 max-size-bytes=0 leaky=downstream "
            "! x264enc speed-preset=ultrafast tune=zerolatency bitrate=%d key-int-max=2147483647 "
            "b-adapt=false bframes=0 threads=0 "
            "! video/x-h264,profile=constrained-baseline "
            "! rtph264pay config-interval=-1 pt=96 aggregate-mode=zero-latency "
            "! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! pc. "
            "%s ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! audioresample "
            "! opusenc bitrate=256000 frame-size=20 ! rtpopuspay pt=111 "
            "! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! pc. "
            % (w, h, kbps, audio_src)
        )
        self.pipeline = Gst.parse_launch(desc)
        self.pc = self.pipeline.get_by_name("pc")
        if os.environ.get("TRELLICAST_ICE_LOOPBACK") == "1":
            # Held for the publisher's life: the binding's reference to the agent
            # must not be the one that goes when this scope ends.
            self.ice = self.pc.get_property("ice-agent")
            self.ice.emit("add-local-ip-address", "127.0.0.1")
            self.ice.set_property("ice-tcp", False)
        self.pc.connect("on-negotiation-needed", self.on_negotiation_needed)
        self.pc.connect("notify::connection-state", self.on_state)
        bus = self.pipeline.get_bus()
        bus.add_signal_watch()
        bus.connect("message", self.on_message)

    def on_message(self, _bus, msg):
        if msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            log("error: %s (%s)" % (err.message, dbg))
            self.loop.quit()
        elif msg.type == Gst.MessageType.LATENCY:
            self.pipeline.recalculate_latency()

    def on_state(self, pc, _pspec):
        state = pc.get_property("connection-state")
        if state == GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
            log("Connected")
        elif state == GstWebRTC.WebRTCPeerConnectionState.FAILED:
            log("connection failed")
            self.loop.quit()

    def on_negotiation_needed(self, pc):
        promise = Gst.Promise.new_with_change_func(self.on_offer, pc, None)
        pc.emit("create-offer", None, promise)

    def on_offer(self, promise, pc, _data):
        promise.wait()
        reply = promise.get_reply()  # kept: the offer lives inside it
        offer = reply.get_value("offer")
        sdp = offer.sdp.as_text()
        pc.emit("set-local-description", offer, None)
        # The offer goes out at once, without waiting for candidates.
        GLib.idle_add(self.post_offer, sdp)

    def post_offer(self, sdp):
        req = urllib.request.Request(self.url, data=sdp.encode(), method="POST",
                                     headers={"Content-Type": "application/sdp"})
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                answer = resp.read().decode()
                self.resource = urllib.parse.urljoin(self.url, resp.headers.get("Location", ""))
        except (urllib.error.URLError, OSError) as exc:
            log("WHIP POST failed: %s" % exc)
            self.loop.quit()
            return False
        _, msg = GstSdp.SDPMessage.new_from_text(answer)
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
        self.pc.emit("set-remote-description", desc, None)
        log("WHIP resource URL: %s" % self.resource)
        return False

    def delete(self):
        if not self.resource:
            return
        try:
            urllib.request.urlopen(urllib.request.Request(self.resource, method="DELETE"), timeout=5).read()
        except (urllib.error.URLError, OSError) as exc:
            log("WHIP DELETE failed: %s" % exc)

    def run(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, self.loop.quit)
        # The counterpart of the engine's start_stream call, for time to first picture.
        log("starting")
        self.pipeline.set_state(Gst.State.PLAYING)
        self.loop.run()
        self.delete()
        self.pipeline.set_state(Gst.State.NULL)
        log("stopped")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--whip-url", required=True)
    p.add_argument("--quality", choices=sorted(PRESETS), default="p1080")
    p.add_argument("--audio-device", help="PulseAudio source (default: the default sink's monitor)")
    args = p.parse_args()
    Gst.init(None)
    Publisher(args.whip_url, args.quality, args.audio_device or "@DEFAULT_MONITOR@").run()


if __name__ == "__main__":
    main()
