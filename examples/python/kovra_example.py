#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One exchange with the printer through the kovra package: configure, send a
command, fetch the reply, tear down. Every failure raises kovra.Error.

    kovra_example.py [--library PATH] [DEVICE [TEXT]]

Without DEVICE, KOVRA.ini (and ports.ini) in the current directory are used
as they are. With DEVICE, ports.ini (COMX = DEVICE, at most 19 characters,
may be relative) and KOVRA.ini (COMX, 9600) are written first.

Needs the package (pip install bindings/python from the libkovra sources).
The library is PATH, else $KOVRA_LIBRARY, else libkovra.so.1 from the
system's library path.
"""
import argparse
import os
import sys

PORT_COMX = 4
SPEED_9600 = 0
REPLY_WAIT_SECONDS = 10


def write_settings(kovra, device):
    if len(os.fsencode(device)) > 19:
        raise SystemExit(f"device path longer than 19 characters: {device}")
    with open("ports.ini", "w", encoding="utf-8") as aliases:
        aliases.write(device + "\n")
    kovra.write_config(PORT_COMX, SPEED_9600)


def main():
    parser = argparse.ArgumentParser(description="One exchange with the printer.")
    parser.add_argument("--library", help="path of libkovra.so.1")
    parser.add_argument("device", nargs="?", help="device behind COMX")
    parser.add_argument("text", nargs="?", default="STATUS", help="command to send")
    args = parser.parse_args()
    if args.library:
        os.environ["KOVRA_LIBRARY"] = args.library  # read when the library is first used

    import kovra

    print(f"libkovra {kovra.version()}")
    try:
        if args.device:
            write_settings(kovra, args.device)
        # From KOVRA.ini; kovra.Interface(DEVICE, 9600) would need no files.
        with kovra.Interface() as printer:
            printer.send(args.text)
            reply = printer.fetch(REPLY_WAIT_SECONDS)
    except kovra.Error as e:
        print(f"failed: {e}", file=sys.stderr)
        return 1
    if not reply:
        print(f"no reply within {REPLY_WAIT_SECONDS} s", file=sys.stderr)
        return 1
    print(f"reply ({len(reply)} bytes): {reply.hex(' ').upper()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
