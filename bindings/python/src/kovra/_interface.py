"""kovra.Interface: the library's interface instance, as an object."""
from __future__ import annotations

import atexit
import collections
import ctypes
import errno
import gc
import os
import threading
import time
import traceback
import types
import weakref
from typing import Callable, Deque, Optional, Union

from ._errors import Error, last_error
from ._library import ReplyCallback, library

OnReply = Callable[[int], None]
Device = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_INT_MAX = 2**31 - 1
_LINK_BUFFER_SIZE = 1200
# The printers' factory speed, used when a device is given without one.
DEFAULT_BAUD = 9600
# Unread reply bytes held here before the Interface's thread stops taking
# more, leaving the rest to the library's own bound; at least one reply.
_HELD_BYTES = 64 * 1024
# How long the main thread waits at a time, so that Ctrl-C is acted on
# however the signal reaches the process.
_SLICE = 0.05


def _main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def _in_slices(remaining: Optional[float]) -> Optional[float]:
    if not _main_thread():
        return remaining
    return _SLICE if remaining is None else min(remaining, _SLICE)


def _copy(error: Error) -> Error:
    """A fresh exception, so that raising it again does not pile up tracebacks."""
    return Error(error.errno, error.reason)


class _Link:
    """What the library's threads, the Interface's own thread and the
    application's threads share for one open Interface. It holds the
    Interface only weakly: the library never keeps the application's objects
    alive."""

    def __init__(self, owner: "weakref.ref[Interface]") -> None:
        self.owner = owner
        self.pid = os.getpid()
        self.changed = threading.Condition()
        self.lengths: Deque[int] = collections.deque()  # announced, not yet fetched
        self.bytes = bytearray()  # taken from the library, not yet fetched
        self.failure: Optional[BaseException] = None  # raised by on_reply, not yet re-raised
        self.ended: Optional[Error] = None  # why the library gives no more replies
        self.fetching = False  # a fetch() is taking its bytes
        self.closing = False  # close() began: no new call
        self.close_after_reply = False  # ended inside on_reply: teardown pending
        self.stop_taking = False  # the taker must not call the library again
        self.taker_done = False
        self.calls = 0  # calls of the library under way for this Interface
        self.taker: Optional[threading.Thread] = None
        self.interrupted: Optional[_Send] = None  # a send that Ctrl-C left to the library

    def keep_failure(self, failure: BaseException) -> None:
        with self.changed:
            if self.failure is None:
                self.failure = failure
            self.changed.notify_all()

    def take_failure(self) -> Optional[BaseException]:
        """With ``changed`` held."""
        failure, self.failure = self.failure, None
        return failure

    def raise_failure(self) -> None:
        """With ``changed`` held."""
        failure = self.take_failure()
        if failure is not None:
            try:
                raise failure
            finally:
                del failure  # no cycle through this frame: the Interface may be collected

    def enter(self) -> None:
        """One call of the library begins; close() waits for it to end."""
        if self.pid != os.getpid():
            raise Error(errno.ENOTCONN, "this kovra.Interface belongs to the parent process (made before fork)")
        with self.changed:
            if self.closing:
                raise Error(errno.ENOTCONN, "this kovra.Interface is closed")
            self.calls += 1

    def leave(self) -> None:
        with self.changed:
            self.calls -= 1
            self.changed.notify_all()


# The library has one callback pointer without user data: the open link is
# found here. Set and cleared under _registry, cleared only once the
# library's threads have ended; read by the callback without a lock.
_registry = threading.Lock()
_open: Optional[_Link] = None
_in_callback = threading.local()


def _on_reply_thread() -> bool:
    return getattr(_in_callback, "active", False)


def _relay_reply(length: int) -> None:
    link = _open
    if link is None:
        return
    owner = callback = None
    _in_callback.active = True
    try:
        with link.changed:
            if length > 0:
                link.lengths.append(length)
            closing = link.closing
            link.changed.notify_all()
        if not closing:
            owner = link.owner()
            callback = owner._callback() if owner is not None else None
            owner = None  # dropped inside on_reply, the Interface is ended below
            if callback is not None:
                callback(length)
    except BaseException as failure:  # nothing may reach the library's thread
        # The frames' locals (the application's objects) are not kept with it.
        traceback.clear_frames(failure.__traceback__)
        link.keep_failure(failure)
    finally:
        owner = callback = None
        _in_callback.active = False
    with link.changed:
        close_now, link.close_after_reply = link.close_after_reply, False
    if close_now:
        _close_in_background(link)


