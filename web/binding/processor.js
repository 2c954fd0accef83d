// Appended to the binding's glue. In the audio worklet it registers the processor
// that plays one module (and the next one queued, without a gap); on the page and
// in the export worker the glue alone is used.
/* global DmdlModule, registerProcessor, AudioWorkletProcessor, currentFrame, sampleRate */

// The card's frames as floats: int16 / 32768, which the page turns back exactly.
const DMDL_SCALE = 1 / 32768;
// The plan runs on in slices of this many seconds of song, for up to 30% of a
// render quantum's time (at least a millisecond, the clock's grain) per quantum:
// it tells the length and takes the copies that seeks start from.
const DMDL_PLAN_SLICE = 0.25;
const DMDL_PLAN_SHARE = 0.3;
// While it runs, the page hears of it every this many quanta.
const DMDL_PLAN_QUANTA = 64;
// Order starts told to the page at most.
const DMDL_ORDER_STARTS = 4096;
// A snapshot for the display every this many quanta.
const DMDL_SNAPSHOT_QUANTA = 2;
// Room for the longest pattern the format has: 256 rows of 32 six-byte cells.
const DMDL_PATTERN_BYTES = 256 * 32 * 6;
// Each voice's scope: this many points, one every DMDL_SCOPE_STEP frames.
const DMDL_SCOPE_POINTS = 128;
const DMDL_SCOPE_STEP = 2;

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
  const at = m._web_snapshot(session) >>> 2;
  const w = m.HEAPU32;
  // A plain loop: Array.from over a view costs ten times as much, every snapshot.
  const words = (from, n) => {
    const out = new Array(n);
    for (let i = 0; i < n; i++) out[i] = w[from + i];
    return out;
  };
  return {
    frame: w[at] + w[at + 1] * 4294967296,
    order: w[at + 2], orderCount: w[at + 3], pattern: w[at + 4], row: w[at + 5],
    pass: w[at + 6], passStart: w[at + 7] + w[at + 8] * 4294967296,
    speed: w[at + 9], bpm: w[at + 10], ended: w[at + 11] !== 0, channels: w[at + 12],
    notes: words(at + 13, 32),
    levels: words(at + 45, 32),
  };
}

// What the plan knows so far: the length (-1 unknown or for ever), the first pass's
// (-1 unknown), and where order positions start, as output frames.
function dmdlReadPlan(m, session) {
  const frames = m._malloc(8 * DMDL_ORDER_STARTS), orders = m._malloc(4 * DMDL_ORDER_STARTS);
  const n = m._web_order_starts(session, frames, orders, DMDL_ORDER_STARTS);
  const plan = {
    length: m._web_length(session), firstPass: m._web_first_pass(session),
    starts: Array.from(m.HEAPF64.subarray(frames >> 3, (frames >> 3) + n)),
    orders: Array.from(m.HEAPU32.subarray(orders >> 2, (orders >> 2) + n)),
  };
  m._free(frames);
  m._free(orders);
  return plan;
}

// Loads a module into a new instance; returns {m, session} or {error}.
function dmdlOpen(wasmBytes, moduleBytes) {
  const m = { wasmBinary: wasmBytes, print: () => {}, printErr: () => {} };
  DmdlModule(m);
  const bytes = new Uint8Array(moduleBytes);
  const at = m._malloc(Math.max(1, bytes.length));
  m.HEAPU8.set(bytes, at);
  const session = m._web_open(at, bytes.length);
  m._free(at);
  if (!session) return { error: m.UTF8ToString(m._web_error()) };
  return { m, session };
}

