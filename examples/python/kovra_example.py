#!/usr/bin/env python3
"""One exchange with the printer through libkovra.so.1 and ctypes:
configure, send a command, wait for the reply callback, fetch the reply,
tear down. Every result is checked.

    kovra_example.py [--library PATH] [DEVICE [TEXT]]

Without DEVICE, KOVRA.ini (and ports.ini) in the current directory are used
as they are. With DEVICE, ports.ini (COMX = DEVICE, at most 19 characters,
may be relative) and KOVRA.ini (COMX, 9600) are written first.

The library is PATH, else $KOVRA_LIBRARY, else libkovra.so.1 from the
system's library path.
"""
import argparse
import ctypes
import ctypes.util
import os
import sys
import threading

LINK_BUFFER_SIZE = 1200
PORT_COMX = 4
SPEED_9600 = 0
REPLY_WAIT_SECONDS = 10

ReplyCallback = ctypes.CFUNCTYPE(None, ctypes.c_int)


def load_library(path):
    name = path or os.environ.get("KOVRA_LIBRARY") or ctypes.util.find_library("kovra") \
        or "libkovra.so.1"
    lib = ctypes.CDLL(name)
    lib.KOVRA_ConfigurarInterface.argtypes = [ReplyCallback]
    lib.KOVRA_ConfigurarInterface.restype = ctypes.c_int
    lib.KOVRA_EnviarComando.argtypes = [ctypes.c_char_p]
    lib.KOVRA_EnviarComando.restype = ctypes.c_int
    lib.KOVRA_EnviarDados.argtypes = [ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int]
    lib.KOVRA_EnviarDados.restype = ctypes.c_int
    lib.KOVRA_ObterRetorno.argtypes = [ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int, ctypes.c_int]
    lib.KOVRA_ObterRetorno.restype = ctypes.c_int
    lib.KOVRA_DestruirInterface.argtypes = []
    lib.KOVRA_DestruirInterface.restype = None
    lib.write_config.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.write_config.restype = ctypes.c_int
    return lib


def write_settings(lib, device):
    if len(device.encode()) > 19:
        raise SystemExit(f"device path longer than 19 characters: {device}")
    with open("ports.ini", "w", encoding="utf-8") as aliases:
        aliases.write(device + "\n")
    if lib.write_config(PORT_COMX, SPEED_9600) != 1:
        raise SystemExit("KOVRA.ini could not be written")


def main():
    parser = argparse.ArgumentParser(description="One exchange with the printer.")
    parser.add_argument("--library", help="path of libkovra.so.1")
    parser.add_argument("device", nargs="?", help="device behind COMX")
    parser.add_argument("text", nargs="?", default="STATUS", help="command to send")
    args = parser.parse_args()

    lib = load_library(args.library)
    if args.device:
        write_settings(lib, args.device)

    announced = threading.Event()
    length_seen = []

    # Runs on the library's manager thread: record and wake, nothing more.
    def on_reply(length):
        length_seen.append(length)
        announced.set()

    # Keep the ctypes callback object alive until after teardown.
    callback = ReplyCallback(on_reply)

    if lib.KOVRA_ConfigurarInterface(callback) != 1:
        print("KOVRA_ConfigurarInterface failed: check KOVRA.ini, ports.ini and the device",
              file=sys.stderr)
        return 1
    status = 1
    try:
        if lib.KOVRA_EnviarComando(args.text.encode()) != 1:
            print(f'the printer did not acknowledge "{args.text}"', file=sys.stderr)
        elif not announced.wait(REPLY_WAIT_SECONDS):
            print(f"no reply within {REPLY_WAIT_SECONDS} s", file=sys.stderr)
        else:
            reply = (ctypes.c_ubyte * LINK_BUFFER_SIZE)()
            length = lib.KOVRA_ObterRetorno(reply, LINK_BUFFER_SIZE, 1)
            if length <= 0:
                print("KOVRA_ObterRetorno found no reply", file=sys.stderr)
            else:
                data = bytes(reply[:length])
                print(f"reply ({length} bytes): {data.hex(' ').upper()}")
                status = 0
    finally:
        lib.KOVRA_DestruirInterface()  # no callback after this returns
    return status


if __name__ == "__main__":
    sys.exit(main())
