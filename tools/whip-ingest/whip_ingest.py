#!/usr/bin/python3
"""A local WHIP ingest: an independent WebRTC peer that accepts a published
stream, decodes it and reports what arrived.

It answers WHIP (RFC 9725) offers on POST, ends sessions on DELETE of the
resource it handed out, and serves per-session statistics as JSON on
GET /stats. Fault modes make it misbehave on purpose for tests.

Run it with Debian's interpreter (/usr/bin/python3), which sees the
python3-aiortc, python3-aiohttp and python3-av packages. The code is in the
package ingest/ next to this file; `--help` says everything.
"""

import sys

try:
    import aiohttp  # noqa: F401
    import aioice  # noqa: F401
    import aiortc  # noqa: F401
    import av  # noqa: F401
except ImportError as exc:  # pragma: no cover - depends on the machine
    sys.stderr.write(
        "whip-ingest: %s\nInstall python3-aiortc, python3-aiohttp and python3-av and run with "
        "/usr/bin/python3.\n" % exc
    )
    sys.exit(2)

from ingest.cli import main  # noqa: E402 - the package next to this file

if __name__ == "__main__":
    sys.exit(main())
