"""The stream reaches the ingest through a TURN relay when direct UDP between
publisher and ingest is blocked. A coturn on 127.0.0.2 (libnice never pairs
its relay candidate with a candidate on the TURN server's own address, so it
cannot sit on the ingest's), the local ingest handing it out in a Link header
of its 201, nftables dropping UDP from 127.0.0.1 to 127.0.0.1. One row per
transport to the TURN server. Passes when the publisher connects, the ingest
decodes video, coturn relayed the bytes, the credential appears in no log of
ours, and the direct path was tried and dropped.

Needs root (a private network namespace), nft and coturn: exit 77 otherwise.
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
sys.path.insert(0, HERE)
import e2e  # noqa: E402
from matrix import enter_namespace  # noqa: E402

SKIP = 77
TURN_IP = "127.0.0.2"
TURN_PORT = 3478
USER, SECRET = "tc-relay", "s3cret-not-logged"
REFUSED_SECRET = "oauth-token-not-logged"
SECONDS = 5
MIN_FRAMES = 60
ROWS = ("udp", "tcp")

NFT_RULES = """
table ip tc_turn {
  chain out {
    type filter hook output priority 0; policy accept;
    ip saddr 127.0.0.1 ip daddr 127.0.0.1 meta l4proto udp counter drop
  }
}
"""


def dropped_direct():
    out = subprocess.run(["nft", "list", "table", "ip", "tc_turn"], capture_output=True, text=True).stdout
    m = re.search(r"counter packets (\d+)", out)
    return int(m.group(1)) if m else 0


def relayed_bytes(log_text):
    """Bytes coturn received from the publisher and sent on, summed over
    its usage lines (rb: received bytes, sb: sent bytes)."""
    rb = sum(int(x) for x in re.findall(r"\brb=(\d+)", log_text))
    sb = sum(int(x) for x in re.findall(r"\bsb=(\d+)", log_text))
    return rb, sb


def start_turn(logdir):
    log = open(os.path.join(logdir, "turnserver.log"), "w")
    argv = ["turnserver", "-n", "--listening-ip", TURN_IP, "--relay-ip", TURN_IP, "--listening-port",
            str(TURN_PORT), "--lt-cred-mech", "--user", "%s:%s" % (USER, SECRET), "--realm", "trellicast.test",
            "--allow-loopback-peers", "--no-tls", "--no-dtls", "--no-cli", "--log-file", "stdout", "--simple-log",
            "--stale-nonce=0", "-v"]
    p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
    time.sleep(0.5)
    if p.poll() is not None:
        raise RuntimeError("turnserver did not start (see %s)" % log.name)
    return p


def run_row(transport, cli, logdir):
    rdir = os.path.join(logdir, transport)
    os.makedirs(rdir, exist_ok=True)
    link = '<turn:%s:%d?transport=%s>; rel="ice-server"; username="%s"; credential="%s"' % (
        TURN_IP, TURN_PORT, transport, USER, SECRET)
    problems = []
    turn = start_turn(rdir)
    env = None
    try:
        # A link the publisher must refuse, without showing its secret.
        refused = '<turn:%s:%d>; rel="ice-server"; username="u"; credential="%s"; credential-type="oauth"' % (
            TURN_IP, TURN_PORT, REFUSED_SECRET)
        env = e2e.Env(960, 540, rdir, ingest_args=["--ice-server", refused, "--ice-server", link])
        before = dropped_direct()
        logf = open(os.path.join(rdir, "publisher.log"), "w", buffering=1)
        t0 = time.time()
        p = subprocess.Popen([cli, "publish", "--whip-url", env.whip_url, "--quality", "p540",
                              "--duration", str(SECONDS)],
                             env=dict(env.media_env(), TRELLICAST_LOG="debug"), stdout=logf, stderr=subprocess.STDOUT)
        try:
            rc = p.wait(timeout=SECONDS + 40)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            rc = p.wait()
            problems.append("publisher hung")
        elapsed = time.time() - t0
        time.sleep(0.3)
        st = env.stats()
        dropped = dropped_direct() - before
    finally:
        if env is not None:
            env.close()
        turn.send_signal(signal.SIGTERM)
        try:
            turn.wait(timeout=5)
        except subprocess.TimeoutExpired:
            turn.kill()
            turn.wait()
    pub_log = open(os.path.join(rdir, "publisher.log"), errors="replace").read()
    turn_log = open(os.path.join(rdir, "turnserver.log"), errors="replace").read()
    sess = st["sessions"][-1] if st["sessions"] else {}
    frames = sess.get("video_frames_decoded", 0)
    rb, sb = relayed_bytes(turn_log)
    if rc != 0:
        problems.append("publisher exit %s" % rc)
    if "ICE servers from the ingest: turn:%s:%d?transport=%s" % (TURN_IP, TURN_PORT, transport) not in pub_log:
        problems.append("the publisher did not log the ingest's TURN server")
    if SECRET in pub_log or REFUSED_SECRET in pub_log:
        problems.append("a credential is in the publisher's log")
    if "ICE server from the ingest refused" not in pub_log:
        problems.append("the publisher did not warn about the refused link")
    if frames < MIN_FRAMES:
        problems.append("ingest decoded %d frames (want %d or more)" % (frames, MIN_FRAMES))
    if rb < 200_000 or sb < 200_000:
        problems.append("coturn relayed %d bytes in, %d out (want the stream)" % (rb, sb))
    if dropped == 0:
        problems.append("no direct UDP packet was dropped: the block did not apply")
    print("turn/%s: exit %s in %.1f s, %d frames decoded, coturn relayed %d B in / %d B out, %d direct packets "
          "dropped%s" % (transport, rc, elapsed, frames, rb, sb, dropped,
                         "" if not problems else " -- " + "; ".join(problems)))
    return not problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--logs", default="/tmp/tc-turn-relay")
    ap.add_argument("--rows", default=",".join(ROWS), help="transports to the TURN server, comma-separated")
    args = ap.parse_args()
    if os.geteuid() != 0 or not shutil.which("nft"):
        print("turn: SKIP (needs root and nft for a private network namespace)")
        return SKIP
    if not shutil.which("turnserver"):
        print("turn: SKIP (coturn's turnserver is not installed)")
        return SKIP
    if not enter_namespace():
        print("turn: SKIP (could not make a private network namespace)")
        return SKIP
    subprocess.run(["nft", "-f", "-"], input=NFT_RULES, text=True, check=True)
    shutil.rmtree(args.logs, ignore_errors=True)
    os.makedirs(args.logs)
    ok = all([run_row(t, args.cli, args.logs) for t in args.rows.split(",")])
    print("turn: %s%s" % ("PASS" if ok else "FAIL", "" if ok else " (logs in %s)" % args.logs))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
