"""Changes to aiortc and aioice this ingest needs, applied by install()."""

import logging
import struct

import aioice.ice
from aiortc import rtcrtpreceiver
from aiortc import rtp as aiortc_rtp

from . import decoding

log = logging.getLogger("whip-ingest")

# aioice leaves 127.0.0.1 out of its host candidates. A publisher on the same
# machine has no other address in common with us (e.g. in a container without
# a network), so put loopback first.
_original_get_host_addresses = aioice.ice.get_host_addresses


def _host_addresses_with_loopback(use_ipv4, use_ipv6):
    addresses = _original_get_host_addresses(use_ipv4, use_ipv6)
    if use_ipv4 and "127.0.0.1" not in addresses:
        addresses.insert(0, "127.0.0.1")
    return addresses


# aiortc raises on a header extension whose length it does not expect, and the
# exception ends the whole transport. Ignore the extensions of such a packet
# and keep the packet.
_original_extensions_get = aiortc_rtp.HeaderExtensionsMap.get


def _tolerant_extensions_get(self, extension_profile, extension_value):
    try:
        return _original_extensions_get(self, extension_profile, extension_value)
    except (struct.error, ValueError, UnicodeDecodeError) as exc:
        log.debug("ignoring malformed RTP header extension: %s", exc)
        return aiortc_rtp.HeaderExtensions()


def install():
    """Applies every change; call once before the first peer connection."""
    aioice.ice.get_host_addresses = _host_addresses_with_loopback
    aiortc_rtp.HeaderExtensionsMap.get = _tolerant_extensions_get
    rtcrtpreceiver.decoder_worker = decoding.decoder_worker
