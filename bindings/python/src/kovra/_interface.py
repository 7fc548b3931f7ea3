"""kovra.Interface: the library's one interface instance, as an object."""
from __future__ import annotations

import atexit
import collections
import ctypes
import errno
import os
import threading
import time
from typing import Callable, Deque, Optional, Union

from ._errors import Error, last_error
from ._library import ReplyCallback, library

OnReply = Callable[[int], None]
Device = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_INT_MAX = 2**31 - 1


class _Link:
    """What the library's thread and the application's threads share for
    one open Interface."""

    def __init__(self, on_reply: Optional[OnReply]) -> None:
        self.on_reply = on_reply
        self.changed = threading.Condition()
        self.lengths: Deque[int] = collections.deque()  # announced, not yet fetched
        self.failure: Optional[BaseException] = None  # raised by on_reply, not yet re-raised
        self.fetching = False  # a fetch() is taking its bytes
        self.closed = False

    def keep_failure(self, failure: BaseException) -> None:
        with self.changed:
            if self.failure is None:
                self.failure = failure
            self.changed.notify_all()

    def raise_failure(self) -> None:
        """With ``changed`` held."""
        failure, self.failure = self.failure, None
        if failure is not None:
            try:
                raise failure
            finally:
                del failure  # no cycle through this frame: the Interface may be collected


# The library has one callback pointer without user data: the open link is
# found here. Set and cleared under _registry; read by the callback.
_registry = threading.Lock()
_open: Optional[_Link] = None
_in_callback = threading.local()


def _relay_reply(length: int) -> None:
    link = _open
    if link is None:
        return
    _in_callback.active = True
    try:
        if length > 0:
            with link.changed:
                link.lengths.append(length)
                link.changed.notify_all()
        if link.on_reply is not None:
            link.on_reply(length)
    except BaseException as failure:  # nothing may reach the library's thread
        link.keep_failure(failure)
    finally:
        _in_callback.active = False


# One C callback for the life of the process: the library may call it until
# the teardown returns, so it must never be collected.
_relay = ReplyCallback(_relay_reply)


@atexit.register
def _close_at_exit() -> None:
    # The library's thread must not call into an interpreter that is gone.
    global _open
    with _registry:
        if _open is not None:
            library().KOVRA_DestruirInterface()
            _open = None


class Interface:
    """The library's interface instance; at most one is open per process.

    ``Interface(on_reply=None)`` opens it on the port and speed in KOVRA.ini
    (with ports.ini for COMX and COMY) in the working directory;
    ``Interface(device, baud, on_reply=None)`` on a device path at 9600,
    19200, 38400, 57600 or 115200 baud. Either raises ``kovra.Error``
    (``errno.EALREADY`` while another Interface is open).

    ``on_reply(length)``, if given, runs on the library's thread once per
    reply, after the reply can be fetched. Keep it short: no further reply
    is taken from the line while it runs. It may call ``fetch()``; an
    Interface made inside it fails (``errno.EALREADY``) and ``close()``
    raises RuntimeError, as the library refuses set-up and teardown there.
    An exception it raises never reaches the library: the first one is kept
    and raised by the Interface's next ``send()`` or ``fetch()`` instead of
    doing its work (a ``fetch()`` that is waiting raises it at once); the
    reply stays queued for the ``fetch()`` after that.

    Use it as a context manager, or call ``close()``; a new Interface may be
    opened after. ``send()`` and ``fetch()`` may be called from any thread;
    ``close()`` on another thread ends them with ``errno.ECANCELED``.
    """

    def __init__(self, device: Optional[Device] = None, baud: Optional[int] = None, *,
                 on_reply: Optional[OnReply] = None) -> None:
        self._link: Optional[_Link] = None
        lib = library()
        if device is None:
            if baud is not None:
                raise TypeError("baud is given only with device")
            self._open(lib, on_reply, lambda: lib.KOVRA_ConfigurarInterface(_relay))
        else:
            if baud is None:
                raise TypeError("device needs baud")
            path = os.fsencode(device)
            self._open(lib, on_reply, lambda: lib.KOVRA_ConfigurarPorta(path, baud, _relay))

    def _open(self, lib: ctypes.CDLL, on_reply: Optional[OnReply],
              configure: Callable[[], int]) -> None:
        global _open
        # Checked before the registry is taken: a close() on another thread
        # holds it while it waits for this thread's on_reply to return.
        if getattr(_in_callback, "active", False):
            raise Error(errno.EALREADY, "no set-up inside on_reply: the instance is open")
        link = _Link(on_reply)
        with _registry:
            if _open is not None:
                raise Error(errno.EALREADY, "a kovra.Interface is already open in this process")
            # Published first: a reply may come as soon as the threads run.
            _open = link
            if configure() != 1:
                failure = last_error(lib)
                _open = None
                raise failure
            self._link = link

    @property
    def is_open(self) -> bool:
        return self._link is not None and self._link is _open

    def close(self) -> None:
        """Ends the instance and joins the library's threads; does nothing
        when already closed. Not from inside on_reply (RuntimeError)."""
        global _open
        if getattr(_in_callback, "active", False):
            raise RuntimeError("an Interface cannot be closed from its on_reply")
        with _registry:
            link, self._link = self._link, None
            if link is not None and link is _open:
                library().KOVRA_DestruirInterface()
                _open = None
        if link is not None:
            # A fetch() waiting on another thread ends now, not at its deadline.
            with link.changed:
                link.closed = True
                link.changed.notify_all()

    def __enter__(self) -> Interface:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # an interpreter shutting down, or on_reply's thread
            pass

    def send(self, data: Union[bytes, bytearray, memoryview, str]) -> None:
        """Sends data (text as UTF-8) as one frame and returns once the
        printer acknowledged it (up to about 15 s); else raises kovra.Error."""
        link = self._link_or_raise()
        with link.changed:
            link.raise_failure()
        payload = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        if len(payload) > _INT_MAX:
            raise Error(errno.EMSGSIZE, f"payload of {len(payload)} bytes")
        lib = library()
        if lib.KOVRA_EnviarDados(payload, len(payload)) != 1:
            raise last_error(lib)

    def fetch(self, timeout: Optional[float] = 10.0) -> bytes:
        """The next whole reply, or b"" when none came within timeout
        seconds (0: only what has already come; None: no limit)."""
        link = self._link_or_raise()
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        with link.changed:
            while True:
                link.raise_failure()
                if link.closed:
                    raise Error(errno.ECANCELED, "the Interface was closed while fetch() waited")
                if not link.fetching and link.lengths:
                    break
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    return b""
                link.changed.wait(remaining)
            length = link.lengths.popleft()
            # Other fetches wait until these bytes are taken, so that each
            # takes the reply its length belongs to.
            link.fetching = True
        try:
            return self._take(length)
        finally:
            with link.changed:
                link.fetching = False
                link.changed.notify_all()

    @staticmethod
    def _take(length: int) -> bytes:
        lib = library()
        reply = (ctypes.c_ubyte * length)()
        taken = 0
        while taken < length:
            # Announced replies are already waiting: one second is ample.
            n = lib.KOVRA_ObterRetorno(ctypes.addressof(reply) + taken, length - taken, 1)
            if n <= 0:
                raise last_error(lib)
            taken += n
        return bytes(reply)

    def _link_or_raise(self) -> _Link:
        link = self._link
        if link is None or link is not _open:
            raise Error(errno.ENOTCONN, "this kovra.Interface is closed")
        return link

    def __repr__(self) -> str:
        return f"<kovra.Interface {'open' if self.is_open else 'closed'}>"
