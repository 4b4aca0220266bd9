"""Independent WebSocket client of zorb's control port (python3-websocket).

Usage: zorb_client.py PORT [--close] REQUEST... Sends every request on one
connection, then reads as many replies and prints each as compact JSON on its
own line. With --close it then sends a close frame (status 1000) and prints
{"closecode": the status of the close frame that came back (-1 for none),
"ms": how long that took, "ended": 1 when the server then closed the
connection}. With --each every request is sent once the reply to the one
before it came, and each reply gets "ms": the time from its request to it.
Exits 3 when a reply is not JSON, 2 when a reply does not come.
"""
import json
import struct
import sys
import time

import websocket
from websocket import ABNF

port = int(sys.argv[1])
reqs = sys.argv[2:]
close = bool(reqs) and reqs[0] == "--close"
if close:
    reqs = reqs[1:]
each = bool(reqs) and reqs[0] == "--each"
if each:
    reqs = reqs[1:]
ws = websocket.create_connection("ws://127.0.0.1:%d/" % port, timeout=40)
if not each:
    for r in reqs:
        ws.send(r)
for r in reqs:
    t0 = time.monotonic()
    if each:
        ws.send(r)
    try:
        text = ws.recv()
    except Exception as e:  # noqa: BLE001 - any failure is a missing reply
        sys.stderr.write("no reply: %r\n" % e)
        sys.exit(2)
    try:
        obj = json.loads(text)
    except ValueError:
        sys.stderr.write("reply is not JSON: %r\n" % text)
        sys.exit(3)
    if each:
        obj["ms"] = int((time.monotonic() - t0) * 1000)
    print(json.dumps(obj, separators=(",", ":")))
    sys.stdout.flush()
if close:
    ws.sock.settimeout(10)
    t0 = time.monotonic()
    ws.send_close(websocket.STATUS_NORMAL, b"")
    code = -1
    try:
        frame = ws.recv_frame()
        if frame is not None and frame.opcode == ABNF.OPCODE_CLOSE and len(frame.data) >= 2:
            code = struct.unpack("!H", frame.data[:2])[0]
    except Exception:  # noqa: BLE001 - no close frame came back
        pass
    ms = int((time.monotonic() - t0) * 1000)
    ended = 0
    try:
        ended = 1 if ws.sock.recv(1) == b"" else 0
    except Exception:  # noqa: BLE001 - a reset also ends it
        ended = 1
    print(json.dumps({"closecode": code, "ms": ms, "ended": ended}, separators=(",", ":")))
    sys.stdout.flush()
    sys.exit(0)
ws.shutdown()
