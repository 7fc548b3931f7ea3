# SPDX-License-Identifier: MIT
"""kovra.Interface ending while it is used: close() on a third thread, a
line that hangs up, a child made by fork, Interfaces that nobody holds any
more, Ctrl-C during send(), and the exception kept from on_reply."""
from __future__ import annotations

import errno
import fcntl
import gc
import os
import select
import signal
import statistics
import sys
import threading
import time

import pytest

import kovra
from conftest import wait_until_inside

STX, ETX, ACK = 0x02, 0x03, 0x06


def frame_of(payload: bytes) -> bytes:
    """The printer's frame of a payload without control bytes."""
    body = bytes([STX]) + payload + bytes([ETX])
    return body + bytes([sum(body) % 256])


class Line:
    """A bare pseudo-terminal: the test holds the far end."""

    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def hang_up(self) -> None:
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1

    def port_is_free(self) -> bool:
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except OSError:
            return False
        finally:
            os.close(fd)


@pytest.fixture
def line():
    lines = []

    def make() -> Line:
        lines.append(Line())
        return lines[-1]

    yield make
    for made in lines:
        made.hang_up()


def errno_of(call) -> int:
    try:
        call()
        return 0
    except kovra.Error as e:
        return e.errno


def report(name: str, times_ms) -> None:
    # Shown with pytest -s; the figures go into the change's notes.
    print(f"\n{name}: median {statistics.median(times_ms):.1f} ms, worst {max(times_ms):.1f} ms")


def echo_works(printer) -> None:
    p = printer("--reply", "echo")
    with kovra.Interface(p.path, 9600) as link:
        link.send("AFTER")
        assert link.fetch(5) == b"AFTER"


@pytest.mark.parametrize("waiting", ["fetch", "send"])
def test_close_on_a_third_thread_ends_the_waiting_call_with_ecanceled(printer, waiting):
    # Silent: a send would wait 4-5 s for its answer, a fetch for ever.
    p = printer("--answer", "silent")
    ended_after, close_took = [], []
    for _ in range(20):
        link = kovra.Interface(p.path, 9600)
        outcome = {}

        def call():
            outcome["errno"] = errno_of(lambda: link.fetch(None) if waiting == "fetch" else link.send("STATUS"))
            outcome["at"] = time.monotonic()

        caller = threading.Thread(target=call)
        caller.start()
        # A close before the call has begun would make it EBADF instead.
        wait_until_inside(caller)
        start = []

        def close():
            start.append(time.monotonic())
            link.close()
            close_took.append((time.monotonic() - start[0]) * 1000)

        closer = threading.Thread(target=close)
        closer.start()
        closer.join(10)
        caller.join(10)
        assert not caller.is_alive()
        assert outcome["errno"] == errno.ECANCELED
        ended_after.append((outcome["at"] - start[0]) * 1000)
    report(f"close during {waiting}: call ended", ended_after)
    report(f"close during {waiting}: close() took", close_took)
    # Within 100 ms; a loaded machine may stretch a round.
    assert statistics.median(ended_after) <= 100
    assert statistics.median(close_took) <= 100
    assert max(ended_after) <= 1000 and max(close_took) <= 1000
    echo_works(printer)


def test_a_hang_up_ends_a_fetch_without_limit_after_the_replies_that_came(printer, line, announcements):
    far = line()
    with kovra.Interface(far.path, 9600, on_reply=announcements) as link:
        os.write(far.master, frame_of(b"LAST"))
        assert announcements.wait_for(1) == [4]
        outcome = {}

        def wait_for_replies():
            outcome["first"] = link.fetch(None)
            outcome["errno"] = errno_of(lambda: link.fetch(None))
            outcome["at"] = time.monotonic()

        waiter = threading.Thread(target=wait_for_replies)
        waiter.start()
        wait_until_inside(waiter)
        unplugged = time.monotonic()
        far.hang_up()
        waiter.join(5)
        assert not waiter.is_alive(), "fetch(None) did not notice the hang-up"
        took = (outcome["at"] - unplugged) * 1000
        report("hang-up reached fetch(None)", [took])
        assert outcome["first"] == b"LAST"
        assert outcome["errno"] == errno.EIO
        assert took <= 1000
        assert errno_of(lambda: link.fetch(0)) == errno.EIO
        assert errno_of(lambda: link.send("again")) == errno.EIO
    echo_works(printer)


def test_a_child_made_by_fork_opens_its_own_and_the_parents_goes_on(printer):
    parents = printer("--reply", "echo")
    childs = printer("--reply", "echo")
    link = kovra.Interface(parents.path, 9600)
    link.send("BEFORE")
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            # The parent's Interface is not the child's, and closing it
            # ends nothing of the parent's.
            assert not link.is_open
            assert errno_of(lambda: link.send("child")) == errno.EBADF
            assert errno_of(lambda: link.fetch(0)) == errno.EBADF
            link.close()
            with kovra.Interface(childs.path, 9600) as own:
                own.send("CHILD")
                assert own.fetch(5) == b"CHILD"
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert link.is_open
    assert link.fetch(5) == b"BEFORE"
    link.send("PARENT")
    assert link.fetch(5) == b"PARENT"
    link.close()


