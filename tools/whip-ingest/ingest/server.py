"""The WHIP endpoint, the resources it hands out, and /stats."""

import asyncio
import logging
import os
import signal
import time
import uuid

from aiohttp import web
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import is_rtx
from aiortc.mediastreams import MediaStreamError

from . import decoding, dtls_blackhole
from .access import Access
from .dtls_wire import DtlsWire
from .receiver import instrument
from .recorder import Recorder
from .session import Session
from .stats import SessionStats

log = logging.getLogger("whip-ingest")


class Ingest:
    def __init__(self, args):
        self.args = args
        self.sessions = {}  # id -> Session, in creation order
        self.posts = 0
        self.deletes = 0
        self.record_count = 0
        self.hanging = set()

    # Paths ------------------------------------------------------------------
    @property
    def path(self):
        return self.args.path

    def resource_path(self, session_id):
        return "%s/%s" % (self.path.rstrip("/"), session_id)

    def location_for(self, request, session_id):
        if self.args.location is not None:
            return self.args.location
        rel = self.resource_path(session_id)
        if self.args.absolute_location:
            return "%s://%s%s" % (request.scheme, request.host, rel)
        return rel

    # Handlers -----------------------------------------------------------------
    async def handle_post(self, request):
        self.posts += 1
        args = self.args
        if args.hang:
            # Accept the request, never answer: the client's time-out is what
            # is being tested. Ends when the server shuts down.
            task = asyncio.current_task()
            self.hanging.add(task)
            try:
                await asyncio.Event().wait()
            finally:
                self.hanging.discard(task)
        content_type = request.headers.get("Content-Type", "")
        if content_type.split(";")[0].strip().lower() != "application/sdp":
            return web.Response(status=415, text="Content-Type must be application/sdp\n")
        offer = await request.text()
        status = args.status if args.status is not None else 201
        fake_body = args.body if args.body is not None else args.answer
        if not 200 <= status <= 299:
            return web.Response(status=status, text=args.body or "")

        session_id = uuid.uuid4().hex
        stats = SessionStats(session_id, args.timestamps, args.read_stamps, args.keep_pictures, args.keep_every,
                             args.av_events if args.read_stamps else None)
        stats.dtls = DtlsWire(args.dtls_drop)
        if fake_body is not None:
            session = Session(session_id, stats)
            stats.state = "fake"
            body = fake_body
        else:
            if not offer.strip().startswith("v="):
                return web.Response(status=400, text="body is not an SDP offer\n")
            try:
                session, body = await self.negotiate(session_id, stats, offer)
            except Exception as exc:  # noqa: BLE001 - the client is told what went wrong
                log.warning("offer rejected: %s", exc)
                return web.Response(status=400, text="offer rejected: %s\n" % exc)
        self.sessions[session_id] = session
        headers = {"Content-Type": "application/sdp"}
        if not args.no_location:
            headers["Location"] = self.location_for(request, session_id)
        log.info("session %s created", session_id)
        response = web.Response(status=status, headers=headers, text=body)
        for link in args.ice_server:
            response.headers.add("Link", link)
        return response

    async def negotiate(self, session_id, stats, offer_sdp):
        servers = [RTCIceServer(urls=self.args.stun)] if self.args.stun else []
        pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        recorder = None
        if self.args.record:
            path = self.args.record
            if self.record_count:
                stem, ext = os.path.splitext(path)
                path = "%s-%d%s" % (stem, self.record_count + 1, ext)
            self.record_count += 1
            with_audio = any(line.startswith("m=audio") for line in offer_sdp.splitlines())
            recorder = Recorder(path, with_audio)
        session = Session(session_id, stats, pc, recorder)

        @pc.on("connectionstatechange")
        async def on_state():
            with stats.lock:
                stats.state = pc.connectionState
                if pc.connectionState == "connected" and stats.connected_time is None:
                    stats.connected_time = time.time()
            log.info("session %s: %s", session_id, pc.connectionState)
            if pc.connectionState == "failed":
                # The publisher is gone without a DELETE; free the session.
                asyncio.ensure_future(session.close())

        @pc.on("track")
        def on_track(track):
            decoding.register(track, session)
            receiver = next((t.receiver for t in pc.getTransceivers() if t.receiver.track is track), None)
            if receiver is not None:
                instrument(session, receiver, track.kind, self.args)
            session.tasks.append(asyncio.ensure_future(self.consume(session, track)))

        try:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
            # Between ICE and DTLS before ICE can start (setLocalDescription).
            for transceiver in pc.getTransceivers():
                stats.dtls.attach(transceiver._transport.transport)
                if self.args.dtls_role:
                    # aiortc writes a=setup from this and keeps to it.
                    transceiver._transport._set_role("client" if self.args.dtls_role == "active" else "server")
            if self.args.dtls_blackhole:
                dtls_blackhole.install(pc)
            if self.args.no_rtx:
                drop_rtx(pc)
            answer = await pc.createAnswer()
            await pc.setLocalDescription(answer)  # gathers candidates
        except Exception:
            await session.close()
            raise
        if self.args.pli_every:
            session.tasks.append(asyncio.ensure_future(self.pli_loop(session, self.args.pli_every)))
        stats.answer_time = time.time()
        return session, pc.localDescription.sdp

    async def consume(self, session, track):
        stats = session.stats
        try:
            while True:
                frame = await track.recv()
                if track.kind == "video":
                    stats.video_frame(frame)
                else:
                    stats.audio_frame(frame)
                    if session.recorder is not None:
                        session.recorder.write_audio(frame)
        except MediaStreamError:
            pass
        finally:
            decoding.forget(track)

    async def pli_loop(self, session, every):
        while True:
            await asyncio.sleep(every)
            await session.send_keyframe_request("pli")

    def find(self, request):
        """The session of a live resource; a deleted one is gone (its
        statistics stay in /stats)."""
        session = self.sessions.get(request.match_info["id"])
        if session is None or session.stats.delete_received:
            return None
        return session

    async def handle_delete(self, request):
        self.deletes += 1
        session = self.find(request)
        if session is None:
            return web.Response(status=404, text="no such session\n")
        with session.stats.lock:
            session.stats.delete_received = True
        await session.close()
        log.info("session %s deleted", session.id)
        return web.Response(status=200)

    async def handle_keyframe(self, request):
        session = self.find(request)
        if session is None:
            return web.Response(status=404, text="no such session\n")
        kind = request.query.get("kind", "pli").lower()
        if kind not in ("pli", "fir"):
            return web.Response(status=400, text="kind must be pli or fir\n")
        if not await session.send_keyframe_request(kind):
            return web.Response(status=409, text="no video received yet\n")
        return web.Response(status=200)

    async def handle_patch(self, request):
        # No trickle ICE: candidates travel in the offer and answer only.
        return web.Response(status=405, headers={"Allow": "DELETE"})

    async def handle_stats(self, request):
        body = {
            "posts": self.posts,
            "deletes": self.deletes,
            "sessions": [s.stats.to_json() for s in self.sessions.values()],
        }
        return web.json_response(body)

    async def handle_options(self, request):
        return web.Response(
            status=204,
            headers={"Accept-Post": "application/sdp", "Allow": "OPTIONS, POST"},
        )

    async def shutdown(self):
        for task in list(self.hanging):
            task.cancel()
        await asyncio.gather(*(s.close() for s in self.sessions.values()), return_exceptions=True)