# One C callback for the life of the process: the library may call it until
# the teardown returns, so it must never be collected.
_relay = ReplyCallback(_relay_reply)


def _take_replies(link: _Link) -> None:
    """The Interface's own thread: waits in the library for reply bytes, so
    that a hang-up or a teardown, which end that wait at once, reach a
    fetch() that waits on ``changed``."""
    lib = library()
    chunk = (ctypes.c_ubyte * _LINK_BUFFER_SIZE)()
    while True:
        with link.changed:
            while not link.stop_taking and len(link.bytes) >= _HELD_BYTES:
                link.changed.wait()
            if link.stop_taking:
                break
        # One second at a time: the library returns sooner for bytes, a
        # hang-up or a teardown.
        n = lib.KOVRA_ObterRetorno(ctypes.addressof(chunk), _LINK_BUFFER_SIZE, 1)
        if n > 0:
            with link.changed:
                link.bytes += ctypes.string_at(chunk, n)
                link.changed.notify_all()
            continue
        why = last_error(lib)
        if why.errno == errno.EAGAIN:
            continue  # a second without replies
        with link.changed:
            if link.ended is None:
                link.ended = why
        break
    with link.changed:
        link.taker_done = True
        link.changed.notify_all()


def _close_link(link: _Link) -> None:
    """Ends the link: tears the instance down while it is the open one,
    stops the taker, and waits until no call of it is in the library. Calls
    that wait end with the library's ECANCELED. Not on the library's thread."""
    global _open
    with link.changed:
        link.closing = True
    with _registry:
        is_open = _open is link
        if is_open:
            # Ends the waiting calls, joins the library's threads.
            library().KOVRA_DestruirInterface()
        with link.changed:
            link.stop_taking = True
            link.changed.notify_all()
        taker = link.taker
        if taker is not None and taker is not threading.current_thread():
            taker.join()
        with link.changed:
            if link.ended is None:
                link.ended = Error(errno.ECANCELED, "the kovra.Interface was closed")
            link.changed.notify_all()
            # Until then such a call might reach an instance opened after.
            # Bounded: Ctrl-C may cut a call short between its count and
            # its try block.
            link.changed.wait_for(lambda: link.calls == 0, timeout=2)
        if is_open:
            _open = None


def _close_in_background(link: _Link) -> None:
    try:
        threading.Thread(target=_close_link, args=(link,), name="kovra-close", daemon=True).start()
    except RuntimeError:  # no threads any more (shutting down): the exit handler ends it
        pass


@atexit.register
def _close_at_exit() -> None:
    # The library's thread must not call into an interpreter that is gone.
    link = _open
    if link is not None and link.pid == os.getpid():
        _close_link(link)


def _forget_parent() -> None:
    # In a child made by fork the open Interface is the parent's, and its
    # locks may be copies of ones that the parent's other threads held.
    global _registry, _open
    _registry = threading.Lock()
    _open = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parent)


class _Send:
    """One call of the library's send, on a thread of its own when the main
    thread sends, so that Ctrl-C is acted on while the printer is waited for."""

    def __init__(self, link: _Link, payload: bytes) -> None:
        self.link = link
        self.payload = payload
        self.done = threading.Event()
        self.error: Optional[Error] = None

    def run(self) -> None:
        try:
            self.link.enter()
        except Error as e:
            self.error = e
            self.done.set()
            return
        try:
            lib = library()
            if lib.KOVRA_EnviarDados(self.payload, len(self.payload)) != 1:
                self.error = last_error(lib)
        finally:
            self.link.leave()
            self.done.set()

    def result(self) -> None:
        if self.error is not None:
            raise _copy(self.error)


