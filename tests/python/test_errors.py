# SPDX-License-Identifier: MIT
"""kovra.Error: an OSError with the failure's errno and the library's reason."""
from __future__ import annotations

import errno

import pytest

import kovra


def _second_interface(path):
    with kovra.Interface(path, 9600):
        kovra.Interface(path, 9600)


def _send(path, data):
    with kovra.Interface(path, 9600) as link:
        link.send(data)


def _send_when_closed(path):
    link = kovra.Interface(path, 9600)
    link.close()
    link.send("X")


def _fetch_when_closed(path):
    with kovra.Interface(path, 9600) as link:
        pass
    link.fetch(0)


@pytest.mark.parametrize("options, fail, code", [
    pytest.param((), lambda path: kovra.Interface("/nonexistent/kovra-tty", 9600), errno.ENOENT,
                 id="missing_device"),
    pytest.param((), lambda path: kovra.Interface("/dev/null", 9600), errno.ENOTTY, id="not_a_terminal"),
    pytest.param((), lambda path: kovra.Interface(path, 4800), errno.EINVAL, id="unsupported_speed"),
    pytest.param((), _second_interface, errno.EBUSY, id="second_link_on_one_port"),
    pytest.param(("--answer", "nak"), lambda path: _send(path, "X"), errno.EPROTO, id="printer_refuses"),
    pytest.param(("--answer", "silent"), lambda path: _send(path, "X"), errno.ETIMEDOUT,
                 id="printer_silent"),
    pytest.param((), lambda path: _send(path, b"A" * kovra.LINK_BUFFER_SIZE), errno.EMSGSIZE,
                 id="payload_too_long"),
    pytest.param((), _send_when_closed, errno.EBADF, id="send_when_closed"),
    pytest.param((), _fetch_when_closed, errno.EBADF, id="fetch_when_closed"),
    pytest.param((), lambda path: kovra.write_config(6, 0), errno.EINVAL, id="write_config_bad_port"),
])
def test_failures_raise_error_with_errno_and_reason(printer, options, fail, code):
    p = printer(*options)
    with pytest.raises(kovra.Error) as raised:
        fail(p.path)
    e = raised.value
    assert isinstance(e, OSError)
    assert e.errno == code, e
    assert e.strerror and e.reason == e.strerror
    assert e.strerror in str(e)


def test_a_second_interface_leaves_the_first_working(printer):
    p = printer("--reply", "echo")
    with kovra.Interface(p.path, 9600) as first:
        with pytest.raises(kovra.Error):
            kovra.Interface(p.path, 9600)
        first.send("STILL")
        assert first.fetch(5) == b"STILL"


def test_a_baud_needs_a_device():
    # A device alone opens at 9600 (test_shutdown.py).
    with pytest.raises(TypeError):
        kovra.Interface(baud=9600)
