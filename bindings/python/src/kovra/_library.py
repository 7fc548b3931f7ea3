# SPDX-License-Identifier: MIT
"""Finding libkovra.so.1 and declaring the C functions the package calls."""
from __future__ import annotations

import ctypes
import os
import threading

# void (*)(void *user, int link, int length): a link's reply callback.
ReplyCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int)

_lock = threading.Lock()
_loaded: ctypes.CDLL | None = None

# name: (result type, argument types)
_PROTOTYPES = {
    "KOVRA_Abrir": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ReplyCallback, ctypes.c_void_p]),
    "KOVRA_AbrirConfigurado": (ctypes.c_int, [ReplyCallback, ctypes.c_void_p]),
    "KOVRA_Enviar": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]),
    "KOVRA_ObterResposta": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "KOVRA_Fechar": (ctypes.c_int, [ctypes.c_int]),
    "KOVRA_UltimoErrno": (ctypes.c_int, []),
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
        lib = ctypes.CDLL(name)
    except OSError as e:
        raise OSError(f"cannot load libkovra from {name!r} ({e}); "
                      "set KOVRA_LIBRARY to the path of libkovra.so.1") from e
    for function, (result, arguments) in _PROTOTYPES.items():
        f = getattr(lib, function)
        f.restype = result
        f.argtypes = arguments
    return lib
