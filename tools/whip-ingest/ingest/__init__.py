"""The local WHIP ingest, run by ../whip_ingest.py.

cli       options, logging, start
server    the HTTP side: WHIP POST/DELETE, keyframe requests, /stats, fault modes
session   one session: peer connection, keyframe requests, frame timing
receiver  wraps aiortc's receiver: counters, simulated loss and delay
decoding  the decoder threads: decode errors, stamps, recording tap
recorder  writes what arrived to a file
stats     per-session counters
stamps    reads the latency stamps drawn on the screen
<<<<<<< HEAD
access    who may use it: the Host allow-list, no web page (Origin)
=======
dtls_wire DTLS datagrams on the wire: drops and record counts
>>>>>>> h/dtls
patches   changes to aiortc/aioice (loopback ICE, tolerant header extensions,
          our decoder thread)
"""
