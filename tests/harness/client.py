"""A raw TCP client to the daemon on 127.0.0.1:80, and the exact answer it must get."""

import dataclasses
import select
import socket
import time

from harness.checks import Failure, check_equal

HTTP_PORT = 80
REPLY_LIMIT = 8.0  # past the daemon's 4 s alarm: silence shows as EOF


@dataclasses.dataclass
class Reply:
    data: bytes
    end: str        # "eof", "reset" or "timeout"
    seconds: float  # since the connection was opened


class Client:
    """One raw TCP connection to the daemon on 127.0.0.1:80."""

    def __init__(self, connect_limit=10.0):
        self.opened = time.monotonic()
        self.sock = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=connect_limit)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def send(self, data):
        self.sock.sendall(data)

    def send_in_pieces(self, pieces, pause):
        """Send each piece after the last, checking that the daemon stays
        quiet in every pause: it must not answer an unfinished head."""
        for i, piece in enumerate(pieces):
            if i:
                self.expect_silence(pause)
            self.send(piece)

    def half_close(self):
        self.sock.shutdown(socket.SHUT_WR)

    def expect_silence(self, seconds):
        readable, _, _ = select.select([self.sock], [], [], seconds)
        if readable:
            try:
                got = self.sock.recv(65536, socket.MSG_PEEK)
            except OSError as e:
                got = repr(e)
            raise Failure(f"expected nothing from the daemon for {seconds}s, got {got!r}")

    def read_to_end(self, limit=REPLY_LIMIT):
        deadline = time.monotonic() + limit
        chunks = []
        for _ in range(10000):
            left = deadline - time.monotonic()
            if left <= 0:
                end = "timeout"
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                end = "timeout"
                break
            except ConnectionResetError:
                end = "reset"
                break
            if not chunk:
                end = "eof"
                break
            chunks.append(chunk)
        else:
            end = "timeout"
        return Reply(b"".join(chunks), end, time.monotonic() - self.opened)

    def close(self):
        self.sock.close()


def request(head, half_close=False, limit=REPLY_LIMIT, connect_limit=10.0):
    """Send a whole request head on a new connection and read until the
    server ends the connection, for at most `limit` seconds."""
    with Client(connect_limit) as client:
        client.send(head)
        if half_close:
            client.half_close()
        return client.read_to_end(limit)


def redirect(location):
    """The exact bytes the daemon answers with."""
    return (b"HTTP/1.1 301 Moved Permanently\r\n"
            b"Location: " + location + b"\r\n"
            b"Content-Length: 0\r\n"
            b"Cache-Control: no-store\r\n"
            b"Connection: close\r\n"
            b"\r\n")


def check_redirect(reply, location, what):
    check_equal(reply.data, redirect(location), f"{what}: response")
    check_equal(reply.end, "eof", f"{what}: how the connection ended")
