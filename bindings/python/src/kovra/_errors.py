# SPDX-License-Identifier: MIT
"""kovra.Error: a failed library call, with its errno and the library's reason."""
from __future__ import annotations

import ctypes
import errno
import os


class Error(OSError):
    """A failed libkovra call.

    ``errno`` is the cause as the library set it (``errno.ETIMEDOUT`` for a
    silent printer, ``errno.EPROTO`` for one that refused every
    transmission, ...); ``strerror`` (also ``reason``) is the library's one
    line naming the file, device or value involved.
    """

    def __init__(self, error_number: int, reason: str) -> None:
        super().__init__(error_number, reason or os.strerror(error_number))

    @property
    def reason(self) -> str:
        return str(self.strerror)


def last_error(lib: ctypes.CDLL) -> Error:
    """The calling thread's last failure; call right after the failed call.
    A failure without an errno is reported as EIO."""
    error_number = lib.KOVRA_UltimoErrno()
    reason = lib.KOVRA_UltimoErro() or b""
    return Error(error_number or errno.EIO, reason.decode("utf-8", "replace"))
