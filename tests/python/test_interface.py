# SPDX-License-Identifier: MIT
"""kovra.Interface against virtual_printer: whole replies per fetch, what
send accepts, the callback's exceptions, the instance's life."""
from __future__ import annotations

import errno
import os
import threading

import pytest

import kovra
from conftest import Announcements

SPLIT_OK = ("--reply", "4F4B", "--chaos", "1", "--chaos-rates", "back_to_back=1")


@pytest.mark.parametrize("options, sends, replies, all_bytes", [
    pytest.param(("--reply", "echo"), ["FIRST", b"SECOND-2"], 2, b"FIRSTSECOND-2", id="two_echoes"),
    # The printer splits its reply into two frames written in one go.
    pytest.param(("--reply", "414243444546", "--chaos", "1", "--chaos-rates", "back_to_back=1"),
                 ["X"], 2, b"ABCDEF", id="one_reply_in_two_frames"),
])
def test_replies_that_are_in_together_come_out_one_per_fetch(
        printer, announcements, options, sends, replies, all_bytes):
    p = printer(*options)
    with kovra.Interface(p.path, 9600, on_reply=announcements) as link:
        for data in sends:
            link.send(data)
        lengths = announcements.wait_for(replies)
        assert len(lengths) == replies
        fetched = [link.fetch(5) for _ in lengths]
        assert [len(reply) for reply in fetched] == lengths
        assert b"".join(fetched) == all_bytes
        assert link.fetch(0) == b""


@pytest.mark.parametrize("data", [
    b"A\x00\x02\x03\x1b\xffz",
    bytearray(b"A\x00\x02\x03\x1b\xffz"),
    memoryview(b"A\x00\x02\x03\x1b\xffz"),
    "A\x00\x02\x03\x1b\xffz",  # text goes out as UTF-8: \xff is two bytes
], ids=["bytes", "bytearray", "memoryview", "str"])
def test_send_takes_bytes_and_text(printer, data):
    expected = data.encode("utf-8") if isinstance(data, str) else bytes(data)
    p = printer("--reply", "echo")
    with kovra.Interface(p.path, 115200) as link:
        link.send(data)
        assert link.fetch(5) == expected


def test_fetch_gives_nothing_when_no_reply_comes_in_time(printer):
    p = printer("--reply", "none")
    with kovra.Interface(p.path, 9600) as link:
        link.send("STATUS")
        assert link.fetch(0.3) == b""


def test_the_callback_may_fetch_its_own_reply(printer, announcements):
    p = printer("--reply", "4F4B")
    inside = []

    def on_reply(length):
        inside.append(link.fetch(0))
        announcements(length)

    with kovra.Interface(p.path, 9600, on_reply=on_reply) as link:
        link.send("STATUS")
        assert len(announcements.wait_for(1)) == 1
        assert inside == [b"OK"]
        assert link.fetch(0) == b""


def test_inside_the_callback_the_own_port_is_busy(printer, announcements):
    p = printer("--reply", "echo")
    refused = []

    def on_reply(length):
        try:
            kovra.Interface(p.path, 9600)
        except kovra.Error as e:
            refused.append(e.errno)
        announcements(length)

    with kovra.Interface(p.path, 9600, on_reply=on_reply) as link:
        link.send("ONE")
        assert len(announcements.wait_for(1)) == 1
        assert refused == [errno.EBUSY]
        assert link.is_open
        assert link.fetch(5) == b"ONE"


class Boom(Exception):
    pass


@pytest.mark.parametrize("next_call", ["fetch", "send"])
def test_an_exception_in_on_reply_comes_out_of_the_next_call(printer, announcements, next_call):
    # Each reply comes as two frames: the callback raises for the first, and
    # its call for the second shows that the first one has ended.
    p = printer(*SPLIT_OK)
    calls = []

    def on_reply(length):
        calls.append(length)
        if len(calls) == 1:
            raise Boom("from on_reply")
        announcements(length)

    with kovra.Interface(p.path, 9600, on_reply=on_reply) as link:
        link.send("ONE")
        assert len(announcements.wait_for(1)) == 1
        with pytest.raises(Boom, match="from on_reply"):
            link.fetch(5) if next_call == "fetch" else link.send("never sent")
        # Raised once only; both halves are still there, the thread still runs.
        assert [link.fetch(5), link.fetch(5)] == [b"O", b"K"]
        link.send("TWO")
        assert [link.fetch(5), link.fetch(5)] == [b"O", b"K"]