if (typeof registerProcessor === 'function') {
  // One module on its own instance, with the buffers the worklet hands it.
  class DmdlSong {
    constructor(opened, id, loop) {
      this.m = opened.m;
      this.session = opened.session;
      this.id = id;
      this.frames = this.m._malloc(4 * 128);
      this.framesCap = 128;
      this.pattern = this.m._malloc(DMDL_PATTERN_BYTES);
      this.scope = 0;
      this.shownPattern = -1;
      this.planned = false;
      this.m._web_set_loop(this.session, loop ? 1 : 0);
    }

    // Renders n frames into left and right from offset; returns the frames of song.
    render(left, right, offset, n) {
      const m = this.m;
      if (n > this.framesCap) {
        m._free(this.frames);
        this.frames = m._malloc(4 * n);
        this.framesCap = n;
      }
      const made = m._web_render(this.session, this.frames, n);
      const h = m.HEAP16;
      const base = this.frames >> 1;
      for (let i = 0; i < n; i++) {
        left[offset + i] = h[base + 2 * i] * DMDL_SCALE;
        right[offset + i] = h[base + 2 * i + 1] * DMDL_SCALE;
      }
      return made;
    }

    close() {
      this.m._web_close(this.session);
      this.session = 0;
    }
  }

  class DmdlProcessor extends AudioWorkletProcessor {
    constructor(options) {
      super();
      const o = options.processorOptions;
      this.wasm = o.wasm;
      this.quanta = 0;
      this.tap = null;
      this.loop = !!o.loop;
      this.scopes = false;
      this.queued = null;
      this.endedSent = false;
      this.fault = '';
      this.port.onmessage = (e) => this.command(e.data);
      const opened = dmdlOpen(o.wasm, o.module);
      if (opened.error) {
        this.port.postMessage({ type: 'error', message: opened.error });
        return;
      }
      this.song = new DmdlSong(opened, o.id || 0, this.loop);
      this.planMs = Math.max(1, Math.floor((DMDL_PLAN_SHARE * 128 * 1000) / sampleRate));
      this.quantumMs = (128 * 1000) / sampleRate;
      this.late = 0;
      this.port.postMessage({ type: 'ready', rate: this.m._web_rate(this.session) });
    }

    get m() {
      return this.song.m;
    }

    get session() {
      return this.song ? this.song.session : 0;
    }

    command(c) {
      if (c.type === 'queue') {
        // The song that follows without a gap: at the card's same rate.
        if (this.queued) this.queued.close();
        this.queued = null;
        const opened = dmdlOpen(this.wasm, c.module);
        if (!opened.error) this.queued = new DmdlSong(opened, c.id, this.loop);
        return;
      }
      if (c.type === 'fault') {
        // For the browser tests: the next quantum fails as a trap would.
        this.fault = c.message;
        return;
      }
      if (!this.session) return;
      const m = this.m;
      if (c.type === 'seek') {
        // Through the library's copies: the frames from here are a straight render's.
        const started = Date.now();
        m._web_seek(this.session, c.frame);
        this.port.postMessage({ type: 'seeked', ms: Date.now() - started, frame: m._web_frame(this.session) });
        this.song.shownPattern = -1;
        this.endedSent = false;
        if (c.tap) this.command({ type: 'tap', frames: c.tap });
      } else if (c.type === 'gain') {
        m._web_set_gain_db(this.session, c.db);
        if (this.queued) this.queued.m._web_set_gain_db(this.queued.session, c.db);
        this.gainDb = c.db;
      } else if (c.type === 'mute') {
        m._web_set_mute(this.session, c.mask >>> 0);
      } else if (c.type === 'loop') {
        this.loop = !!c.value;
        m._web_set_loop(this.session, c.value ? 1 : 0);
        if (this.queued) this.queued.m._web_set_loop(this.queued.session, c.value ? 1 : 0);
        this.song.planned = false;
        this.endedSent = false;
      } else if (c.type === 'scopes') {
        this.scopes = !!c.value;
        m._web_set_scopes(this.session, c.value ? 1 : 0);
      } else if (c.type === 'tap') {
        // The next frames of song exactly as the card made them.
        this.tap = { data: new Int16Array(2 * c.frames), filled: 0, from: -1 };
      }
    }

    post(contextFrame) {
      const song = this.song;
      const m = song.m;
      const snap = dmdlReadSnapshot(m, song.session);
      snap.type = 'snapshot';
      snap.song = song.id;
      snap.contextFrame = contextFrame;
      snap.late = this.late;
      // The pattern view changes with the pattern heard.
      if (snap.pattern !== song.shownPattern) {
        song.shownPattern = snap.pattern;
        const rows = m._web_pattern(song.session, snap.pattern, song.pattern, DMDL_PATTERN_BYTES);
        snap.cells = m.HEAPU8.slice(song.pattern, song.pattern + rows * 32 * 6);
      }
      if (this.scopes) {
        const bytes = 2 * 32 * DMDL_SCOPE_POINTS;
        if (!song.scope) song.scope = m._malloc(bytes);
        m._web_scope(song.session, song.scope, DMDL_SCOPE_POINTS, DMDL_SCOPE_STEP);
        snap.scope = m.HEAP16.slice(song.scope >> 1, (song.scope + bytes) >> 1);
      }
      this.port.postMessage(snap);
    }

    // The queued song takes over from frame `offset` of this quantum.
    switchSong(left, right, offset, n) {
      this.song.close();
      this.song = this.queued;
      this.queued = null;
      this.endedSent = false;
      const m = this.song.m;
      m._web_set_loop(this.song.session, this.loop ? 1 : 0);
      if (this.gainDb !== undefined) m._web_set_gain_db(this.song.session, this.gainDb);
      m._web_set_scopes(this.song.session, this.scopes ? 1 : 0);
      this.port.postMessage({ type: 'switched', song: this.song.id, contextFrame: currentFrame + offset });
      this.song.render(left, right, offset, n - offset);
    }

    process(inputs, outputs) {
      if (!this.session) return false;
      try {
        if (this.fault) throw new Error(this.fault);
        const started = Date.now();
        const going = this.run(outputs);
        // Quanta that took longer than they last: the device may have gone short.
        if (Date.now() - started > this.quantumMs) this.late++;
        return going;
      } catch (e) {
        this.port.postMessage({ type: 'error', message: e && e.message ? e.message : String(e) });
        this.song = null;
        return false;
      }
    }

    run(outputs) {
      const m = this.m;
      const left = outputs[0][0];
      const right = outputs[0][1] || left;
      const n = left.length;
      const songFrame = m._web_frame(this.session);
      const made = this.song.render(left, right, 0, n);
      if (this.tap && made > 0) {
        const t = this.tap;
        const h = m.HEAP16, base = this.song.frames >> 1;
        if (t.from < 0) t.from = songFrame;
        const take = Math.min(made, t.data.length / 2 - t.filled);
        t.data.set(h.subarray(base, base + 2 * take), 2 * t.filled);
        t.filled += take;
        if (t.filled * 2 === t.data.length) {
          this.port.postMessage({ type: 'tap', from: t.from, frames: t.data });
          this.tap = null;
        }
      }
      if (made < n) {
        if (this.queued) {
          this.switchSong(left, right, made, n);
        } else if (!this.endedSent) {
          this.endedSent = true;
          this.port.postMessage({ type: 'ended', contextFrame: currentFrame + made });
        }
      }
      this.plan();
      if (++this.quanta % DMDL_SNAPSHOT_QUANTA === 0) this.post(currentFrame + n);
      return true;
    }

    // The plan runs on in the quantum's spare time; the page hears how far it got.
    plan() {
      const song = this.song;
      if (song.planned) return;
      const m = song.m;
      const started = Date.now();
      let done = false;
      while (!done && Date.now() - started < this.planMs) done = m._web_plan(song.session, DMDL_PLAN_SLICE) === 1;
      if (done || this.quanta % DMDL_PLAN_QUANTA === 0) {
        const plan = dmdlReadPlan(m, song.session);
        plan.type = 'plan';
        plan.song = song.id;
        plan.done = done;
        this.port.postMessage(plan);
      }
      song.planned = done;
    }
  }
  registerProcessor('dmdl', DmdlProcessor);
}
