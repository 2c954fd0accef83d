"""libdmdl's C API through ctypes: the library found, its records and signatures."""

import ctypes
import ctypes.util
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
_SONAME = "libdmdl.so.0"


def _candidates():
    # An explicit path first, then the copy installed beside the package, then the
    # tree's own builds (the package used in place), then the system's.
    path = os.environ.get("DMDL_LIBRARY")
    if path:
        yield path
    yield os.path.join(_HERE, _SONAME)
    tree = os.path.normpath(os.path.join(_HERE, "..", "..", "build"))
    for preset in ("release", "ci", "debug", "asan"):
        yield os.path.join(tree, preset, _SONAME)
    found = ctypes.util.find_library("dmdl")
    if found:
        yield found


def _load():
    tried = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(path)
            continue
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            tried.append(f"{path} ({e})")
    raise ImportError("libdmdl.so.0 not found; set DMDL_LIBRARY to its path. Tried: " + ", ".join(tried))


lib, path = _load()

OK = 0
STATUS_NAMES = {
    0: "ok",
    1: "argument",
    2: "file",
    3: "load",
    4: "memory",
    5: "card",
    6: "position",
    7: "state",
    8: "out of memory",
}
PASSES_FOREVER = 0
CELL_BYTES = 6
ROW_CELLS = 32


class Facts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int) for name in (
        "format_version", "channels", "order_count", "pattern_count", "instrument_count",
        "sample_count", "restart_position", "speed", "bpm", "global_volume", "warning_count")]


class Pass(ctypes.Structure):
    _fields_ = [
        ("start_frame", ctypes.c_uint64),
        ("frames", ctypes.c_uint64),
        ("seconds", ctypes.c_double),
        ("loops", ctypes.c_int),
        ("loop_order", ctypes.c_int),
    ]


class Channel(ctypes.Structure):
    _fields_ = [
        ("note", ctypes.c_uint8),
        ("instrument", ctypes.c_uint8),
        ("volume", ctypes.c_uint8),
        ("muted", ctypes.c_uint8),
        ("level", ctypes.c_uint32),
    ]


class Position(ctypes.Structure):
    _fields_ = [
        ("frame", ctypes.c_uint64),
        ("order", ctypes.c_int),
        ("order_count", ctypes.c_int),
        ("pattern", ctypes.c_int),
        ("row", ctypes.c_int),
        ("speed", ctypes.c_int),
        ("bpm", ctypes.c_int),
        ("pass_", ctypes.c_int),
        ("seconds", ctypes.c_double),
        ("pass_seconds", ctypes.c_double),
        ("ended", ctypes.c_int),
        ("channel_count", ctypes.c_int),
        ("channels_on", ctypes.c_uint32),
        ("channels", Channel * 32),
    ]


class OrderStart(ctypes.Structure):
    _fields_ = [("frame", ctypes.c_uint64), ("order", ctypes.c_int)]


Song = ctypes.c_void_p
_status = ctypes.c_int
_SIGNATURES = {
    "dmdl_version": (ctypes.c_char_p, []),
    "dmdl_probe": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t]),
    "dmdl_open_file": (_status, [ctypes.c_char_p, ctypes.POINTER(Song)]),
    "dmdl_open_memory": (_status, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(Song)]),
    "dmdl_close": (None, [Song]),
    "dmdl_error_code": (_status, [Song]),
    "dmdl_error_message": (ctypes.c_char_p, [Song]),
    "dmdl_set_passes": (_status, [Song, ctypes.c_int]),
    "dmdl_set_fade": (_status, [Song, ctypes.c_double]),
    "dmdl_set_start_order": (_status, [Song, ctypes.c_int]),
    "dmdl_set_gain": (_status, [Song, ctypes.c_double]),
    "dmdl_set_mute_mask": (_status, [Song, ctypes.c_uint32]),
    "dmdl_set_analog": (_status, [Song, ctypes.c_int]),
    "dmdl_set_rate": (_status, [Song, ctypes.c_double]),
    "dmdl_set_seekable": (_status, [Song, ctypes.c_int]),
    "dmdl_set_levels": (_status, [Song, ctypes.c_int]),
    "dmdl_rate": (ctypes.c_double, [Song]),
    "dmdl_card_rate": (ctypes.c_double, [Song]),
    "dmdl_render_int16": (ctypes.c_size_t, [Song, ctypes.c_void_p, ctypes.c_size_t]),
    "dmdl_render_float": (ctypes.c_size_t, [Song, ctypes.c_void_p, ctypes.c_size_t]),
    "dmdl_frame": (ctypes.c_uint64, [Song]),
    "dmdl_plan": (_status, [Song, ctypes.c_double, ctypes.POINTER(ctypes.c_int)]),
    "dmdl_passes": (ctypes.c_size_t, [Song, ctypes.POINTER(Pass), ctypes.c_size_t]),
    "dmdl_length": (ctypes.c_double, [Song]),
    "dmdl_get_facts": (_status, [Song, ctypes.POINTER(Facts)]),
    "dmdl_title": (ctypes.c_char_p, [Song]),
    "dmdl_name": (ctypes.c_char_p, [Song]),
    "dmdl_warning": (ctypes.c_char_p, [Song, ctypes.c_int]),
    "dmdl_orders": (ctypes.c_size_t, [Song, ctypes.c_void_p, ctypes.c_size_t]),
    "dmdl_info_json": (ctypes.c_char_p, [Song]),
    "dmdl_pattern_cells": (ctypes.c_int, [Song, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]),
    "dmdl_position_at": (_status, [Song, ctypes.c_uint64, ctypes.POINTER(Position)]),
    "dmdl_seek_frame": (_status, [Song, ctypes.c_uint64]),
    "dmdl_seek_seconds": (_status, [Song, ctypes.c_double]),
    "dmdl_seek_order": (_status, [Song, ctypes.c_int, ctypes.c_uint64, ctypes.POINTER(ctypes.c_uint64)]),
    "dmdl_order_starts": (ctypes.c_size_t, [Song, ctypes.POINTER(OrderStart), ctypes.c_size_t]),
    "dmdl_saturated_samples": (ctypes.c_uint64, [Song]),
}
for _name, (_restype, _argtypes) in _SIGNATURES.items():
    _function = getattr(lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes
