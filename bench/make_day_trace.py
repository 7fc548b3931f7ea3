#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a synthetic wire trace of a shop's day, in the library's format
(KOVRA_TRACE): EXCHANGES sends, each with the printer's ACK, a reply and the
library's ACK; about 3 % of frames NAKed and sent again, 0.5 % of sends
refused three times, 1 % of replies damaged and sent again, a time-out now
and then, pauses between customers. Seeded, so every run writes the same file.

    make_day_trace.py EXCHANGES OUT [SEED]
"""
import random
import sys

ESCAPED = {0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x13, 0x15, 0x18, 0x1B}


def frame(payload):
    body = bytearray([0x02])
    for b in payload:
        body += bytes([0x10, (b + 0x80) & 0xFF]) if b in ESCAPED else bytes([b])
    body.append(0x03)
    return bytes(body) + bytes([sum(body) & 0xFF])


def hexs(b):
    return " ".join(f"{x:02X}" for x in b)


def main():
    count, out = int(sys.argv[1]), sys.argv[2]
    rnd = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    pid, ms = 4711, 3_600_000
    lines = []

    def line(text):
        lines.append(f"{ms // 1000}.{ms % 1000:03d} [{pid}] {text}")

    line("2026-12-17T08:00:00.000-03:00 -- port opened /dev/ttyUSB0 at 9600 baud")
    for i in range(count):
        # Customers come in bursts; the till is quiet in between.
        ms += rnd.choice((40, 60, 90, 150, 400)) if rnd.random() < 0.98 else rnd.randint(2000, 30000)
        payload = f"VENDA {i:06d} ITEM {rnd.randint(1, 999):03d} VALOR {rnd.randint(100, 99999)}".encode()
        f = frame(payload)
        meaning = f"frame[{hexs(payload)}]"
        naks = 3 if rnd.random() < 0.005 else (1 if rnd.random() < 0.03 else 0)
        timed_out = naks == 0 and rnd.random() < 0.0005
        for tx in range(1, 4):
            line(f"-- transmission {tx} of 3")
            line(f"host>printer {hexs(f)}  {meaning}")
            if timed_out:
                ms += 4700
                line("-- answer timed out")
                break
            ms += rnd.randint(8, 40)
            if tx <= naks:
                line("printer>host 15  NAK")
                if tx == 3:
                    break
                continue
            line("printer>host 06  ACK")
            reply = b"OK " + payload[6:12]
            r = frame(reply)
            ms += rnd.randint(20, 120)
            if rnd.random() < 0.01:
                bad = bytearray(r)
                bad[2] ^= 0x40
                line(f"printer>host {hexs(bad)}  bad frame")
                line("host>printer 15  NAK")
                ms += rnd.randint(10, 30)
            line(f"printer>host {hexs(r)}  frame[{hexs(reply)}]")
            line("host>printer 06  ACK")
            line(f"-- reply delivered ({len(reply)} bytes)")
            break
    line("-- teardown")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


main()