def drop_rtx(pc):
    """Takes the retransmission formats out of what the receivers accept, so
    the answer has neither rtx payload types nor an FID group, while NACK
    feedback stays on the codecs."""
    for transceiver in pc.getTransceivers():
        transceiver._codecs = [c for c in transceiver._codecs if not is_rtx(c)]


async def serve(args):
    ingest = Ingest(args)
    access = Access(args.host)
    app = web.Application(client_max_size=1 << 20, middlewares=[access.middleware])
    base = args.path.rstrip("/") or ""
    app.router.add_post(args.path, ingest.handle_post)
    app.router.add_route("OPTIONS", args.path, ingest.handle_options)
    app.router.add_delete(base + "/{id}", ingest.handle_delete)
    app.router.add_route("PATCH", base + "/{id}", ingest.handle_patch)
    app.router.add_post(base + "/{id}/keyframe", ingest.handle_keyframe)
    app.router.add_get("/stats", ingest.handle_stats)

    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, reuse_address=True)
    try:
        await site.start()
    except OSError as exc:
        log.error("cannot listen on %s:%d: %s", args.host, args.port, exc.strerror or exc)
        await runner.cleanup()
        return 1
    port = site._server.sockets[0].getsockname()[1]
    access.listening_on(port)
    host = "[%s]" % args.host if ":" in args.host else args.host
    print("whip-ingest listening on http://%s:%d%s" % (host, port, args.path), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    log.info("shutting down")
    await ingest.shutdown()
    await runner.cleanup()
    return 0
