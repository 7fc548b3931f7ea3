"""Finding libkovra.so.1 and declaring the C functions the package calls."""
from __future__ import annotations

import ctypes
import os
import threading

# void (*)(int): the reply callback.
ReplyCallback = ctypes.CFUNCTYPE(None, ctypes.c_int)

_lock = threading.Lock()
_loaded: ctypes.CDLL | None = None

# name: (result type, argument types)
_PROTOTYPES = {
    "KOVRA_ConfigurarInterface": (ctypes.c_int, [ReplyCallback]),
    "KOVRA_ConfigurarPorta": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ReplyCallback]),
    "KOVRA_EnviarDados": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    # The buffer is an address, so that a read can land part-way into it.
    "KOVRA_ObterRetorno": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]),
    "KOVRA_DestruirInterface": (None, []),
    "KOVRA_DetectarECF": (ctypes.c_int, []),
    "write_config": (ctypes.c_int, [ctypes.c_int, ctypes.c_int]),
    "KOVRA_UltimoErro": (ctypes.c_char_p, []),
    "KOVRA_Versao": (ctypes.c_char_p, []),
}


def library() -> ctypes.CDLL:
    """libkovra, loaded on first use: $KOVRA_LIBRARY (a path), else
    libkovra.so.1 from the system's library search."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = _load(os.environ.get("KOVRA_LIBRARY") or "libkovra.so.1")
        return _loaded


def _load(name: str) -> ctypes.CDLL:
    try:
        # use_errno: ctypes keeps each call's errno for ctypes.get_errno().
        lib = ctypes.CDLL(name, use_errno=True)
    except OSError as e:
        raise OSError(f"cannot load libkovra from {name!r} ({e}); "
                      "set KOVRA_LIBRARY to the path of libkovra.so.1") from e
    for function, (result, arguments) in _PROTOTYPES.items():
        f = getattr(lib, function)
        f.restype = result
        f.argtypes = arguments
    return lib
