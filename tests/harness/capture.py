"""tcpdump on the namespace's loopback, port 80 only, and the connections it
saw: what each client sent, what port 80 sent back, and how each ended."""

import contextlib
import dataclasses
import os
import re
import socket
import struct
import time

from harness.checks import check
from harness.client import HTTP_PORT
from harness.processes import background, tool, wait_until

CLOSE_LIMIT = 10.0  # past the worker's 4 s alarm


@dataclasses.dataclass
class Connection:
    client: tuple            # (address, port)
    accepted: bool = False   # port 80 answered the SYN
    request: bytearray = dataclasses.field(default_factory=bytearray)
    response: bytearray = dataclasses.field(default_factory=bytearray)
    fin_80: bool = False
    rst_80: bool = False
    fin_client: bool = False
    rst_client: bool = False
    isn_80: int = None
    isn_client: int = None

    @property
    def closed(self):
        return self.rst_80 or self.rst_client or (self.fin_80 and self.fin_client)

    def request_line(self):
        return bytes(self.request).split(b"\r\n", 1)[0]

    def describe(self):
        flags = [name for name in ("fin_80", "rst_80", "fin_client", "rst_client")
                 if getattr(self, name)]
        return (f"connection from {self.client[0]}:{self.client[1]}: sent "
                f"{bytes(self.request)[:120]!r}, got {bytes(self.response)!r}, flags {flags}")


def put(stream, offset, data):
    """Place a segment at its offset in a stream; retransmissions overwrite
    the same bytes."""
    if offset > len(stream):
        stream.extend(b"\0" * (offset - len(stream)))
    stream[offset:offset + len(data)] = data


TCP_FIN, TCP_SYN, TCP_RST, TCP_ACK = 0x01, 0x02, 0x04, 0x10


