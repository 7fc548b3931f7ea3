# SPDX-License-Identifier: MIT
"""libkovra from Python: talk to a fiscal printer over an RS-232 line.

    import kovra

    with kovra.Interface("/dev/ttyUSB0", 9600) as printer:   # or Interface() from KOVRA.ini
        printer.send("STATUS")                   # raises kovra.Error unless acknowledged
        reply = printer.fetch(timeout=10)        # one whole reply, b"" when none came

The shared library is $KOVRA_LIBRARY (a path), else libkovra.so.1 from the
system's library search; it is loaded on first use.
"""
from __future__ import annotations

from ._constants import ACK, DLE, ESC, ETX, LINK_BUFFER_SIZE, NAK, STX
from ._errors import Error, last_error
from ._interface import Interface
from ._library import library

__all__ = ["Error", "Interface", "detect", "write_config", "version", "LINK_BUFFER_SIZE",
           "STX", "ETX", "ACK", "NAK", "DLE", "ESC"]


def detect() -> None:
    """Probes every port (COM1-COM4, COMX, COMY) at every speed and records
    the first that answers in KOVRA.ini in the working directory. May take
    minutes, and opens /dev/ttyS0-/dev/ttyS3. Raises kovra.Error when no
    printer answered or the file could not be written."""
    lib = library()
    if lib.KOVRA_DetectarECF() != 1:
        raise last_error(lib)


def write_config(port: int, speed: int) -> None:
    """Writes KOVRA.ini in the working directory for port index 0-5 (COM1-COM4,
    COMX, COMY) and speed index 0-4 (9600, 19200, 38400, 57600, 115200).
    Raises kovra.Error on failure."""
    lib = library()
    if lib.write_config(port, speed) != 1:
        raise last_error(lib)


def version() -> str:
    """The version of the libkovra in use, "MAJOR.MINOR.PATCH"."""
    return library().KOVRA_Versao().decode("ascii")
