// Appended to the binding's glue. In the audio worklet it registers the processor
// that plays one module; on the page the glue alone is used.
/* global DmdlModule, registerProcessor, AudioWorkletProcessor, currentFrame, sampleRate */

// The card's frames as floats: int16 / 32768, which the page turns back exactly.
const DMDL_SCALE = 1 / 32768;
// A seek runs ahead in steps of this many song frames, for up to 70% of a render
// quantum's time (at least a millisecond, the clock's grain) per quantum.
const DMDL_SEEK_STEP = 1024;
const DMDL_SEEK_SHARE = 0.7;
// A snapshot for the display every this many quanta.
const DMDL_SNAPSHOT_QUANTA = 2;
// Room for the longest pattern the format has: 256 rows of 32 six-byte cells.
const DMDL_PATTERN_BYTES = 256 * 32 * 6;

// The module the page fetches: the SIMD build where the browser validates a probe
// of one function with a 128-bit instruction, the scalar build elsewhere. Their
// frames are the same.
const DMDL_SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10,
                                        1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);
function dmdlWasmFile() {
  return WebAssembly.validate(DMDL_SIMD_PROBE) ? 'dmdl.wasm' : 'dmdl-scalar.wasm';
}

// Reads the binding's snapshot record (see Snapshot in dmdl_web.cpp).
function dmdlReadSnapshot(m, session) {
  const at = m._dmdl_snapshot(session) >>> 2;
  const w = m.HEAPU32;
  return {
    frame: w[at] + w[at + 1] * 4294967296,
    order: w[at + 2], orderCount: w[at + 3], pattern: w[at + 4], row: w[at + 5], mappedPattern: w[at + 6],
    speed: w[at + 7], bpm: w[at + 8], ended: w[at + 9] !== 0, channels: w[at + 10],
    notes: Array.from(w.subarray(at + 11, at + 43)),
    levels: Array.from(w.subarray(at + 43, at + 75)),
  };
}

// Loads a module into a new instance; returns {m, session} or {error}.
function dmdlOpen(wasmBytes, moduleBytes) {
  const m = { wasmBinary: wasmBytes, print: () => {}, printErr: () => {} };
  DmdlModule(m);
  const bytes = new Uint8Array(moduleBytes);
  const at = m._malloc(Math.max(1, bytes.length));
  m.HEAPU8.set(bytes, at);
  const session = m._dmdl_open(at, bytes.length);
  m._free(at);
  if (!session) return { error: m.UTF8ToString(m._dmdl_error()) };
  return { m, session };
}

if (typeof registerProcessor === 'function') {
  class DmdlProcessor extends AudioWorkletProcessor {
    constructor(options) {
      super();
      const o = options.processorOptions;
      const opened = dmdlOpen(o.wasm, o.module);
      this.quanta = 0;
      this.tap = null;
      if (opened.error) {
        this.port.postMessage({ type: 'error', message: opened.error });
        return;
      }
      this.m = opened.m;
      this.session = opened.session;
      this.frames = this.m._malloc(4 * 128);
      this.framesCap = 128;
      this.pattern = this.m._malloc(DMDL_PATTERN_BYTES);
      this.shownPattern = -1;
      this.m._dmdl_set_loop(this.session, o.loop ? 1 : 0);
      this.seekMs = Math.max(1, Math.floor((DMDL_SEEK_SHARE * 128 * 1000) / sampleRate));
      this.port.onmessage = (e) => this.command(e.data);
      this.port.postMessage({ type: 'ready', rate: this.m._dmdl_rate(this.session) });
    }

    command(c) {
      const m = this.m;
      if (c.type === 'seek') {
        m._dmdl_seek(this.session, c.frame);
        this.shownPattern = -1;
        if (c.tap) this.command({ type: 'tap', frames: c.tap });
      } else if (c.type === 'gain') {
        m._dmdl_set_gain(this.session, c.value);
      } else if (c.type === 'mute') {
        m._dmdl_set_mute(this.session, c.mask >>> 0);
      } else if (c.type === 'end') {
        m._dmdl_set_end(this.session, c.frame);
      } else if (c.type === 'loop') {
        m._dmdl_set_loop(this.session, c.value ? 1 : 0);
      } else if (c.type === 'tap') {
        // The next frames of song exactly as the card made them.
        this.tap = { data: new Int16Array(2 * c.frames), filled: 0, from: -1 };
      }
    }

    post(contextFrame) {
      const m = this.m;
      const snap = dmdlReadSnapshot(m, this.session);
      snap.type = 'snapshot';
      snap.contextFrame = contextFrame;
      // The pattern view changes with the pattern heard, once the sequencer's window
      // shows it (it moves on to the next pattern as the last row is read).
      const changed = snap.pattern !== this.shownPattern || snap.order !== this.shownOrder;
      if (changed && snap.mappedPattern === snap.pattern) {
        this.shownPattern = snap.pattern;
        this.shownOrder = snap.order;
        const rows = m._dmdl_pattern(this.session, this.pattern, DMDL_PATTERN_BYTES);
        snap.cells = m.HEAPU8.slice(this.pattern, this.pattern + rows * 32 * 6);
      }
      this.port.postMessage(snap);
    }

    process(inputs, outputs) {
      if (!this.session) return false;
      const m = this.m;
      const left = outputs[0][0];
      const right = outputs[0][1] || left;
      const n = left.length;
      if (n > this.framesCap) {
        m._free(this.frames);
        this.frames = m._malloc(4 * n);
        this.framesCap = n;
      }
      const songFrame = m._dmdl_frame(this.session);
      const made = m._dmdl_render(this.session, this.frames, n);
      const h = m.HEAP16;
      const base = this.frames >> 1;
      for (let i = 0; i < n; i++) {
        left[i] = h[base + 2 * i] * DMDL_SCALE;
        right[i] = h[base + 2 * i + 1] * DMDL_SCALE;
      }
      if (this.tap && made > 0) {
        const t = this.tap;
        if (t.from < 0) t.from = songFrame;
        const take = Math.min(made, t.data.length / 2 - t.filled);
        t.data.set(h.subarray(base, base + 2 * take), 2 * t.filled);
        t.filled += take;
        if (t.filled * 2 === t.data.length) {
          this.port.postMessage({ type: 'tap', from: t.from, frames: t.data });
          this.tap = null;
        }
      }
      const started = Date.now();
      while (m._dmdl_advance(this.session, DMDL_SEEK_STEP) > 0 && Date.now() - started < this.seekMs) {
        // running ahead
      }
      if (++this.quanta % DMDL_SNAPSHOT_QUANTA === 0) this.post(currentFrame + n);
      return true;
    }
  }
  registerProcessor('dmdl', DmdlProcessor);
}
