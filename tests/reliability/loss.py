#!/usr/bin/python3
"""Loss test: trellicast-cli publishes p1080 to the ingest in a network
namespace of its own, joined to ours by a veth pair, while 5 % of the UDP
packets toward the ingest are dropped at random (and, where the kernel has
sch_netem, 20 ms of delay each way: 40 ms RTT; without netem the ingest holds
incoming RTP and its NACKs/PLIs 20 ms each). Passes when at least 99 % of
the frames the engine sent were decoded, with at most 5 keyframes a minute,
and the ingest's NACKs were answered.

Needs root, `ip netns` and nftables (or netem). Exit 77 when it cannot run.
"""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import e2e  # noqa: E402  (Xvfb, PulseAudio, picture and tone sources)

SKIP = 77
GOAL_DECODED = 0.99
GOAL_KEYFRAMES_PER_MIN = 5.0


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stdout.strip()))
    return r.returncode == 0


class LossyLink:
    """A namespace holding one end of a veth pair; loss toward it."""

    def __init__(self, loss_pct, delay_ms):
        pid = os.getpid() % 100000
        net = 16 + os.getpid() % 200
        self.ns, self.host_if, self.ns_if = "tcloss%d" % pid, "tcl%dh" % pid, "tcl%dn" % pid
        self.host_ip, self.ns_ip = "10.214.%d.1" % net, "10.214.%d.2" % net
        self.created = False
        sh("ip netns add " + self.ns)
        self.created = True
        x = "ip netns exec %s " % self.ns
        sh("ip link add %s type veth peer name %s" % (self.host_if, self.ns_if))
        sh("ip link set %s netns %s" % (self.ns_if, self.ns))
        sh("ip addr add %s/30 dev %s && ip link set %s up" % (self.host_ip, self.host_if, self.host_if))
        sh(x + "ip addr add %s/30 dev %s" % (self.ns_ip, self.ns_if))
        sh(x + "ip link set %s up && %s ip link set lo up" % (self.ns_if, x))
        # netem when the kernel has it (loss + delay on our egress, delay on theirs);
        # else loss alone with nftables' random number generator.
        half = delay_ms / 2
        self.netem = (loss_pct > 0 or delay_ms > 0) and sh("tc qdisc add dev %s root netem loss %g%% delay %gms" % (self.host_if, loss_pct, half),
                        check=False) and sh(x + "tc qdisc add dev %s root netem delay %gms" % (self.ns_if, half),
                                            check=False)
        if not self.netem and loss_pct > 0:
            sh("tc qdisc del dev %s root" % self.host_if, check=False)
            sh(x + "nft add table inet tcloss")
            sh(x + "nft add chain inet tcloss input '{ type filter hook input priority 0; }'")
            sh(x + "nft add rule inet tcloss input meta l4proto udp numgen random mod 100 '<' %d drop"
               % int(loss_pct))

    def set_up(self, up):
        sh("ip link set %s %s" % (self.host_if, "up" if up else "down"))

    def close(self):
        sh("ip link del " + self.host_if, check=False)
        if self.created:
            sh("ip netns del " + self.ns, check=False)


class LoopbackForward:
    """127.0.0.1:PORT relayed to the ingest's HTTP side behind the link: the
    engine speaks plain http only to this machine, while the media still
    takes the link."""

    def __init__(self, target):
        self.target = target
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.sock.close()


class NetnsEnv(e2e.Env):
    """The screen, sound and sources of the benchmark; the ingest behind the
    link, its HTTP side reached through 127.0.0.1."""

    def __init__(self, link, logdir, ingest_args=()):
        self.link = link
        self.forward = None
        super().__init__(1920, 1080, logdir, ingest_args)

    def _ingest(self, receiver=None):
        super()._ingest(launcher=["ip", "netns", "exec", self.link.ns], host=self.link.ns_ip, receiver=receiver)
        m = re.match(r"http://([^/:]+):(\d+)(/.*)", self.whip_url)
        self.forward = LoopbackForward((m.group(1), int(m.group(2))))
        self.whip_url = "http://127.0.0.1:%d%s" % (self.forward.port, m.group(3))

    def close(self):
        super().close()
        if self.forward:
            self.forward.close()

    def media_env(self):
        env = super().media_env()
        env.pop("TRELLICAST_ICE_LOOPBACK", None)
        return env


