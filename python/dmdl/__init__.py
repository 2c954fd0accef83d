"""DMDL music modules played on an emulated GF1 wavetable card, through libdmdl.

    import dmdl
    song = dmdl.open("song.mdl")
    song.facts["title"], song.length            # the title, the seconds it plays
    frames = dmdl.render("song.mdl", seconds=10, rate=48000)   # interleaved stereo int16

Frames are interleaved stereo: a NumPy array of shape (frames, 2) when NumPy is
installed, otherwise an array.array of 2 * frames values ('h' or 'f'). Either way
``frames.tobytes()`` gives the little-endian PCM.
"""

import array
import ctypes
import json
import math
import os
import sys

from . import _lib
from ._lib import lib as _c

try:
    import numpy as _np
except ImportError:  # the package works without it
    _np = None

__all__ = ["Error", "Song", "open", "render", "probe", "version", "HAVE_NUMPY", "FOREVER"]

HAVE_NUMPY = _np is not None
# passes=FOREVER: the song plays until told otherwise.
FOREVER = _lib.PASSES_FOREVER
_DTYPES = {"int16": ("h", 2), "float32": ("f", 4)}


class Error(Exception):
    """A call the library refused: ``status`` names the kind ("load", "file",
    "position", ...), the message is the library's, e.g. the loader's reason."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = _lib.STATUS_NAMES.get(status, str(status))
        self.message = message


def version():
    return _c.dmdl_version().decode()


def probe(data):
    """The format version (0 or 1) when the bytes start a DMDL module, else None."""
    data = bytes(data[:5])
    got = _c.dmdl_probe(data, len(data))
    return got if got >= 0 else None


def _text(raw):
    return raw.decode("utf-8", "replace") if raw is not None else None


def _frames_of(buffer, dtype):
    """The rendered bytes as frames: NumPy (frames, 2) or a flat array.array."""
    code, size = _DTYPES[dtype]
    if _np is not None:
        return _np.frombuffer(buffer, dtype="<i2" if dtype == "int16" else "<f4").reshape(-1, 2)
    values = array.array(code)
    values.frombytes(bytes(buffer))
    if sys.byteorder != "little":
        values.byteswap()
    return values


class Song:
    """One module on a machine of its own. ``source`` is a path or the module's bytes.

    Settings that the library takes only before the song starts are given here:
    rate (None: the card's own), passes (1 and up, or FOREVER), fade (seconds),
    start_order (None: the beginning), analog (the card's analogue stage). gain (dB)
    and mutes (channel numbers from 1) may change at any time.
    """

    def __init__(self, source, *, name=None, rate=None, passes=1, fade=0, start_order=None, gain=0,
                 mutes=(), analog=True, seekable=True):
        self._song = _lib.Song()
        if isinstance(source, (bytes, bytearray, memoryview)):
            source = bytes(source)
        self._source, self._name = source, name
        self._settings = (rate, int(passes), float(fade), start_order, bool(analog), bool(seekable))
        self._gain, self._mutes = 0.0, frozenset()
        self._song = self._open()
        try:
            self.gain = gain
            self.mutes = mutes
        except Exception:
            self.close()
            raise

    def _open(self):
        """A handle on the module with the song's settings (gain and mutes as they are)."""
        handle = _lib.Song()
        if isinstance(self._source, bytes):
            name = self._name.encode() if self._name else None
            status = _c.dmdl_open_memory(self._source, len(self._source), name, ctypes.byref(handle))
        else:
            status = _c.dmdl_open_file(os.fsencode(self._source), ctypes.byref(handle))
        if not handle:
            raise MemoryError("libdmdl could not make a handle")
        rate, passes, fade, start_order, analog, seekable = self._settings
        calls = [lambda: status]
        if rate is not None:
            calls.append(lambda: _c.dmdl_set_rate(handle, float(rate)))
        calls += [lambda: _c.dmdl_set_passes(handle, passes), lambda: _c.dmdl_set_fade(handle, fade),
                  lambda: _c.dmdl_set_analog(handle, 1 if analog else 0),
                  lambda: _c.dmdl_set_seekable(handle, 1 if seekable else 0),
                  lambda: _c.dmdl_set_gain(handle, self._gain),
                  lambda: _c.dmdl_set_mute_mask(handle, sum(1 << (c - 1) for c in self._mutes))]
        if start_order is not None:
            calls.append(lambda: _c.dmdl_set_start_order(handle, int(start_order)))
        for call in calls:
            got = call()
            if got != _lib.OK:
                error = Error(got, _text(_c.dmdl_error_message(handle)))
                _c.dmdl_close(handle)
                raise error
        return handle

    # ---- the handle ----

    def close(self):
        if self._song:
            _c.dmdl_close(self._song)
            self._song = _lib.Song()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_song", None):
            self.close()

    def _handle(self):
        if not self._song:
            raise ValueError("the song is closed")
        return self._song

    def _check(self, status):
        if status != _lib.OK:
            raise Error(status, _text(_c.dmdl_error_message(self._song)))

    # ---- facts ----

    @property
    def title(self):
        return _text(_c.dmdl_title(self._handle()))

    @property
    def name(self):
        return _text(_c.dmdl_name(self._handle()))

    @property
    def rate(self):
        """The output's rate in Hz, exact (the card's is not always a whole number)."""
        return _c.dmdl_rate(self._handle())

    @property
    def card_rate(self):
        return _c.dmdl_card_rate(self._handle())

    @property
    def facts(self):
        """The song's numbers, title, name, rates, orders and warnings as a dict."""
        song = self._handle()
        f = _lib.Facts()
        self._check(_c.dmdl_get_facts(song, ctypes.byref(f)))
        facts = {name: getattr(f, name) for name, _ in _lib.Facts._fields_}
        orders = (ctypes.c_uint8 * max(1, f.order_count))()
        count = _c.dmdl_orders(song, orders, len(orders))
        facts.update(title=self.title, name=self.name, rate=self.rate, card_rate=self.card_rate,
                     orders=list(orders[:count]),
                     warnings=[_text(_c.dmdl_warning(song, i)) for i in range(f.warning_count)])
        return facts

    def info(self):
        """Everything dmdlinfo --json tells, as a dict."""
        return json.loads(_text(_c.dmdl_info_json(self._handle())))

    # ---- the plan ----

    @property
    def length(self):
        """Seconds the output lasts (passes, start and fade counted); None for ever."""
        song = self._handle()
        self._check(_c.dmdl_plan(song, 0, None))
        seconds = _c.dmdl_length(song)
        return seconds if seconds >= 0 else None

    @property
    def frames(self):
        """Frames the output lasts at its rate; None for ever."""
        seconds = self.length
        return None if seconds is None else int(math.floor(seconds * self.rate + 0.5))

    def passes(self):
        """The song's passes found so far, as dicts (frames at the card's rate)."""
        song = self._handle()
        count = _c.dmdl_passes(song, None, 0)
        out = (_lib.Pass * max(1, count))()
        count = min(count, _c.dmdl_passes(song, out, count))
        return [{name: getattr(p, name) for name, _ in _lib.Pass._fields_} for p in out[:count]]

    def order_starts(self):
        """(frame, order) where order positions start on the output timeline, known so far."""
        song = self._handle()
        count = _c.dmdl_order_starts(song, None, 0)
        out = (_lib.OrderStart * max(1, count))()
        count = min(count, _c.dmdl_order_starts(song, out, count))
        return [(s.frame, s.order) for s in out[:count]]

    # ---- rendering ----

    @property
    def frame(self):
        """The next output frame to be rendered."""
        return _c.dmdl_frame(self._handle())

    def _render_into(self, buffer, frames, dtype):
        song = self._handle()
        address = ctypes.addressof(ctypes.c_char.from_buffer(buffer))
        render = _c.dmdl_render_int16 if dtype == "int16" else _c.dmdl_render_float
        got = render(song, address, frames)
        if got == 0 and _c.dmdl_error_code(song) not in (_lib.OK, 6):
            self._check(_c.dmdl_error_code(song))
        return got

    def blocks(self, frames=8192, dtype="int16"):
        """Yields the song from where it is, blocks of up to ``frames`` frames, to its end."""
        if dtype not in _DTYPES:
            raise ValueError("dtype must be 'int16' or 'float32'")
        if frames < 1:
            raise ValueError("frames must be 1 or more")
        size = _DTYPES[dtype][1] * 2
        while True:
            buffer = bytearray(frames * size)
            got = self._render_into(buffer, frames, dtype)
            if got == 0:
                return
            del buffer[got * size:]
            yield _frames_of(buffer, dtype)

    def render(self, seconds=None, dtype="int16"):
        """round(seconds * rate) frames from where the song is (fewer at its end), or
        all that is left when seconds is None."""
        if dtype not in _DTYPES:
            raise ValueError("dtype must be 'int16' or 'float32'")
        size = _DTYPES[dtype][1] * 2
        if seconds is None:
            if self.length is None:
                raise ValueError("a song played for ever has no end: give seconds")
            wanted = None
        else:
            if seconds < 0:
                raise ValueError("seconds must be 0 or more")
            wanted = int(math.floor(seconds * self.rate + 0.5))
        out = bytearray()
        block = 1 << 16
        while wanted is None or wanted > 0:
            frames = block if wanted is None else min(block, wanted)
            buffer = bytearray(frames * size)
            got = self._render_into(buffer, frames, dtype)
            out += buffer[:got * size]
            if wanted is not None:
                wanted -= got
            if got < frames:
                break
        return _frames_of(out, dtype)

    # ---- seeking and position ----

    def seek(self, seconds=None, *, frame=None, order=None):
        """Goes to a time, an output frame, or where order position ``order`` next
        starts; the frames rendered next equal a straight render's from there.
        Returns the output frame gone to."""
        song = self._handle()
        if sum(x is not None for x in (seconds, frame, order)) != 1:
            raise ValueError("give one of seconds, frame or order")
        resampled = self._settings[0] is not None and self.rate != self.card_rate
        if order is not None:
            to = ctypes.c_uint64()
            self._check(_c.dmdl_seek_order(song, int(order), _c.dmdl_frame(song), ctypes.byref(to)))
            if not resampled:
                return to.value
            frame, behind = to.value, True
        else:
            if frame is None:
                if seconds < 0:
                    raise ValueError("seconds must be 0 or more")
                frame = int(math.floor(seconds * self.rate + 0.5))
            frame = int(frame)
            if not resampled:
                self._check(_c.dmdl_seek_frame(song, frame))
                return frame
            behind = frame < _c.dmdl_frame(song)
        # The library's seek starts its resampler anew at the place, whose frames then
        # differ from a straight render's: resampled, the song renders on to the frame,
        # from a new handle when the frame lies behind.
        if behind:
            fresh = self._open()
            _c.dmdl_close(self._song)
            self._song = song = fresh
        scratch = bytearray(4 * 8192)
        while _c.dmdl_frame(song) < frame:
            if self._render_into(scratch, min(8192, frame - _c.dmdl_frame(song)), "int16") == 0:
                raise Error(6, "the song ends before that")
        return frame

    def position(self, frame=None):
        """What is heard at output frame ``frame`` (default: the last one rendered),
        which lies at most about two seconds back: order, pattern, row, speed, bpm,
        pass, seconds, and each channel's note, instrument, volume and mute."""
        song = self._handle()
        if frame is None:
            frame = max(0, _c.dmdl_frame(song) - 1)
        p = _lib.Position()
        self._check(_c.dmdl_position_at(song, int(frame), ctypes.byref(p)))
        out = {name.rstrip("_"): getattr(p, name) for name, _ in _lib.Position._fields_ if name != "channels"}
        out["ended"] = bool(out["ended"])
        out["channels"] = [{"note": c.note, "instrument": c.instrument, "volume": c.volume, "muted": bool(c.muted)}
                           for c in p.channels[:p.channel_count]]
        return out

    # ---- what may change while it plays ----

    @property
    def gain(self):
        return self._gain

    @gain.setter
    def gain(self, decibels):
        self._check(_c.dmdl_set_gain(self._handle(), float(decibels)))
        self._gain = float(decibels)

    @property
    def mutes(self):
        """The muted channels, numbered from 1."""
        return frozenset(self._mutes)

    @mutes.setter
    def mutes(self, channels):
        channels = frozenset(int(c) for c in channels)
        if any(c < 1 or c > 32 for c in channels):
            raise ValueError("channels are numbered 1 to 32")
        self._check(_c.dmdl_set_mute_mask(self._handle(), sum(1 << (c - 1) for c in channels)))
        self._mutes = channels

    @property
    def saturated_samples(self):
        return _c.dmdl_saturated_samples(self._handle())


def open(source, **settings):
    """A Song from a path or bytes; settings as Song takes them."""
    return Song(source, **settings)


def render(source, seconds=None, rate=None, passes=1, fade=0, dtype="int16", **settings):
    """The song's frames from its start: its passes and fade, or exactly
    round(seconds * rate) frames when seconds is given (which wins over passes and
    fade, the song playing on as long as asked), as dmdlrender renders them."""
    if seconds is not None:
        passes, fade = FOREVER, 0
    with Song(source, rate=rate, passes=passes, fade=fade, seekable=False, **settings) as song:
        return song.render(seconds, dtype)
