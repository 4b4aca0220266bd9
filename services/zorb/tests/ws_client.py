"""Independent WebSocket client for the server tests (python3-websocket).

Usage: ws_client.py PORT CASE. Exits 0 when the case passes; says why on
standard error otherwise.
"""
import base64
import hashlib
import socket
import sys

import websocket
from websocket import ABNF

PORT = int(sys.argv[1])
CASE = sys.argv[2]
URL = "ws://127.0.0.1:%d/ctl" % PORT


def fail(msg):
    sys.stderr.write("FAIL %s: %s\n" % (CASE, msg))
    sys.exit(1)


def connect(**kw):
    return websocket.create_connection(URL, timeout=20, **kw)


def closed_by_server(ws):
    """True when the server ends the connection instead of answering."""
    try:
        while True:
            frame = ws.recv_frame()
            if frame is None or frame.opcode == ABNF.OPCODE_CLOSE:
                return True
    except (websocket.WebSocketConnectionClosedException, ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def raw_upgrade(key="dGhlIHNhbXBsZSBub25jZQ==", extra=""):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    s.sendall(("GET /ctl HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n" % (key, extra)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    return s, head


def case_accept():
    # The key and accept value of RFC 6455 section 1.3, and our own digest of it.
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    if want != b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=":
        fail("python digest disagrees with the RFC")
    s, head = raw_upgrade(key)
    expect = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Accept: " + want + b"\r\n\r\n")
    if head != expect:
        fail("handshake answer %r" % head)
    s.close()
    # The library checks the accept value of a random key itself.
    connect().shutdown()


def case_lengths():
    ws = connect()
    for n in (5, 125, 126, 300, 65535, 65536, 70000):
        text = ("%d:" % n + "x" * n)[:n]
        ws.send(text)
        got = ws.recv()
        if got != text:
            fail("echo of %d bytes came back as %d bytes" % (n, len(got)))
    ws.shutdown()


def case_fragments():
    ws = connect()
    ws.send_frame(ABNF.create_frame("abc", ABNF.OPCODE_TEXT, 0))
    ws.send_frame(ABNF.create_frame("def", ABNF.OPCODE_CONT, 0))
    ws.send_frame(ABNF.create_frame("ghi", ABNF.OPCODE_CONT, 1))
    got = ws.recv()
    if got != "abcdefghi":
        fail("joined message %r" % got)
    ws.shutdown()


def case_ping():
    ws = connect()
    ws.ping("are you there")
    frame = ws.recv_frame()
    if frame.opcode != ABNF.OPCODE_PONG or frame.data != b"":
        fail("answer to ping: opcode %d data %r" % (frame.opcode, frame.data))
    ws.send("after ping")
    if ws.recv() != "after ping":
        fail("no echo after the pong")
    ws.shutdown()


def case_unmasked():
    s, head = raw_upgrade()
    if not head.startswith(b"HTTP/1.1 101"):
        fail("no upgrade: %r" % head)
    s.sendall(b"\x81\x05hello")  # no mask bit
    try:
        data = s.recv(100)
    except ConnectionResetError:
        data = b""
    if data != b"":
        fail("server answered an unmasked frame with %r" % data)


def case_limit():
    ws = connect()
    text = "L" * 102396
    ws.send(text)
    got = ws.recv()
    if got != text:
        fail("102396-byte message came back as %d bytes" % len(got))
    ws.send("M" * 102397)
    if not closed_by_server(ws):
        fail("102397-byte message was not refused")


def case_http():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
    s.sendall(b"GET /status?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    try:
        data = s.recv(100)
        fail("plain request got an answer: %r" % data)
    except socket.timeout:
        pass
    s.close()


def case_origin():
    ws = connect(origin="http://localhost:3000")
    ws.send("local page")
    if ws.recv() != "local page":
        fail("no echo for a localhost origin")
    ws.shutdown()
    s, head = raw_upgrade(extra="Origin: http://evil.example\r\n")
    if not head.startswith(b"HTTP/1.1 403"):
        fail("foreign origin got %r" % head)
    if s.recv(100) != b"":
        fail("refused connection stays open")


CASES = {
    "accept": case_accept,
    "lengths": case_lengths,
    "fragments": case_fragments,
    "ping": case_ping,
    "unmasked": case_unmasked,
    "limit": case_limit,
    "http": case_http,
    "origin": case_origin,
}

if __name__ == "__main__":
    CASES[CASE]()
    sys.exit(0)
