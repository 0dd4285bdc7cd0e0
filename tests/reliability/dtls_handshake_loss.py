#!/usr/bin/python3
"""DTLS handshake loss: trellicast-cli publishes to the local ingest, once as
the DTLS server (the ingest answers a=setup:active) and once as the client
(passive), first with no loss and then with each handshake datagram of each
direction dropped in turn (the ingest's --dtls-drop). Every case must reach
Connected at both ends within the limit of the answer and decode video, and
the ingest must never see a record twice (duplicate_records_in 0); without
loss every datagram from the publisher must end a flight, i.e. each flight
arrived as one datagram."""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import e2e  # noqa: E402  (Xvfb, PulseAudio, sources, ingest)

# The publisher's role for each --dtls-role of the ingest.
ROLES = (("server", "active"), ("client", "passive"))
# The last message of a flight: ClientHello, HelloVerifyRequest,
# ServerHelloDone, or anything under epoch 1 (the Finished).
FLIGHT_ENDS = {"hs1", "hs3", "hs14"}


def ends_flight(item):
    return item in FLIGHT_ENDS or (item.startswith("e") and item[1:].isdigit() and item != "e0")


def handshake_datagrams(contents):
    """How many datagrams of a direction carried the handshake (not the
    encrypted alerts of the close)."""
    return sum(1 for d in contents if any(x.startswith("hs") or x == "ccs" for x in d))


def run_case(env, args, role, drop):
    ingest_args = ["--dtls-role", role] + (["--dtls-drop", drop] if drop else [])
    env.ingest_args = ingest_args
    env._ingest()  # a fresh ingest for this case; env.whip_url follows it
    ingest = env.ingest
    name = "%s-%s" % (role, (drop or "none").replace(":", ""))
    try:
        with open(os.path.join(args.logs, name + ".log"), "w") as logf:
            p = subprocess.Popen([args.cli, "publish", "--whip-url", env.whip_url, "--quality", "p540"],
                                 env=env.media_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            lines = e2e.Lines(p.stdout, logf)
            t_answer, _ = lines.wait_for(r"WHIP resource URL", 30)
            t_conn = None
            if t_answer is not None:
                t_conn, _ = lines.wait_for(r"peer connection state -> Connected", args.within + 3)
            # Until a picture decodes: after a lost last flight of ours the
            # ingest has its keys a second late and the keyframe follows its
            # first RTCP.
            deadline = time.monotonic() + 6
            while time.monotonic() < deadline and not env.stats()["sessions"][-1].get("first_frame_time"):
                time.sleep(0.2)
            p.send_signal(signal.SIGTERM)
            try:
                rc = p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                rc = p.wait()
        sess = env.stats()["sessions"][-1]
    finally:
        ingest.send_signal(signal.SIGTERM)
        ingest.wait(timeout=10)
    problems = []
    pub = t_conn - t_answer if t_conn is not None and t_answer is not None else None
    if pub is None or pub > args.within:
        problems.append("publisher Connected %s" % ("at +%.2f s" % pub if pub is not None else "never"))
    ing = None
    if sess.get("connected_time") and sess.get("answer_time"):
        ing = sess["connected_time"] - sess["answer_time"]
    if ing is None or ing > args.within:
        problems.append("ingest connected %s" % ("at +%.2f s" % ing if ing is not None else "never"))
    dtls = sess["dtls"]
    if dtls["duplicate_records_in"] != 0:
        problems.append("%d records arrived twice" % dtls["duplicate_records_in"])
    if drop and dtls["dropped"] != 1:
        problems.append("%d datagrams dropped instead of 1" % dtls["dropped"])
    if sess.get("video_frames_decoded", 0) == 0:
        problems.append("no video decoded")
    if rc != 0:
        problems.append("publisher exit %d" % rc)
    print("dtls-handshake-loss: publisher %s, drop %s: publisher +%s s, ingest +%s s, datagrams in %d out %d, "
          "%d records, %d twice, %s: %s" % (
              "server" if role == "active" else "client", drop or "none",
              "%.2f" % pub if pub is not None else "-", "%.2f" % ing if ing is not None else "-",
              dtls["datagrams_in"], dtls["datagrams_out"], dtls["records_in"], dtls["duplicate_records_in"],
              dtls["contents_in"], "; ".join(problems) or "ok"), flush=True)
    return problems, dtls


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build/src/cli/trellicast-cli"))
    ap.add_argument("--within", type=float, default=2.0, help="seconds from the answer to Connected")
    ap.add_argument("--logs", default="/tmp/tc-reliability-logs/dtls-handshake-loss")
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    env = e2e.Env(960, 540, args.logs)
    failed = []
    try:
        for publisher, role in ROLES:
            problems, dtls = run_case(env, args, role, None)
            split = [d for d in dtls["contents_in"][:handshake_datagrams(dtls["contents_in"])]
                     if not d or not ends_flight(d[-1])]
            if split:
                problems.append("flights split over datagrams: %s" % split)
            # Our largest flight must fit a 1200-byte path MTU with room to spare
            # (IPv6 and UDP headers take 48).
            largest = max(dtls["sizes_in"][:handshake_datagrams(dtls["contents_in"])], default=0)
            print("dtls-handshake-loss: publisher %s: largest handshake datagram %d bytes" % (publisher, largest))
            if largest > 1100:
                problems.append("a handshake datagram of %d bytes" % largest)
            if problems:
                failed.append((publisher, "none", problems))
            # One case per handshake datagram of each direction, as counted without loss.
            for direction in ("in", "out"):
                for n in range(1, handshake_datagrams(dtls["contents_" + direction]) + 1):
                    drop = "%s:%d" % (direction, n)
                    problems, _ = run_case(env, args, role, drop)
                    if problems:
                        failed.append((publisher, drop, problems))
    finally:
        env.close()
    for publisher, drop, problems in failed:
        print("dtls-handshake-loss: FAIL publisher %s, drop %s: %s" % (publisher, drop, "; ".join(problems)))
    print("dtls-handshake-loss: %s" % ("PASS" if not failed else "FAIL"))
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())
