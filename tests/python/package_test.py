"""The dmdl package as installed, against dmdlrender and dmdlinfo. DMDLRENDER, DMDLINFO
and DMDL_BUILD (its fixtures/) come from the build; DMDL_EXPECT_NUMPY says whether
NumPy is there."""

import array
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import dmdl

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DMDLRENDER = os.environ["DMDLRENDER"]
DMDLINFO = os.environ["DMDLINFO"]
FIXTURES = os.path.join(os.environ["DMDL_BUILD"], "fixtures")
DEMO = os.path.join(SOURCE, "demo", "kobalund.mdl")
BUSY = os.path.join(FIXTURES, "busy32.mdl")
_cache = {}


def reference(module, *args):
    """dmdlrender's raw frames (S16LE stereo) for the module and options."""
    key = (module, args)
    if key not in _cache:
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "ref.raw")
            subprocess.run([DMDLRENDER, module, "--format", "raw", "-o", out, *args], check=True,
                           stderr=subprocess.DEVNULL)
            with open(out, "rb") as f:
                _cache[key] = f.read()
    return _cache[key]


def info(module):
    return json.loads(subprocess.run([DMDLINFO, "--json", module], capture_output=True, check=True).stdout)


def pcm(frames):
    return frames.tobytes()


class FramesTypeTest(unittest.TestCase):
    def test_numpy_when_there_else_array(self):
        frames = dmdl.render(BUSY, seconds=0.25)
        floats = dmdl.render(BUSY, seconds=0.25, dtype="float32")
        n = round(0.25 * 19293.75)
        if os.environ["DMDL_EXPECT_NUMPY"] == "1":
            import numpy
            self.assertTrue(dmdl.HAVE_NUMPY)
            self.assertIsInstance(frames, numpy.ndarray)
            self.assertEqual((frames.shape, frames.dtype), ((n, 2), numpy.dtype("int16")))
            self.assertEqual((floats.shape, floats.dtype), ((n, 2), numpy.dtype("float32")))
        else:
            self.assertFalse(dmdl.HAVE_NUMPY)
            self.assertNotIn("numpy", sys.modules)
            self.assertIsInstance(frames, array.array)
            self.assertEqual((frames.typecode, len(frames)), ("h", 2 * n))
            self.assertEqual((floats.typecode, len(floats)), ("f", 2 * n))
        ints = array.array("h", pcm(frames))
        self.assertEqual(array.array("f", pcm(floats)).tolist(), [v / 32768.0 for v in ints])


class FactsTest(unittest.TestCase):
    def test_facts_are_dmdlinfos(self):
        for module in (DEMO, BUSY):
            with self.subTest(module=os.path.basename(module)), dmdl.open(module) as song:
                facts, want = song.facts, info(module)
                self.assertEqual(facts["title"], want["title"])
                self.assertEqual(facts["format_version"], want["formatVersion"])
                self.assertEqual(facts["orders"], want["song"]["orders"])
                self.assertEqual(facts["channels"], len(want["song"]["channels"]))
                self.assertEqual(facts["warnings"], want["warnings"])
                self.assertEqual(song.frames, want["length"]["frames"])
                self.assertAlmostEqual(song.length, want["length"]["seconds"], delta=0.005)
                self.assertEqual(song.info()["title"], want["title"])
        with dmdl.open(BUSY) as song:
            self.assertEqual((song.card_rate, song.rate), (617400 / 32, 617400 / 32))

    def test_bytes_open_as_the_file_and_take_a_name(self):
        with open(DEMO, "rb") as f:
            data = f.read()
        self.assertEqual(dmdl.probe(data), 1)
        self.assertIsNone(dmdl.probe(b"RIFF...."))
        with dmdl.open(data, name="from memory") as song:
            self.assertEqual(song.name, "from memory")
            self.assertEqual(pcm(song.render(2)), pcm(dmdl.render(DEMO, seconds=2)))


class RenderTest(unittest.TestCase):
    def test_render_is_dmdlrenders(self):
        cases = [
            (DEMO, {}, ["--rate", "native"]),
            (DEMO, {"rate": 48000}, []),
            (BUSY, {}, ["--rate", "native"]),
            (BUSY, {"rate": 44100, "seconds": 40}, ["--rate", "44100", "--seconds", "40"]),
            (BUSY, {"passes": 2, "fade": 2.5}, ["--rate", "native", "--loops", "2", "--fade", "2.5"]),
            (BUSY, {"gain": -9, "analog": False}, ["--rate", "native", "--gain", "-9", "--no-analog"]),
        ]
        for module, kwargs, args in cases:
            with self.subTest(module=os.path.basename(module), kwargs=kwargs):
                got = pcm(dmdl.render(module, **kwargs))
                want = reference(module, *args)
                self.assertEqual(len(got), len(want))
                self.assertTrue(got == want)

    def test_blocks_join_to_the_render(self):
        with dmdl.open(BUSY, rate=32000) as song:
            blocks = list(song.blocks(frames=5000))
        self.assertTrue(all(len(pcm(b)) == 4 * 5000 for b in blocks[:-1]))
        self.assertTrue(0 < len(pcm(blocks[-1])) <= 4 * 5000)
        self.assertTrue(b"".join(pcm(b) for b in blocks) == reference(BUSY, "--rate", "32000"))

    def test_mutes_and_gain_change_while_it_plays(self):
        whole = reference(BUSY, "--rate", "native")
        with dmdl.open(BUSY, mutes=range(1, 33)) as song:
            self.assertEqual(pcm(song.render(1)), bytes(4 * round(19293.75)))
            self.assertEqual(song.mutes, frozenset(range(1, 33)))
            song.mutes = ()
            song.gain = -60
            quiet = pcm(song.render(1))
            self.assertNotEqual(quiet, whole[4 * round(19293.75):4 * round(2 * 19293.75)])
            self.assertLess(max(abs(v) for v in array.array("h", quiet)), 400)
        with dmdl.open(BUSY, mutes={3}) as song:
            self.assertNotEqual(pcm(song.render(1)), whole[:4 * round(19293.75)])


