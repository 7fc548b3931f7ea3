# SPDX-License-Identifier: MIT
"""kovra.Interface: one link of the library (KOVRA_Abrir ...) as an object.
What a link does is the library's; here only what is Python's own."""
from __future__ import annotations

import atexit
import ctypes
import errno
import itertools
import os
import threading
import traceback
import types
import weakref
from typing import Callable, Dict, Optional, Union

from ._constants import LINK_BUFFER_SIZE
from ._errors import Error, last_error
from ._library import ReplyCallback, library

OnReply = Callable[[int], None]
Device = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_INT_MAX = 2**31 - 1
# The printers' factory speed, used when a device is given without one.
DEFAULT_BAUD = 9600
# How long the main thread waits in the library at a time while it fetches,
# so that Ctrl-C is acted on.
_SLICE_MS = 100


def _main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


class _Shared:
    """What a link's on_reply shares with its Interface. Holds the Interface
    only through on_reply (a bound method weakly): the library never keeps
    the application's objects alive."""

    def __init__(self, on_reply: Optional[OnReply]) -> None:
        self.on_reply: Union[None, OnReply, weakref.WeakMethod] = (
            weakref.WeakMethod(on_reply) if isinstance(on_reply, types.MethodType) else on_reply)
        self.failure: Optional[BaseException] = None  # raised by on_reply, not yet re-raised
        self.running = 0  # on_reply calls under way
        self.link = 0

    def callback(self) -> Optional[OnReply]:
        if isinstance(self.on_reply, weakref.WeakMethod):
            return self.on_reply()
        return self.on_reply

    def raise_failure(self) -> None:
        with _lock:
            failure, self.failure = self.failure, None
        if failure is not None:
            try:
                raise failure
            finally:
                del failure  # no cycle through this frame


# The library calls back with a key, not an object: a key of a closed link
# finds nothing. Entries go once KOVRA_Fechar returned, after which the
# library calls no more for that link.
_lock = threading.Lock()
_shared: Dict[int, _Shared] = {}
_keys = itertools.count(1)
_exiting = False


def _relay_reply(user: Optional[int], link: int, length: int) -> None:
    with _lock:
        shared = _shared.get(user or 0)
        if shared is None or _exiting:
            return
        shared.running += 1
    try:
        callback = shared.callback()
        if callback is not None:
            callback(length)
    except BaseException as failure:  # nothing may reach the library's thread
        traceback.clear_frames(failure.__traceback__)
        with _lock:
            if shared.failure is None:
                shared.failure = failure
    finally:
        callback = None
        with _lock:
            shared.running -= 1


# One C callback for the life of the process: the library may call it until
# the last link is closed, so it must never be collected.
_relay = ReplyCallback(_relay_reply)
_NO_RELAY = ReplyCallback()  # a null pointer


@atexit.register
def _close_at_exit() -> None:
    # No on_reply runs in an interpreter that is going; a link whose
    # on_reply is under way (maybe waiting for a lock this thread holds) is
    # left to the library, which waits for nothing at exit.
    global _exiting
    with _lock:
        _exiting = True
        idle = [s.link for s in _shared.values() if s.running == 0 and s.link]
    lib = library()
    for link in idle:
        lib.KOVRA_Fechar(link)


def _forget_parent() -> None:
    # The child owns no link of its parent's; the lock may be a copy of one
    # another thread of the parent held.
    global _lock, _shared
    _lock = threading.Lock()
    _shared = {}


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parent)


class _Send:
    """One send, on a thread of its own when the main thread sends, so that
    Ctrl-C is acted on while the printer is waited for."""

    def __init__(self, link: int, payload: bytes) -> None:
        self.link = link
        self.payload = payload
        self.done = threading.Event()
        self.error: Optional[Error] = None

    def run(self) -> None:
        try:
            lib = library()
            if lib.KOVRA_Enviar(self.link, self.payload, len(self.payload)) != 1:
                self.error = last_error(lib)
        finally:
            self.done.set()

    def result(self) -> None:
        if self.error is not None:
            raise self.error


