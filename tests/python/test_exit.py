# SPDX-License-Identifier: MIT
"""A program that exits with the interface still open while replies keep
arriving: the interpreter ends the callback's thread as it shuts down (a
forced unwind through the library's thread), and the process still exits
with its own status."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

PROGRAM = textwrap.dedent("""
    import ctypes, sys, threading, time
    lib = ctypes.CDLL(sys.argv[1])
    lib.KOVRA_ConfigurarPorta.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    ON_REPLY = ctypes.CFUNCTYPE(None, ctypes.c_int)

    @ON_REPLY
    def on_reply(length):
        time.sleep(0.001)

    if lib.KOVRA_ConfigurarPorta(sys.argv[2].encode(), 115200,
                                 ctypes.cast(on_reply, ctypes.c_void_p)) != 1:
        sys.exit(3)

    def keep_busy():
        while True:
            lib.KOVRA_EnviarComando(b"still busy at exit")

    threading.Thread(target=keep_busy, daemon=True).start()
    time.sleep(0.3)
    sys.exit(7)
""")


@pytest.mark.parametrize("run", range(6))
def test_exit_without_teardown_while_replies_arrive(printer, run):
    p = printer("--reply", "echo")
    done = subprocess.run([sys.executable, "-c", PROGRAM, os.environ["KOVRA_LIBRARY"], p.path],
                          capture_output=True, timeout=30)
    assert b"terminate called" not in done.stderr, done.stderr
    assert done.returncode == 7, done.stderr


HELD_LOCK_PROGRAM = textwrap.dedent("""
    import sys, threading, kovra
    held = threading.Lock()
    waiting = threading.Event()

    def on_reply(length):
        waiting.set()
        with held:  # held by the main thread until the end
            pass

    held.acquire()
    link = kovra.Interface(sys.argv[1], 9600, on_reply=on_reply)
    link.send("X")
    waiting.wait(10)
    sys.exit(7)
""")


def test_exit_with_a_link_open_while_on_reply_waits_for_the_exiting_threads_lock(printer):
    p = printer("--reply", "echo")
    done = subprocess.run([sys.executable, "-c", HELD_LOCK_PROGRAM, p.path], capture_output=True, timeout=30)
    assert done.returncode == 7, done.stderr
