# SPDX-License-Identifier: MIT
"""What the package's tests share: virtual_printer as a child process, a
record of the callback's announcements, and a wait until a thread is inside
a call into the library."""
from __future__ import annotations

import os
import select
import subprocess
import sys
import threading
import time
from typing import Callable, Iterator, List

import pytest


class Printer:
    def __init__(self, options: List[str]) -> None:
        self.process = subprocess.Popen([os.environ["VIRTUAL_PRINTER"], *options],
                                        stdout=subprocess.PIPE)
        assert self.process.stdout is not None
        # Its first line is the slave's path.
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline() if ready else b""
        if not line.endswith(b"\n"):
            self.stop()
            raise RuntimeError(f"virtual_printer printed no path: {line!r}")
        self.path = line.decode().strip()

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(10)
        if self.process.stdout is not None:
            self.process.stdout.close()


@pytest.fixture
def printer() -> Iterator[Callable[..., Printer]]:
    """printer(*options) starts one; every one is stopped after the test."""
    started: List[Printer] = []

    def start(*options: str) -> Printer:
        started.append(Printer(list(options)))
        return started[-1]

    yield start
    for p in started:
        p.stop()


class Announcements:
    """Records on_reply's lengths, so that a test can wait until every reply
    is in before it fetches."""

    def __init__(self) -> None:
        self.lengths: List[int] = []
        self.changed = threading.Condition()

    def __call__(self, length: int) -> None:
        with self.changed:
            self.lengths.append(length)
            self.changed.notify_all()

    def wait_for(self, count: int) -> List[int]:
        with self.changed:
            self.changed.wait_for(lambda: len(self.lengths) >= count, timeout=10)
            return list(self.lengths)


@pytest.fixture
def announcements() -> Announcements:
    return Announcements()


def _asleep(native_id: int) -> bool:
    try:
        with open(f"/proc/self/task/{native_id}/stat") as stat:
            text = stat.read()
    except OSError:
        return False
    # "tid (name) S ...": the name may hold blanks and parentheses.
    return text[text.rfind(")") + 2:].startswith("S")


def wait_until_inside(thread: threading.Thread, calls=("fetch", "run"), module="kovra") -> None:
    """Returns once thread sleeps inside a call: its Python frame is one of
    calls, in a file of module (the binding's by default), and the kernel has
    it asleep, seen three times running while this thread lets go of the
    interpreter lock (a thread that only waits for that lock would take it
    meanwhile)."""
    give_up = time.monotonic() + 10
    seen = 0
    while seen < 3:
        assert time.monotonic() < give_up, f"{thread.name} never went to sleep inside {calls}"
        time.sleep(0.002)
        frame = sys._current_frames().get(thread.ident)
        inside = (frame is not None and frame.f_code.co_name in calls
                  and module in frame.f_code.co_filename and _asleep(thread.native_id))
        seen = seen + 1 if inside else 0


class AckWithReplyPrinter:
    """A printer on a pseudo-terminal of the test's own that answers every
    frame by writing its ACK and a reply frame of the same payload in one
    write, as a printer that answers at once does. Payloads must need no
    escaping."""

    STX, ETX, ACK = 0x02, 0x03, 0x06

    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @classmethod
    def frame(cls, payload: bytes) -> bytes:
        body = bytes([cls.STX]) + payload + bytes([cls.ETX])
        return body + bytes([sum(body) % 256])

    def _serve(self) -> None:
        pending = b""
        while True:
            ready, _, _ = select.select([self.master, self.stop_r], [], [])
            if self.stop_r in ready:
                return
            pending += os.read(self.master, 4096)
            # The host's ACKs of our replies and anything before an STX.
            start = pending.find(bytes([self.STX]))
            pending = b"" if start < 0 else pending[start:]
            end = pending.find(bytes([self.ETX]))
            if end < 0 or len(pending) < end + 2:
                continue
            payload, pending = pending[1:end], pending[end + 2:]
            os.write(self.master, bytes([self.ACK]) + self.frame(payload))

    def stop(self) -> None:
        os.write(self.stop_w, b"x")
        self.thread.join(10)
        for fd in (self.master, self.slave, self.stop_r, self.stop_w):
            os.close(fd)


@pytest.fixture
def ack_with_reply_printer() -> Iterator[AckWithReplyPrinter]:
    p = AckWithReplyPrinter()
    yield p
    p.stop()