class SeekTest(unittest.TestCase):
    def test_seek_lands_where_a_straight_render_is(self):
        for rate, args in ((None, ["--rate", "native"]), (48000, ["--rate", "48000"])):
            ref = reference(BUSY, *args)
            with self.subTest(rate=rate), dmdl.open(BUSY, rate=rate) as song:
                # Forward, back, to the very start and from the middle of a render.
                for seconds in (9.5, 1.25, 0, 12.0):
                    frame = song.seek(seconds)
                    self.assertEqual(frame, int(seconds * song.rate + 0.5))
                    self.assertTrue(pcm(song.render(0.5)) == ref[4 * frame:4 * frame + 4 * round(0.5 * song.rate)])
                frame = song.seek(frame=12345)
                self.assertTrue(pcm(song.render()) == ref[4 * frame:])
                with self.assertRaises(dmdl.Error) as caught:
                    song.seek(3600)
                self.assertEqual(caught.exception.status, "position")

    def test_order_seeks_and_positions(self):
        ref = reference(DEMO, "--rate", "native")
        with dmdl.open(DEMO) as song:
            song.render(1)
            starts = song.order_starts()
            frame = song.seek(order=5)
            self.assertIn((frame, 5), song.order_starts())
            self.assertTrue(pcm(song.render(1)) == ref[4 * frame:4 * (frame + 44100)])
            position = song.position(frame)
            self.assertEqual((position["order"], position["row"], position["pass"]), (5, 0, 0))
            self.assertEqual(len(position["channels"]), song.facts["channels"])
            self.assertEqual(starts[0], (0, 0))
            with self.assertRaises(dmdl.Error) as caught:
                song.position(0)  # long gone
            self.assertEqual(caught.exception.status, "position")
            song.render()
            self.assertEqual(song.position()["order"], 7)


class ErrorsTest(unittest.TestCase):
    def test_damaged_modules_raise_the_loaders_reason(self):
        with open(DEMO, "rb") as f:
            demo = f.read()
        with open(os.path.join(FIXTURES, "damaged.mdl"), "rb") as f:
            damaged = f.read()
        cases = {"damaged": damaged, "tracks cut": demo[:500], "a sample cut": demo[:5000],
                 "patterns without tracks": demo[:117], "not a module": b"RIFF" + bytes(60), "empty": b""}
        with tempfile.TemporaryDirectory() as folder:
            for name, data in cases.items():
                path = os.path.join(folder, name + ".mdl")
                with open(path, "wb") as f:
                    f.write(data)
                reason = subprocess.run([DMDLINFO, path], capture_output=True, text=True).stderr
                reason = reason.strip().split(": ", 2)[2]
                for source in (path, data):
                    with self.subTest(name=name, source=type(source).__name__):
                        with self.assertRaises(dmdl.Error) as caught:
                            dmdl.open(source)
                        self.assertIn(reason, str(caught.exception))
                        self.assertEqual(caught.exception.status, "load")

    def test_settings_the_song_refuses(self):
        with self.assertRaises(dmdl.Error) as caught:
            dmdl.open(os.path.join(FIXTURES, "no such module.mdl"))
        self.assertEqual(caught.exception.status, "file")
        self.assertIn("No such file", str(caught.exception))
        for kwargs, status in (({"start_order": 8}, "position"), ({"rate": 5}, "argument"),
                               ({"fade": -1}, "argument"), ({"gain": 30}, "argument")):
            with self.subTest(kwargs=kwargs), self.assertRaises(dmdl.Error) as caught:
                dmdl.open(DEMO, **kwargs)
            self.assertEqual(caught.exception.status, status)
        with self.assertRaises(ValueError):
            dmdl.render(DEMO, passes=dmdl.FOREVER)


class ReadmeTest(unittest.TestCase):
    def test_the_readmes_examples_work(self):
        with open(os.path.join(SOURCE, "python", "README.md")) as f:
            examples = re.findall(r"```python\n(.*?)```", f.read(), re.S)
        self.assertEqual(len(examples), 2)
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "songs"))
            os.symlink(DEMO, os.path.join(folder, "songs", "kobalund.mdl"))
            os.symlink(BUSY, os.path.join(folder, "songs", "busy32.mdl"))
            os.makedirs(os.path.join(folder, "demo"))
            os.symlink(DEMO, os.path.join(folder, "demo", "kobalund.mdl"))
            for code in examples:
                result = subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                if "wave" in code:
                    import wave
                    with wave.open(os.path.join(folder, "kobalund.wav")) as w:
                        self.assertEqual((w.getnchannels(), w.getframerate()), (2, 48000))
                        self.assertTrue(w.readframes(w.getnframes()) == reference(DEMO))
                else:
                    self.assertIn("busy32.mdl: test song, 0:15.41", result.stdout)
                    self.assertIn("kobalund.mdl: Kobalund, 1:02.77", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