def frames_sent(lines):
    """Frames the engine sent: its once-a-second stats, plus the last part
    second before the sender stopped at the last period's rate."""
    total, last_t, last_fps = 0, None, 0
    for _, line in lines:
        if not line:
            continue
        m = re.search(r"stats: video (\d+) fps", line)
        if m:
            total += int(m.group(1))
            last_t, last_fps = e2e.log_time(line), int(m.group(1))
        elif "video sender task exiting" in line and last_t is not None:
            t = e2e.log_time(line)
            if t is not None and 0 <= t - last_t < 1.5:
                total += round(last_fps * min(t - last_t, 1.0))
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build-bench/src/cli/trellicast-cli"))
    ap.add_argument("--duration", type=float, default=60.0)
    ap.add_argument("--quality", default="p1080")
    ap.add_argument("--loss", type=float, default=5.0, help="percent")
    ap.add_argument("--delay", type=float, default=40.0,
                    help="round trip, ms (netem; without it the ingest delays RTP and its feedback)")
    ap.add_argument("--logs", default="/tmp/tc-reliability-logs")
    args = ap.parse_args()
    if os.geteuid() != 0 or subprocess.run("command -v ip nft", shell=True, stdout=subprocess.DEVNULL).returncode:
        print("loss: SKIP (needs root, iproute2 and nftables)")
        return SKIP
    os.makedirs(args.logs, exist_ok=True)
    link = None
    env = None
    try:
        link = LossyLink(args.loss, args.delay)
        # Without netem the ingest holds the media path's packets for the round trip.
        env = NetnsEnv(link, args.logs, [] if link.netem or not args.delay else ["--delay", "%g" % args.delay])
        time.sleep(1.0)
        logf = open(os.path.join(args.logs, "publisher.log"), "w")
        p = subprocess.Popen([args.cli, "publish", "--whip-url", env.whip_url, "--quality", args.quality,
                              "--duration", str(args.duration)], env=env.media_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        lines = e2e.Lines(p.stdout, logf)
        rc = p.wait(timeout=args.duration + 60)
        time.sleep(0.5)
        stats = env.stats()
    finally:
        if env:
            env.close()
        if link:
            link.close()
    sess = stats["sessions"][-1] if stats["sessions"] else {}
    sent = frames_sent(lines.lines)
    decoded = sess.get("video_frames_decoded", 0)
    ratio = decoded / sent if sent else 0.0
    nacks, nacked = sess.get("nacks_sent", 0), sess.get("nacked_packets", 0)
    keyframes, plis = sess.get("keyframes", 0), sess.get("plis_sent", 0)
    print("loss: %s, %.0f s, %g%% loss toward the ingest%s" % (
        args.quality, args.duration, args.loss, ", %g ms RTT (netem)" % args.delay if link.netem
        else " (nftables; no netem in this kernel), %g ms RTT simulated by the ingest on RTP, NACKs and PLIs"
        % args.delay))
    print("loss: sent %d frames, decoded %d (%.2f%%), decode errors %d, keyframes %d, PLIs %d, "
          "NACKs %d for %d packets, RTP packets %d, publisher exit %d" % (
              sent, decoded, 100 * ratio, sess.get("decode_errors", 0), keyframes, plis, nacks, nacked,
              sess.get("video_rtp_packets", 0), rc))
    rtx = sess.get("nack_to_rtx_ms") or {}
    asked = sess.get("nacked_distinct")
    print("loss: %s packets asked for, %s retransmissions in; NACK to retransmission median %s ms, p95 %s ms, "
          "max %s ms" % (asked, sess.get("rtx_received"), *("%.1f" % rtx[k] if rtx.get(k) is not None else "-"
                                                             for k in ("median", "p95", "max"))))
    minutes = args.duration / 60.0
    print("loss: per minute: %.1f keyframes, %.1f PLIs" % (keyframes / minutes, plis / minutes))
    ok = rc == 0 and ratio >= GOAL_DECODED and keyframes / minutes <= GOAL_KEYFRAMES_PER_MIN and nacks > 0
    print("loss: %s (goal: >= %g%% decoded, <= %g keyframes per minute, NACKs answered)" % (
        "PASS" if ok else "FAIL", GOAL_DECODED * 100, GOAL_KEYFRAMES_PER_MIN))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