class Interface:
    """The library's interface instance; at most one is open per process.

    ``Interface(on_reply=None)`` opens it on the port and speed in KOVRA.ini
    (with ports.ini for COMX and COMY) in the working directory;
    ``Interface(device, baud=9600, on_reply=None)`` on a device path at 9600
    (the printers' factory speed, when no baud is given), 19200, 38400, 57600
    or 115200 baud. Either raises ``kovra.Error`` (``errno.EALREADY`` while
    another Interface is open).

    ``on_reply(length)``, if given, runs on the library's thread once per
    reply, after the reply can be fetched. Keep it short: no further reply
    is taken from the line while it runs. It may call ``fetch()``; an
    Interface made inside it fails (``errno.EALREADY``). A bound method is
    held weakly, so that an object owning the Interface and handling its
    replies can be dropped: keep that object alive while you want the
    calls. An exception it raises never reaches the library: the first one
    is kept and raised by the Interface's next ``send()``, ``fetch()`` or
    ``close()`` (so also at the end of a ``with`` block) instead of doing
    its work (a ``fetch()`` that is waiting raises it at once); the reply
    stays queued for the ``fetch()`` after that.

    Use it as a context manager, or call ``close()``; a new Interface may be
    opened after. ``send()`` and ``fetch()`` may be called from any thread;
    ``close()`` on another thread ends them at once with the library's
    ``errno.ECANCELED``, and a line that hangs up ends a waiting ``fetch()``
    with ``errno.EIO``. An Interface closed or dropped inside ``on_reply``
    is ended once ``on_reply`` has returned. After fork the child's copy is
    not open (``errno.ENOTCONN``); the child may open its own.
    """

    def __init__(self, device: Optional[Device] = None, baud: Optional[int] = None, *,
                 on_reply: Optional[OnReply] = None) -> None:
        self._link: Optional[_Link] = None
        self._on_reply: Union[None, OnReply, weakref.WeakMethod] = (
            weakref.WeakMethod(on_reply) if isinstance(on_reply, types.MethodType) else on_reply)
        lib = library()
        if device is None:
            if baud is not None:
                raise TypeError("baud is given only with device")
            self._open(lambda relay: lib.KOVRA_ConfigurarInterface(relay))
        else:
            path = os.fsencode(device)
            speed = DEFAULT_BAUD if baud is None else baud
            self._open(lambda relay: lib.KOVRA_ConfigurarPorta(path, speed, relay))

    def _callback(self) -> Optional[OnReply]:
        if isinstance(self._on_reply, weakref.WeakMethod):
            return self._on_reply()
        return self._on_reply

    def _open(self, configure: Callable[[object], int]) -> None:
        global _open
        # Checked before the registry is taken: a close() on another thread
        # holds it while it waits for this thread's on_reply to return.
        if _on_reply_thread():
            raise Error(errno.EALREADY, "no set-up inside on_reply: the instance is open")
        relay = _relay
        link = _Link(weakref.ref(self))
        collected = False
        while True:
            with _registry:
                previous = _open
                if previous is None:
                    # Published first: a reply may come as soon as the threads run.
                    _open = link
                    if configure(relay) != 1:
                        failure = last_error(library())
                        _open = None
                        raise failure
                    link.taker = threading.Thread(target=_take_replies, args=(link,),
                                                  name="kovra-replies", daemon=True)
                    try:
                        link.taker.start()
                    except BaseException:
                        link.taker = None
                        library().KOVRA_DestruirInterface()
                        _open = None
                        raise
                    self._link = link
                    return
                closing = previous.closing
            if closing:
                # Ended inside its on_reply or dropped: its own closing
                # thread may not have come to it yet.
                _close_link(previous)
            elif not collected:
                # An Interface that nobody holds any more may still wait in
                # a reference cycle for the collector.
                del previous
                gc.collect()
                collected = True
            else:
                raise Error(errno.EALREADY, "a kovra.Interface is already open in this process")

    @property
    def is_open(self) -> bool:
        link = self._link
        return (link is not None and link.pid == os.getpid() and link is _open
                and not link.closing)

    def close(self) -> None:
        """Ends the instance: calls of other threads inside send() or fetch()
        end with ECANCELED, and the library's threads are joined; does
        nothing when already closed. Then raises the exception kept from
        on_reply, if one was not raised yet. Inside on_reply the teardown
        follows once on_reply has returned."""
        link = self._link
        if link is None or link.pid != os.getpid():
            return
        if _on_reply_thread():
            with link.changed:
                if not link.closing:
                    link.close_after_reply = True
                link.closing = True
                link.changed.notify_all()
            return
        _close_link(link)
        with link.changed:
            link.raise_failure()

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
        # No lock and no wait here: the collector may run this anywhere,
        # even on a thread that holds one of the locks a close takes.
        link = self.__dict__.get("_link")
        if link is None or link.pid != os.getpid() or link.closing:
            return
        link.closing = True
        if _on_reply_thread():
            link.close_after_reply = True  # the library's thread starts the closing one
        else:
            _close_in_background(link)

    def send(self, data: Union[bytes, bytearray, memoryview, str]) -> None:
        """Sends data (text as UTF-8) as one frame and returns once the
        printer acknowledged it (up to about 15 s); else raises kovra.Error.

        Ctrl-C during the wait raises KeyboardInterrupt at once. The frame
        may already be on the line: the library finishes that send (the
        next one waits for it), and the printer may or may not have taken
        the command, so ask the printer before repeating it;
        ``wait_interrupted_send()`` tells how that send ended."""
        link = self._link_or_raise()
        with link.changed:
            link.raise_failure()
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
            while not job.done.wait(_SLICE):
                pass
        except BaseException:
            link.interrupted = job
            raise
        job.result()

    def wait_interrupted_send(self, timeout: Optional[float] = None) -> None:
        """Waits for the send that Ctrl-C interrupted, left to the library,
        and tells how it ended: returns when the printer acknowledged it,
        raises its kovra.Error when not, TimeoutError when it is still under
        way after timeout seconds. Returns at once when no send was
        interrupted (or its end was already told)."""
        link = self._link
        job = link.interrupted if link is not None else None
        if job is None:
            return
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        while True:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0 and not job.done.is_set():
                raise TimeoutError("the interrupted send is still under way")
            if job.done.wait(_in_slices(remaining)):
                break
        link.interrupted = None
        job.result()

    def fetch(self, timeout: Optional[float] = 10.0) -> bytes:
        """The next whole reply, or b"" when none came within timeout
        seconds (0: only what has already come; None: no limit). Raises the
        library's error (EIO: the line hung up; ECANCELED: closed meanwhile)
        once no reply can come any more."""
        link = self._link_or_raise()
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        link.enter()
        try:
            with link.changed:
                while True:
                    link.raise_failure()
                    if not link.fetching and link.lengths:
                        break
                    if link.ended is not None and not link.lengths:
                        raise _copy(link.ended)
                    remaining = None if deadline is None else deadline - time.monotonic()
                    if remaining is not None and remaining <= 0:
                        return b""
                    link.changed.wait(_in_slices(remaining))
                length = link.lengths.popleft()
                # Other fetches wait until these bytes are taken, so that
                # each takes the reply its length belongs to.
                link.fetching = True
                try:
                    self._take_announced(link, length)
                    reply = bytes(link.bytes[:length])
                    del link.bytes[:length]
                    return reply
                except BaseException:
                    link.lengths.appendleft(length)  # Ctrl-C: the reply stays for the next fetch
                    raise
                finally:
                    link.fetching = False
                    link.changed.notify_all()
        finally:
            link.leave()

    @staticmethod
    def _take_announced(link: _Link, length: int) -> None:
        """With ``changed`` held. The bytes of an announced reply are in the
        library already: the taker brings them at once, or, once it has
        stopped, this call takes them."""
        bound = time.monotonic() + 2
        lib = library()
        while len(link.bytes) < length:
            if not link.taker_done:
                if not link.changed.wait(max(bound - time.monotonic(), 0)) and \
                        len(link.bytes) < length and not link.taker_done:
                    raise Error(errno.EIO, "an announced reply did not arrive")
                continue
            rest = (ctypes.c_ubyte * (length - len(link.bytes)))()
            n = lib.KOVRA_ObterRetorno(ctypes.addressof(rest), len(rest), 1)
            if n <= 0:
                raise last_error(lib)
            link.bytes += ctypes.string_at(rest, n)

    def _link_or_raise(self) -> _Link:
        link = self._link
        if link is None:
            raise Error(errno.ENOTCONN, "this kovra.Interface is closed")
        if link.pid != os.getpid():
            raise Error(errno.ENOTCONN, "this kovra.Interface belongs to the parent process (made before fork)")
        if link.closing:
            raise Error(errno.ENOTCONN, "this kovra.Interface is closed")
        return link

    def __repr__(self) -> str:
        return f"<kovra.Interface {'open' if self.is_open else 'closed'}>"
