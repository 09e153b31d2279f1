"""A small WebSocket client on plain sockets (standard library only), for
the hostile tests: it can send what no browser would (a foreign Origin, an
oversized frame) and can stop reading on purpose."""
import base64
import json
import os
import socket
import struct
import time


class Channel:
    """An open live channel: the socket and the bytes read past a frame."""

    def __init__(self, sock, pending):
        self.sock = sock
        self.pending = pending

    def sendall(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


class Refused(Exception):
    def __init__(self, status, text):
        super().__init__(f"{status}: {text!r}")
        self.status = status


def upgrade(host, port, path="/live", origin=None, host_header=None, timeout=5.0):
    """Opens the live channel; returns a Channel, or raises Refused with the
    HTTP status the server answered instead of 101."""
    sock = socket.create_connection((host, port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", f"Host: {host_header or f'{host}:{port}'}", "Upgrade: websocket",
             "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append(f"Origin: {origin}")
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            break
        head += chunk
    status_line = head.split(b"\r\n", 1)[0].decode(errors="replace")
    parts = status_line.split()
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    if status != 101:
        sock.close()
        raise Refused(status, head.decode(errors="replace"))
    return Channel(sock, head.split(b"\r\n\r\n", 1)[1])


def frame_head(length, opcode=0x1, mask=b"\0\0\0\0", long_form=False):
    """The head of a masked client frame that declares `length` bytes of
    payload, in the shortest form of the length field (the 64-bit one with
    long_form), followed by its mask."""
    if length < 126 and not long_form:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536 and not long_form:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    return header + mask


def frame(payload, opcode=0x1):
    """A masked client frame."""
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return frame_head(len(payload), opcode, mask) + masked


def send_text(sock, text):
    sock.sendall(frame(text.encode()))


def _read_exact(sock, count):
    data = sock.pending[:count]
    sock.pending = sock.pending[count:]
    while len(data) < count:
        chunk = sock.sock.recv(max(65536, count - len(data)))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    if len(data) > count:
        sock.pending = data[count:] + sock.pending
        data = data[:count]
    return data


def receive(sock):
    """The next frame from the server: (opcode, payload). Answers pings."""
    while True:
        first, second = _read_exact(sock, 2)
        opcode = first & 0x0F
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", _read_exact(sock, 2))[0]
        elif length == 127:
            length = struct.unpack("!Q", _read_exact(sock, 8))[0]
        payload = _read_exact(sock, length)
        if opcode == 0x9:
            sock.sendall(frame(payload, 0xA))
            continue
        return opcode, payload


def close_code(payload):
    """The status code of a close frame's payload; None when it has none."""
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None


def receive_close(sock, timeout=10.0):
    """Reads frames until the server's close frame; returns its status code
    and reason. Raises ConnectionError when the stream ends without one,
    TimeoutError when none comes within `timeout` seconds (the server's pings
    keep a channel busy that is otherwise silent)."""
    deadline = time.monotonic() + timeout
    while True:
        if time.monotonic() > deadline:
            raise TimeoutError("no close frame within %.0f s" % timeout)
        opcode, payload = receive(sock)
        if opcode == 0x8:
            return close_code(payload), payload[2:].decode(errors="replace")


def receive_message(sock):
    """The next text message, as JSON; None when the server closed."""
    while True:
        opcode, payload = receive(sock)
        if opcode == 0x8:
            return None
        if opcode == 0x1:
            return json.loads(payload)
