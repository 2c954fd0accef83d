"""dmdldec in GStreamer's own programs and in pipelines driven from Python, against
dmdlrender's frames. GST_PLUGIN_PATH names the plugin's folder; DMDLRENDER, DMDLINFO
and DMDL_BUILD (its fixtures/) come from the build."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from fractions import Fraction

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "python"))
import dmdl  # noqa: E402

DMDLRENDER = os.environ["DMDLRENDER"]
DMDLINFO = os.environ["DMDLINFO"]
FIXTURES = os.path.join(os.environ["DMDL_BUILD"], "fixtures")
DEMO = os.path.join(SOURCE, "demo", "kobalund.mdl")
BUSY = os.path.join(FIXTURES, "busy32.mdl")  # all 32 channels: the card's lowest rate, 19293.75 Hz
TIMEOUT_S = int(os.environ.get("DMDL_TEST_TIMEOUT", "120"))

Gst.init(None)
_cache = {}
_scratch = tempfile.mkdtemp(prefix="dmdldec-test-")


def tearDownModule():
    shutil.rmtree(_scratch, ignore_errors=True)


def reference(module, *args):
    """dmdlrender's raw frames (S16LE stereo) for the module and options."""
    key = (module, args)
    if key not in _cache:
        out = os.path.join(_scratch, "ref%d.raw" % len(_cache))
        subprocess.run([DMDLRENDER, module, "--format", "raw", "-o", out, *args], check=True,
                       stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            _cache[key] = f.read()
        os.remove(out)
    return _cache[key]


def load_reason(path):
    """The loader's reason for a module that does not load, as dmdlinfo gives it."""
    result = subprocess.run([DMDLINFO, path], capture_output=True, text=True)
    assert result.returncode == 1, result
    return result.stderr.strip().split(": ", 2)[2]


def true_rate(module, rate=None):
    with dmdl.open(module, rate=rate) as song:
        return Fraction(song.rate).limit_denominator(1024)


def time_at(frame, rate):
    """A frame's time in ns at an exact rate, rounded as the element rounds."""
    return int(Fraction(frame * Gst.SECOND) / rate + Fraction(1, 2))


def frame_at(ns, rate):
    return int(Fraction(ns) * rate / Gst.SECOND + Fraction(1, 2))


def launch(*description):
    subprocess.run(["gst-launch-1.0", "-q", *description], check=True, timeout=TIMEOUT_S)


class Pipeline:
    """`description ! appsink`, pulled from this thread; errors on the bus fail."""

    def __init__(self, description, **props):
        self.pipeline = Gst.parse_launch(description + " ! appsink name=out sync=false")
        self.sink = self.pipeline.get_by_name("out")
        self.dec = next((e for e in self.pipeline.iterate_recurse() if e.get_factory() and
                         e.get_factory().get_name() == "dmdldec"), None)
        for name, value in props.items():
            self.dec.set_property(name, value)
        self.bus = self.pipeline.get_bus()
        self.segment_done = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.pipeline.set_state(Gst.State.NULL)

    def set(self, state):
        self.pipeline.set_state(state)
        ret, _, _ = self.pipeline.get_state(TIMEOUT_S * Gst.SECOND)
        self.check_bus()
        assert ret in (Gst.StateChangeReturn.SUCCESS, Gst.StateChangeReturn.NO_PREROLL), ret

    def check_bus(self):
        """Fails on an error; notes the end of a segment."""
        while True:
            message = self.bus.pop_filtered(Gst.MessageType.ERROR | Gst.MessageType.SEGMENT_DONE)
            if message is None:
                return
            if message.type == Gst.MessageType.ERROR:
                raise AssertionError("pipeline error: %s (%s)" % message.parse_error())
            self.segment_done = True

    def pull(self, until_segment_done=False):
        """(bytes, segment) of each sample to EOS, or to the segment's end."""
        samples = []
        waited = 0
        while True:
            # The end of a segment is told on the bus only: it is looked for between samples.
            wait = Gst.SECOND // 10 if until_segment_done else TIMEOUT_S * Gst.SECOND
            sample = self.sink.try_pull_sample(wait)
            if sample is None:
                if self.sink.is_eos() or (until_segment_done and self.segment_done):
                    return samples
                waited += wait
                if not until_segment_done or waited >= TIMEOUT_S * Gst.SECOND:
                    raise AssertionError("no sample and no end")
            else:
                buffer = sample.get_buffer()
                samples.append((buffer.extract_dup(0, buffer.get_size()), sample.get_segment().copy()))
            self.check_bus()

    def seek(self, flags, start, stop=-1):
        stop_type = Gst.SeekType.SET if stop >= 0 else Gst.SeekType.NONE
        assert self.pipeline.seek(1.0, Gst.Format.TIME, flags, Gst.SeekType.SET, start, stop_type, stop)

    def query_duration(self):
        ok, duration = self.pipeline.query_duration(Gst.Format.TIME)
        return duration if ok else None


def joined(samples):
    return b"".join(data for data, _ in samples)


class FramesTest(unittest.TestCase):
    def test_launch_writes_dmdlrenders_frames(self):
        # The demo at 44100 Hz, the 32-channel song at 19293.75 Hz: native and resampled,
        # pulled from filesrc and (through a queue) pushed to the element.
        for module in (DEMO, BUSY):
            for rate in ("native", "48000"):
                for mode in ("pull", "push"):
                    with self.subTest(module=os.path.basename(module), rate=rate, mode=mode):
                        out = os.path.join(_scratch, "launch.raw")
                        chain = ["filesrc", "location=" + module, "!"]
                        if mode == "push":
                            chain += ["queue", "!"]
                        chain += ["dmdldec", "!"]
                        if rate != "native":
                            chain += ["audio/x-raw,rate=" + rate, "!"]
                        launch(*chain, "filesink", "location=" + out)
                        with open(out, "rb") as f:
                            got = f.read()
                        self.assertEqual(len(got), len(reference(module, "--rate", rate)))
                        self.assertTrue(got == reference(module, "--rate", rate))

    def test_wavenc_writes_the_rate_rounded_down_as_dmdlrenders_wav_does(self):
        import wave
        out = os.path.join(_scratch, "launch.wav")
        launch("filesrc", "location=" + BUSY, "!", "dmdldec", "!", "wavenc", "!", "filesink", "location=" + out)
        ref = os.path.join(_scratch, "ref.wav")
        subprocess.run([DMDLRENDER, BUSY, "--rate", "native", "-o", ref], check=True, stderr=subprocess.DEVNULL)
        with wave.open(out) as got, wave.open(ref) as want:
            self.assertEqual(got.getparams(), want.getparams())
            self.assertEqual(got.getframerate(), 19293)
            self.assertTrue(got.readframes(got.getnframes()) == want.readframes(want.getnframes()))

    def test_float_output_is_the_int16_frames_over_32768(self):
        import array
        with Pipeline("filesrc location=%s ! dmdldec ! audio/x-raw,format=F32LE" % BUSY) as p:
            p.set(Gst.State.PLAYING)
            got = array.array("f", joined(p.pull()))
        want = array.array("h", reference(BUSY, "--rate", "native"))
        self.assertEqual(len(got), len(want))
        self.assertTrue(all(g == w / 32768.0 for g, w in zip(got, want)))

    def test_caps_carry_the_rate_rounded_and_timestamps_the_true_one(self):
        rate = true_rate(BUSY)
        with Pipeline("filesrc location=%s ! dmdldec" % BUSY) as p:
            p.set(Gst.State.PLAYING)
            sample = p.sink.try_pull_sample(TIMEOUT_S * Gst.SECOND)
            self.assertEqual(sample.get_caps().get_structure(0).get_value("rate"), 19293)
            frames = sample.get_buffer().get_size() // 4
            while True:
                s = p.sink.try_pull_sample(TIMEOUT_S * Gst.SECOND)
                if s is None:
                    break
                b = s.get_buffer()
                self.assertEqual(b.pts, time_at(frames, rate))
                frames += b.get_size() // 4
            self.assertEqual(p.query_duration(), time_at(frames, rate))


class PlaybinTest(unittest.TestCase):
    def play(self, path):
        playbin = Gst.ElementFactory.make("playbin")
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("sync", False)
        sink.set_property("signal-handoffs", True)
        received = [0]
        sink.connect("handoff", lambda s, buffer, pad: received.__setitem__(0, received[0] + buffer.get_size()))
        playbin.set_property("audio-sink", sink)
        playbin.set_property("video-sink", Gst.ElementFactory.make("fakesink"))
        factories = []
        playbin.connect("deep-element-added",
                        lambda bin, sub, element: factories.append(element.get_factory().get_name()
                                                                   if element.get_factory() else ""))
        playbin.set_property("uri", Gst.filename_to_uri(path))
        playbin.set_state(Gst.State.PLAYING)
        message = playbin.get_bus().timed_pop_filtered(TIMEOUT_S * Gst.SECOND,
                                                       Gst.MessageType.EOS | Gst.MessageType.ERROR)
        playbin.set_state(Gst.State.NULL)
        return message, factories, received[0]

    def test_plays_a_module_found_by_type_to_its_end(self):
        # The name says nothing: a module without .mdl is found by its bytes.
        for name in ("kobalund.mdl", "kobalund", "song.ogg"):
            with self.subTest(name=name):
                path = os.path.join(_scratch, name)
                shutil.copyfile(DEMO, path)
                message, factories, received = self.play(path)
                self.assertEqual(message.type, Gst.MessageType.EOS, message.parse_error()
                                 if message.type == Gst.MessageType.ERROR else "")
                self.assertIn("dmdldec", factories)
                self.assertEqual(received, len(reference(DEMO, "--rate", "native")))

    def test_damaged_modules_post_the_loaders_reason(self):
        with open(DEMO, "rb") as f:
            demo = f.read()
        with open(BUSY, "rb") as f:
            busy = f.read()
        with open(os.path.join(FIXTURES, "damaged.mdl"), "rb") as f:
            damaged = f.read()
        # Each is still a module by its first bytes, so the type finder sends it here.
        cases = {
            "damaged.mdl": damaged,
            "patterns without tracks.mdl": demo[:117],
            "tracks cut.mdl": demo[:500],
            "a sample cut.mdl": demo[:5000],
            "tracks cut, no extension": busy[:300],
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                path = os.path.join(_scratch, name)
                with open(path, "wb") as f:
                    f.write(data)
                reason = load_reason(path)
                message, factories, received = self.play(path)
                self.assertEqual(message.type, Gst.MessageType.ERROR)
                error, debug = message.parse_error()
                self.assertEqual(message.src.get_factory().get_name(), "dmdldec")
                self.assertIn(reason, error.message)
                self.assertEqual(received, 0)

    def test_discoverer_gives_duration_to_the_millisecond_and_title(self):
        for module in (DEMO, BUSY):
            with self.subTest(module=os.path.basename(module)):
                result = subprocess.run(["gst-discoverer-1.0", "-v", module], capture_output=True, text=True,
                                        timeout=TIMEOUT_S, check=True)
                h, m, s = re.search(r"Duration: (\d+):(\d+):([\d.]+)", result.stdout).groups()
                seconds = int(h) * 3600 + int(m) * 60 + float(s)
                frames = len(reference(module, "--rate", "native")) // 4
                self.assertAlmostEqual(seconds, float(frames / true_rate(module)), delta=0.0005)
                info = json.loads(subprocess.run([DMDLINFO, "--json", module], capture_output=True,
                                                 check=True).stdout)
                self.assertIn("title: " + info["title"], result.stdout)
                self.assertIn("DMDL module, format version 1", result.stdout)


class SeekTest(unittest.TestCase):
    FLUSH = Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE

    def cases(self):
        # The 32-channel song at its own rate (not a whole number of Hz) and resampled.
        yield BUSY, None, true_rate(BUSY), reference(BUSY, "--rate", "native")
        yield BUSY, 48000, Fraction(48000), reference(BUSY, "--rate", "48000")

    def pipeline(self, module, rate, **props):
        caps = " ! audio/x-raw,rate=%d" % rate if rate else ""
        return Pipeline("filesrc location=%s ! dmdldec%s" % (module, caps), **props)

    def test_flushing_seek_gives_a_straight_renders_frames(self):
        for module, rate, exact, ref in self.cases():
            for seconds in (0.0, 3.3, 11.0):
                with self.subTest(rate=rate, seconds=seconds), self.pipeline(module, rate) as p:
                    p.set(Gst.State.PAUSED)
                    ns = int(seconds * Gst.SECOND)
                    p.seek(self.FLUSH, ns)
                    p.set(Gst.State.PLAYING)
                    samples = p.pull()
                    self.assertEqual(samples[0][1].start, ns)
                    self.assertEqual(joined(samples), ref[4 * frame_at(ns, exact):])
                    ok, position = p.dec.query_position(Gst.Format.TIME)
                    self.assertEqual(position, time_at(len(ref) // 4, exact))

    def test_seek_while_playing_flushing_and_not(self):
        for module, rate, exact, ref in self.cases():
            for flags in (self.FLUSH, Gst.SeekFlags.ACCURATE):
                with self.subTest(rate=rate, flags=flags), self.pipeline(module, rate) as p:
                    p.sink.set_property("max-buffers", 4)
                    p.set(Gst.State.PLAYING)
                    before = [p.sink.try_pull_sample(TIMEOUT_S * Gst.SECOND) for _ in range(3)]
                    ns = 7 * Gst.SECOND
                    # A seek waits for the streaming thread, which waits for this one to pull.
                    seeker = threading.Thread(target=p.seek, args=(flags, ns))
                    seeker.start()
                    samples = p.pull()
                    seeker.join()
                    after = [s for s in samples if s[1].start == ns]
                    old = b"".join(s.get_buffer().extract_dup(0, s.get_buffer().get_size()) for s in before)
                    old += b"".join(data for data, seg in samples if seg.start != ns)
                    self.assertEqual(old, ref[:len(old)])
                    self.assertEqual(joined(after), ref[4 * frame_at(ns, exact):])
                    if not flags & Gst.SeekFlags.FLUSH:
                        # Running time goes on from where the old segment stopped.
                        self.assertEqual(after[0][1].base, time_at(len(old) // 4, exact))

    def test_segment_seek_stops_at_its_end(self):
        for module, rate, exact, ref in self.cases():
            for segment in (True, False):
                with self.subTest(rate=rate, segment=segment), self.pipeline(module, rate) as p:
                    p.set(Gst.State.PAUSED)
                    start, stop = 2 * Gst.SECOND, 5 * Gst.SECOND + Gst.SECOND // 3
                    flags = self.FLUSH | Gst.SeekFlags.SEGMENT if segment else self.FLUSH
                    p.seek(flags, start, stop)
                    p.set(Gst.State.PLAYING)
                    samples = p.pull(until_segment_done=segment)
                    self.assertEqual((p.sink.is_eos(), p.segment_done), (not segment, segment))
                    self.assertEqual(joined(samples), ref[4 * frame_at(start, exact):4 * frame_at(stop, exact)])

    def test_seek_past_the_end_ends_the_stream(self):
        with Pipeline("filesrc location=%s ! dmdldec" % BUSY) as p:
            p.set(Gst.State.PAUSED)
            p.seek(self.FLUSH, 3600 * Gst.SECOND)
            p.set(Gst.State.PLAYING)
            self.assertEqual(joined(p.pull()), b"")


class PropertiesTest(unittest.TestCase):
    def test_properties_play_as_dmdlrenders_options(self):
        cases = [
            ({"passes": 2}, ["--loops", "2"]),
            ({"passes": 2, "fade": 1.5}, ["--loops", "2", "--fade", "1.5"]),
            ({"gain": -7.5}, ["--gain", "-7.5"]),
            ({"analog": False}, ["--no-analog"]),
        ]
        # start-order, as the library counts the passes from it, below.
        for props, args in cases:
            with self.subTest(props=props), Pipeline("filesrc location=%s ! dmdldec" % BUSY, **props) as p:
                p.set(Gst.State.PLAYING)
                got = joined(p.pull())
                want = reference(BUSY, "--rate", "native", *args)
                self.assertEqual(len(got), len(want))
                self.assertTrue(got == want)
                self.assertEqual(p.query_duration(), time_at(len(want) // 4, true_rate(BUSY)))

    def test_start_order_plays_as_the_library_starts_there(self):
        with Pipeline("filesrc location=%s ! dmdldec" % DEMO, **{"start-order": 3}) as p:
            p.set(Gst.State.PLAYING)
            got = joined(p.pull())
        with dmdl.open(DEMO, start_order=3) as song:
            first = song.render(0.5).tobytes()
            self.assertEqual(song.position(0)["order"], 3)
            want = first + song.render().tobytes()
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want)

    def test_mutes(self):
        ref = reference(BUSY, "--rate", "native")
        with Pipeline("filesrc location=%s ! dmdldec" % BUSY, **{"mute-mask": 0xFFFFFFFF}) as p:
            p.set(Gst.State.PLAYING)
            self.assertEqual(joined(p.pull()), bytes(len(ref)))
        with Pipeline("filesrc location=%s ! dmdldec" % BUSY, **{"mute-mask": 1}) as p:
            p.set(Gst.State.PLAYING)
            one = joined(p.pull())
        with dmdl.open(BUSY, mutes={1}) as song:
            self.assertEqual(one, song.render().tobytes())
        self.assertNotEqual(one, ref)

    def test_forever_has_no_duration_and_plays_on(self):
        exact = true_rate(BUSY)
        with Pipeline("filesrc location=%s ! dmdldec" % BUSY, passes=0) as p:
            p.set(Gst.State.PAUSED)
            self.assertIsNone(p.query_duration())
            stop = 40 * Gst.SECOND
            p.seek(Gst.SeekFlags.FLUSH, 0, stop)
            p.set(Gst.State.PLAYING)
            got = joined(p.pull())
        self.assertEqual(len(got), 4 * frame_at(stop, exact))
        self.assertTrue(got == reference(BUSY, "--rate", "native", "--seconds", "40"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
