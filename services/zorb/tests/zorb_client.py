"""Independent WebSocket client of zorb's control port (python3-websocket).

Usage: zorb_client.py PORT REQUEST... Sends every request on one connection,
then reads as many replies and prints each as compact JSON on its own line.
Exits 3 when a reply is not JSON, 2 when a reply does not come.
"""
import json
import sys

import websocket

port = int(sys.argv[1])
reqs = sys.argv[2:]
ws = websocket.create_connection("ws://127.0.0.1:%d/" % port, timeout=40)
for r in reqs:
    ws.send(r)
for _ in reqs:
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
    print(json.dumps(obj, separators=(",", ":")))
    sys.stdout.flush()
ws.shutdown()