class Till:
    """A point-of-sale object that owns its Interface and handles its
    replies with a method of its own."""

    def __init__(self, path: str, announced: threading.Event, drop_inside=None) -> None:
        self.announced = announced
        self.drop_inside = drop_inside
        self.printer = kovra.Interface(path, 9600, on_reply=self.on_reply)

    def on_reply(self, length: int) -> None:
        if self.drop_inside is not None:
            self.drop_inside()
        self.announced.set()


def wait_until_free(far: Line, since: float) -> float:
    while not far.port_is_free() and time.monotonic() - since < 5:
        time.sleep(0.001)
    return (time.monotonic() - since) * 1000


def test_an_owner_dropped_with_its_bound_on_reply_closes_its_interface(printer, line):
    far = line()
    announced = threading.Event()
    till = Till(far.path, announced)
    os.write(far.master, frame_of(b"OK"))
    assert announced.wait(5)
    gc.disable()  # the drop alone ends it, not the collector
    try:
        dropped = time.monotonic()
        del till
        took = wait_until_free(far, dropped)
    finally:
        gc.enable()
    report("owner dropped: port free", [took])
    assert took <= 1000
    echo_works(printer)


def test_an_interface_dropped_inside_on_reply_is_closed_once_it_returns(printer, line):
    far = line()
    announced = threading.Event()
    holder = {}
    returned = []

    def on_reply(length):
        holder.clear()  # the last reference goes
        returned.append(time.monotonic())
        announced.set()

    holder["link"] = kovra.Interface(far.path, 9600, on_reply=on_reply)
    os.write(far.master, frame_of(b"BYE"))
    assert announced.wait(5)
    took = wait_until_free(far, returned[0])
    report("dropped inside on_reply: port free", [took])
    assert took <= 1000
    echo_works(printer)


def test_close_inside_on_reply_ends_it_once_it_returns(printer, line):
    far = line()
    announced = threading.Event()

    def on_reply(length):
        link.close()
        assert not link.is_open
        announced.set()

    link = kovra.Interface(far.path, 9600, on_reply=on_reply)
    os.write(far.master, frame_of(b"BYE"))
    assert announced.wait(5)
    # At once, before its closing thread may have come to it.
    echo_works(printer)


def test_an_interface_in_a_reference_cycle_does_not_block_the_next(printer, line):
    far = line()

    class Owner:
        def __init__(self):
            self.printer = kovra.Interface(far.path, 9600, on_reply=lambda n: self.handle(n))

        def handle(self, length):
            pass

    gc.disable()
    try:
        owner = Owner()
        del owner  # only the collector can end it now
        echo_works(printer)
    finally:
        gc.enable()


def test_an_exception_kept_from_on_reply_is_raised_by_the_end_of_the_with_block(line, announcements):
    far = line()

    class Boom(Exception):
        pass

    def on_reply(length):
        announcements(length)
        raise Boom("from on_reply")

    with pytest.raises(Boom, match="from on_reply"):
        with kovra.Interface(far.path, 9600, on_reply=on_reply):
            os.write(far.master, frame_of(b"OK"))
            assert announcements.wait_for(1) == [2]
            time.sleep(0.05)  # on_reply has returned
    # And by close(), once only.
    link = kovra.Interface(far.path, 9600, on_reply=on_reply)
    os.write(far.master, frame_of(b"OK"))
    assert announcements.wait_for(2) == [2, 2]
    time.sleep(0.05)
    with pytest.raises(Boom):
        link.close()
    link.close()


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                    reason="signals reach the main thread only")
def test_ctrl_c_during_send_raises_keyboard_interrupt_at_once(line):
    far = line()
    with kovra.Interface(far.path, 9600) as link:
        sent = []

        def interrupt():
            # The frame is on the line, the printer silent, and the main
            # thread waits for the send.
            ready, _, _ = select.select([far.master], [], [], 10)
            assert ready, "no frame came"
            os.read(far.master, 1024)
            wait_until_inside(threading.main_thread(), calls=("wait",), module="threading")
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        killer = threading.Thread(target=interrupt)
        killer.start()
        with pytest.raises(KeyboardInterrupt):
            link.send("SALE")
        took = (time.monotonic() - sent[0]) * 1000
        killer.join()
        report("SIGINT during send(): KeyboardInterrupt", [took])
        # Not the send's 4-5 s; a loaded machine may stretch the moment.
        assert took <= 1000
        # The send goes on: the printer's ACK still ends it, and the
        # application can learn so.
        os.write(far.master, bytes([ACK]))
        link.wait_interrupted_send(5)
        link.wait_interrupted_send(0)  # told once; nothing left
        # An interrupted send that the printer never answers tells its error.
        killer = threading.Thread(target=interrupt)
        killer.start()
        with pytest.raises(KeyboardInterrupt):
            link.send("SALE 2")
        killer.join()
        with pytest.raises(TimeoutError):
            link.wait_interrupted_send(0.1)
        closer = threading.Timer(0.1, link.close)
        closer.start()
        with pytest.raises(kovra.Error) as failed:
            link.wait_interrupted_send(5)
        closer.join()
        assert failed.value.errno == errno.ECANCELED


def test_a_device_without_baud_opens_at_9600(line):
    import termios

    far = line()
    with kovra.Interface(far.path) as link:
        assert link.is_open
        assert termios.tcgetattr(far.slave)[4] == termios.B9600