def read_pcap(path):
    """Connections to port 80 in a pcap file, in the order they were opened,
    and the payloads of the UDP markers in it. A record still being written
    at the end is left out."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return [], set()
    magic = data[:4]
    order = {b"\xd4\xc3\xb2\xa1": "<", b"\x4d\x3c\xb2\xa1": "<",
             b"\xa1\xb2\xc3\xd4": ">", b"\xa1\xb2\x3c\x4d": ">"}.get(magic)
    check(order is not None, f"{path} is not a pcap file")
    link = struct.unpack(order + "I", data[20:24])[0]
    # Ethernet (how Linux shows lo) or Linux cooked capture.
    link_header = {1: (14, 12), 113: (16, 14)}.get(link)
    check(link_header is not None, f"capture has link type {link}, not Ethernet or cooked")
    header_len, type_at = link_header
    connections, by_key, markers = [], {}, set()
    at = 24
    while at + 16 <= len(data):
        caplen = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        if at + 16 + caplen > len(data):
            break
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        ether_type = struct.unpack(">H", frame[type_at:type_at + 2])[0]
        packet = frame[header_len:]
        if ether_type == 0x0800 and packet[9] == 17:
            total = struct.unpack(">H", packet[2:4])[0]
            markers.add(bytes(packet[(packet[0] & 0x0F) * 4 + 8:total]))
            continue
        if ether_type == 0x0800 and packet[9] == 6:
            total = struct.unpack(">H", packet[2:4])[0]
            src, dst = socket.inet_ntop(socket.AF_INET, packet[12:16]), \
                socket.inet_ntop(socket.AF_INET, packet[16:20])
            segment = packet[(packet[0] & 0x0F) * 4:total]
        elif ether_type == 0x86DD and packet[6] == 6:
            length = struct.unpack(">H", packet[4:6])[0]
            src, dst = socket.inet_ntop(socket.AF_INET6, packet[8:24]), \
                socket.inet_ntop(socket.AF_INET6, packet[24:40])
            segment = packet[40:40 + length]
        else:
            continue
        sport, dport, seq = struct.unpack(">HHI", segment[:8])
        flags = segment[13]
        payload = segment[(segment[12] >> 4) * 4:]
        from_80 = sport == HTTP_PORT
        key = (dst, dport) if from_80 else (src, sport)
        if not from_80 and flags & TCP_SYN and not flags & TCP_ACK:
            conn = by_key[key] = Connection(key, isn_client=seq)
            connections.append(conn)
            continue
        conn = by_key.get(key)
        if conn is None:
            continue  # opened before the capture began
        if from_80:
            if flags & TCP_SYN:
                conn.accepted, conn.isn_80 = True, seq
            conn.fin_80 |= bool(flags & TCP_FIN)
            conn.rst_80 |= bool(flags & TCP_RST)
            if payload and conn.isn_80 is not None:
                put(conn.response, (seq - conn.isn_80 - 1) % 2**32, payload)
        else:
            conn.fin_client |= bool(flags & TCP_FIN)
            conn.rst_client |= bool(flags & TCP_RST)
            if payload:
                put(conn.request, (seq - conn.isn_client - 1) % 2**32, payload)
    return connections, markers


MARKER_PORT = 9  # discard: nothing listens; a datagram to it marks a point in the capture


class Capture:
    """tcpdump on the namespace's loopback, port 80 (and the markers) only,
    for the length of the block; new_connections() hands out the connections
    opened since its last call once they are all closed."""

    def __init__(self, scratch):
        self.path = os.path.join(scratch, "port80.pcap")
        self.log = os.path.join(scratch, "tcpdump.log")
        self.seen = 0
        self.markers = 0

    @contextlib.contextmanager
    def running(self):
        # Whole packets, so each slot of the kernel's ring takes 256 KiB: the
        # default 2 MiB ring holds 8, and a busy machine that holds tcpdump
        # back for a moment loses packets. 64 MiB holds 256.
        with open(self.log, "wb") as log, background(
                [tool("tcpdump"), "-i", "lo", "-nn", "-U", "--immediate-mode", "-B", "65536",
                 "-Z", "root", "-w", self.path,
                 f"tcp port {HTTP_PORT} or udp port {MARKER_PORT}"],
                stdout=log, stderr=log) as proc:
            wait_until("tcpdump to listen on lo", lambda: self.ready(proc), 20.0)
            yield self
        dropped = re.search(r"^(\d+) packets? dropped by kernel", self.read_log(), re.MULTILINE)
        check(dropped is None or dropped.group(1) == "0",
              f"tcpdump lost packets, so the checks above saw part of the traffic: "
              f"{self.read_log()}")

    def ready(self, proc):
        check(proc.poll() is None, f"tcpdump exited: {self.read_log()}")
        return "listening on lo" in self.read_log() and os.path.exists(self.path)

    def read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def up_to_now(self):
        """The new connections, read once the capture holds every packet
        sent before this call: a marker datagram sent now has come through."""
        self.markers += 1
        token = b"quillgate-marker-%d" % self.markers
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.sendto(token, ("127.0.0.1", MARKER_PORT))

        def caught_up():
            conns, markers = read_pcap(self.path)
            return (conns,) if token in markers else None

        conns, = wait_until("the capture to catch up", caught_up, CLOSE_LIMIT)
        return conns[self.seen:]

    def new_connections(self):
        deadline = time.monotonic() + CLOSE_LIMIT
        for _ in range(1000):
            conns = self.up_to_now()
            if all(c.closed for c in conns if c.accepted) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.seen += len(conns)
        return conns


def describe_port_80(conns):
    """One line a connection: what it asked, where in the head its Host header
    began and how long the head was, what came back, how it ended."""
    lines = []
    for c in conns:
        host = re.search(rb"\r\nhost:[ \t]*([^\r\n]*)", bytes(c.request), re.IGNORECASE)
        flags = ",".join(n for n in ("fin_80", "rst_80", "fin_client", "rst_client")
                         if getattr(c, n)) or "-"
        lines.append(f"    {c.client[0]}:{c.client[1]} "
                     + (f"{c.request_line()[:60]!r} Host {host.group(1) if host else None!r}"
                        + (f" at byte {host.start() + 2}" if host else "")
                        + f" ({len(c.request)} bytes)" if c.accepted else "refused")
                     + f" -> {len(c.response)} bytes, {flags}")
    return "\n".join(lines)
