#!/usr/bin/env python3
"""A tiny DNS server on loopback UDP that answers service-record (SRV) queries.

Usage: srv_dns.py --port-file FILE [--port N] --srv NAME=PRIORITY:WEIGHT:PORT:TARGET ...

Every other query (and any name without records) gets NXDOMAIN. The chosen port is
written to --port-file once the socket is bound. Standard library only.
"""

import argparse
import os
import socket
import struct
import sys

TYPE_SRV = 33
CLASS_IN = 1


def parse_name(packet, offset):
    labels = []
    while True:
        length = packet[offset]
        offset += 1
        if length == 0:
            return ".".join(labels), offset
        if length & 0xC0:
            raise ValueError("compressed names are not expected in a question")
        labels.append(packet[offset:offset + length].decode("ascii", "replace"))
        offset += length


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\x00"


def answer(packet, records):
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        return None
    name, end = parse_name(packet, 12)
    qtype, qclass = struct.unpack("!HH", packet[end:end + 4])
    question = packet[12:end + 4]
    found = records.get(name.lower().rstrip(".")) if qtype == TYPE_SRV and qclass == CLASS_IN else None
    rd = flags & 0x0100
    if not found:
        header = struct.pack("!HHHHHH", ident, 0x8403 | rd, 1, 0, 0, 0)  # NXDOMAIN, authoritative
        return header + question
    body = b""
    for priority, weight, port, target in found:
        rdata = struct.pack("!HHH", priority, weight, port) + encode_name(target)
        body += b"\xc0\x0c" + struct.pack("!HHIH", TYPE_SRV, CLASS_IN, 60, len(rdata)) + rdata
    header = struct.pack("!HHHHHH", ident, 0x8400 | rd, 1, len(found), 0, 0)
    return header + question + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--srv", action="append", default=[])
    args = parser.parse_args()
    records = {}
    for entry in args.srv:
        name, value = entry.split("=", 1)
        priority, weight, port, target = value.split(":", 3)
        records.setdefault(name.lower().rstrip("."), []).append((int(priority), int(weight), int(port), target))

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    while True:
        packet, peer = sock.recvfrom(4096)
        try:
            reply = answer(packet, records)
        except (ValueError, IndexError, struct.error):
            continue
        if reply:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    sys.exit(main())