class Interface:
    """One link to one printer; any number may be open, one per port.

    ``Interface(on_reply=None)`` opens the port and speed in KOVRA.ini (with
    ports.ini for COMX and COMY) in the working directory;
    ``Interface(device, baud=9600, on_reply=None)`` a device path at 9600,
    19200, 38400, 57600 or 115200 baud. Either raises ``kovra.Error``.

    ``on_reply(length)`` runs on the library's thread with the length
    kovra.h gives kovra_on_reply. A bound method is held weakly. An
    exception it raises is kept and raised by the next ``send()``,
    ``fetch()`` or ``close()`` instead of doing its work; the reply stays
    queued.

    Use it as a context manager, or call ``close()``, from any thread, also
    inside on_reply. What calls waiting on other threads, and later ones,
    get is KOVRA_Fechar's (kovra.h), raised as ``kovra.Error``.
    """

    def __init__(self, device: Optional[Device] = None, baud: Optional[int] = None, *,
                 on_reply: Optional[OnReply] = None) -> None:
        self._link = 0
        self._pid = os.getpid()
        self._interrupted: Optional[_Send] = None
        lib = library()
        shared = _Shared(on_reply)
        key = next(_keys)
        with _lock:
            _shared[key] = shared
        # Without on_reply the library calls nothing: its thread never waits
        # for the interpreter lock, and a reply read with its ACK can be
        # fetched once send returns, as in C.
        relay = _relay if on_reply is not None else _NO_RELAY
        try:
            if device is None:
                if baud is not None:
                    raise TypeError("baud is given only with device")
                link = lib.KOVRA_AbrirConfigurado(relay, key)
            else:
                link = lib.KOVRA_Abrir(os.fsencode(device), DEFAULT_BAUD if baud is None else baud, relay, key)
            if link == 0:
                raise last_error(lib)
        except BaseException:
            with _lock:
                _shared.pop(key, None)
            raise
        shared.link = link
        self._shared, self._key, self._link = shared, key, link

    @property
    def link(self) -> int:
        """The library's handle, for its C functions; 0 once closed."""
        return self._link

    @property
    def is_open(self) -> bool:
        return self._link != 0 and self._pid == os.getpid()

    def close(self) -> None:
        """Closes the link; nothing when already closed. Then raises the
        exception kept from on_reply, if one was not raised yet."""
        self._end()
        self.__dict__.get("_shared", _Shared(None)).raise_failure()

    def _end(self) -> None:
        link, self._link = self.__dict__.get("_link", 0), 0
        if link == 0 or self._pid != os.getpid():
            return
        library().KOVRA_Fechar(link)
        with _lock:
            _shared.pop(self._key, None)

    def __enter__(self) -> Interface:
        return self

    def __exit__(self, exc_type: object, exc: Optional[BaseException], tb: object) -> None:
        if exc is None:
            self.close()
            return
        # The block's own exception goes on; one kept from on_reply is noted on it.
        try:
            self.close()
        except BaseException as kept:
            if hasattr(exc, "add_note"):
                exc.add_note(f"on_reply raised meanwhile: {kept!r}")

    def __del__(self) -> None:
        if not _exiting:
            self._end()

    def _ready(self) -> int:
        shared = self.__dict__.get("_shared")
        if shared is not None:
            shared.raise_failure()
        return self._link

    def send(self, data: Union[bytes, bytearray, memoryview, str]) -> None:
        """Sends data (text as UTF-8) as one frame and returns once the
        printer acknowledged it; else raises kovra.Error (KOVRA_Enviar).

        Ctrl-C during the wait raises KeyboardInterrupt at once. The frame
        may already be on the line: the library finishes that send, so ask
        the printer before repeating it; ``wait_interrupted_send()`` tells
        how that send ended."""
        link = self._ready()
        payload = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        if len(payload) > _INT_MAX:
            raise Error(errno.EMSGSIZE, f"payload of {len(payload)} bytes")
        job = _Send(link, payload)
        if not _main_thread():
            job.run()  # signals are acted on by the main thread only
            job.result()
            return
        threading.Thread(target=job.run, name="kovra-send", daemon=True).start()
        try:
            job.done.wait()  # a lock wait that Ctrl-C interrupts
        except BaseException:
            self._interrupted = job
            raise
        job.result()

    def wait_interrupted_send(self, timeout: Optional[float] = None) -> None:
        """Waits for the send that Ctrl-C interrupted and tells how it ended:
        returns when the printer acknowledged it, raises its kovra.Error when
        not, TimeoutError when it is still under way after timeout seconds.
        Returns at once when no send was interrupted."""
        job = self._interrupted
        if job is None:
            return
        if not job.done.wait(timeout):
            raise TimeoutError("the interrupted send is still under way")
        self._interrupted = None
        job.result()

    def fetch(self, timeout: Optional[float] = 10.0) -> bytes:
        """The next whole reply, or b"" when none came within timeout
        seconds (0: only what has already come; None: no limit). Other
        failures raise the library's error (KOVRA_ObterResposta)."""
        link = self._ready()
        lib = library()
        buffer = ctypes.create_string_buffer(LINK_BUFFER_SIZE)
        left = -1 if timeout is None else min(max(int(timeout * 1000), 0), _INT_MAX)
        slices = _main_thread()
        while True:
            wait = left
            if slices and (left < 0 or left > _SLICE_MS):
                wait = _SLICE_MS
            n = lib.KOVRA_ObterResposta(link, buffer, LINK_BUFFER_SIZE, wait)
            if n > 0:
                return buffer.raw[:n]
            failure = last_error(lib)
            if failure.errno != errno.EAGAIN:
                raise failure
            if left >= 0:
                left -= wait
                if left <= 0:
                    return b""

    def __repr__(self) -> str:
        return f"<kovra.Interface {'open' if self.is_open else 'closed'}>"