def test_a_new_interface_may_follow_the_end_of_the_last(printer):
    p = printer("--reply", "echo")
    for text in (b"FIRST", b"SECOND"):
        with kovra.Interface(p.path, 9600) as link:
            link.send(text)
            assert link.fetch(5) == text
        assert not link.is_open
    link = kovra.Interface(p.path, 9600)
    link.close()
    link.close()  # a second close does nothing
    again = kovra.Interface(p.path, 9600)
    again.send(b"THIRD")
    assert again.fetch(5) == b"THIRD"
    again.close()


def test_close_on_another_thread_ends_a_waiting_fetch(printer):
    p = printer("--reply", "none")
    link = kovra.Interface(p.path, 9600)
    outcome = []

    def wait_for_a_reply():
        try:
            outcome.append(link.fetch(60))
        except kovra.Error as e:
            outcome.append(e.errno)

    waiter = threading.Thread(target=wait_for_a_reply)
    waiter.start()
    link.close()
    waiter.join(10)  # far short of the fetch's own 60 s
    assert not waiter.is_alive()
    # EBADF when the close came before the fetch began.
    assert outcome in ([errno.ECANCELED], [errno.EBADF])


def test_an_interface_from_the_settings_files(printer, tmp_path, monkeypatch):
    p = printer("--reply", "echo")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ports.ini").write_text(p.path + "\n")
    kovra.write_config(4, 1)  # COMX, 19200
    assert (tmp_path / "KOVRA.ini").read_text() == "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[19200]\n"
    with kovra.Interface() as link:
        link.send("FROM FILES")
        assert link.fetch(5) == b"FROM FILES"


def test_version_is_the_librarys_and_the_packages():
    from importlib.metadata import version

    assert kovra.version() == os.environ["KOVRA_EXPECTED_VERSION"]
    assert version("kovra") == os.environ["KOVRA_EXPECTED_VERSION"]


def test_a_reply_that_came_with_the_ack_is_there_for_fetch_0(ack_with_reply_printer):
    # As in C: once send returned, fetch(0) finds the reply that came
    # together with the ACK.
    with kovra.Interface(ack_with_reply_printer.path, 115200) as link:
        for i in range(20):
            link.send(f"N{i}")
            assert link.fetch(0) == f"N{i}".encode()
        assert link.fetch(0) == b""


def test_replies_written_after_the_ack_are_neither_lost_nor_twice(printer):
    # virtual_printer writes its reply after the ACK: it may come in after
    # send returned, so a first look may find nothing yet.
    p = printer("--reply", "echo")
    with kovra.Interface(p.path, 115200) as link:
        for i in range(50):
            link.send(f"N{i}")
            reply = link.fetch(0) or link.fetch(5)
            assert reply == f"N{i}".encode()
        assert link.fetch(0) == b""


def test_two_printers_in_one_program_each_get_their_own_replies(printer):
    first, second = printer("--reply", "echo"), printer("--reply", "echo")
    seen = {"one": Announcements(), "two": Announcements()}
    failures = []

    def exchange(link, name):
        try:
            for i in range(10):
                link.send(f"{name}{i}")
                assert link.fetch(5) == f"{name}{i}".encode()
        except BaseException as e:  # noqa: B036 - reported by the main thread
            failures.append(e)

    with kovra.Interface(first.path, 9600, on_reply=seen["one"]) as one, \
            kovra.Interface(second.path, 9600, on_reply=seen["two"]) as two:
        threads = [threading.Thread(target=exchange, args=(one, "ONE")),
                   threading.Thread(target=exchange, args=(two, "TWO"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        # A fetch may take a reply before its on_reply has run, and a close
        # drops announcements not yet made: wait for them while open.
        announced = {name: record.wait_for(10) for name, record in seen.items()}
    assert failures == []
    assert announced == {"one": [4] * 10, "two": [4] * 10}
