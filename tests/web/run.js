// The web player in headless Chromium, against the native renderer's frames.
//
//   node tests/web/run.js --dmdlrender build/release/dmdlrender
//
// Serves web/ on 127.0.0.1, renders the reference frames with dmdlrender --rate
// native, and drives the page through playwright-core and the system's Chromium.
'use strict';

const assert = require('assert');
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const ROOT = path.resolve(__dirname, '..', '..');
const WEB = path.join(ROOT, 'web');
const FIXTURES = path.join(ROOT, 'build', 'web', 'fixtures');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const DMDLRENDER = path.resolve(ROOT, option('--dmdlrender', 'build/release/dmdlrender'));

// ---- fixtures ------------------------------------------------------------------

// The frames of a 16-bit PCM WAV file, interleaved stereo, and its rate.
function readWav(file) {
  const b = fs.readFileSync(file);
  assert.strictEqual(b.toString('ascii', 0, 4), 'RIFF');
  let at = 12, rate = 0;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4), size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = b.readUInt32LE(at + 12);
    if (id === 'data') return { rate, frames: b.subarray(at + 8, at + 8 + size) };
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

// Native frames of a module at the card's own rate, kept as raw int16 for the page.
function reference(module, name) {
  const wav = path.join(FIXTURES, `${name}.wav`);
  execFileSync(DMDLRENDER, [module, '--rate', 'native', '-o', wav], { stdio: 'inherit' });
  const { frames } = readWav(wav);
  fs.writeFileSync(path.join(FIXTURES, `${name}.raw`), frames);
  return frames.length / 4;
}

// ---- server --------------------------------------------------------------------

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    let base = WEB, rel = decodeURIComponent(url.pathname);
    if (rel.startsWith('/fixtures/')) {
      base = FIXTURES;
      rel = rel.slice('/fixtures'.length);
    }
    if (rel.endsWith('/')) rel += 'index.html';
    const file = path.join(base, path.normalize(rel));
    if (!file.startsWith(base) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- the browser ---------------------------------------------------------------

function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('chromium is not on PATH (scripts/setup.sh --web installs it)');
}

// Without the background services Chromium keeps reaching for the network.
const CHROMIUM_ARGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
  // Containers often have a small /dev/shm.
  '--disable-dev-shm-usage',
];

// ---- in the page ---------------------------------------------------------------

// Renders a module through the worklet in an OfflineAudioContext and compares the
// frames, turned back into int16, with the reference. Runs in the page.
async function offlineRender({ module, ref, rate, frames }) {
  const get = async (url) => {
    const r = await fetch(url);
    if (!r.ok) throw new Error(`${url}: ${r.status}`);
    return r.arrayBuffer();
  };
  const [wasm, bytes, expected] = await Promise.all([get('dmdl.wasm'), get(module), get(ref)]);
  const want = new Int16Array(expected);
  const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate: rate });
  await ctx.audioWorklet.addModule('dmdl.js');
  const node = new AudioWorkletNode(ctx, 'dmdl', {
    numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
    processorOptions: { wasm, module: bytes, loop: false },
  });
  node.connect(ctx.destination);
  const started = performance.now();
  const out = await ctx.startRendering();
  const ms = performance.now() - started;
  const left = out.getChannelData(0), right = out.getChannelData(1);
  let mismatches = 0, first = -1, inexact = 0, sound = 0;
  for (let i = 0; i < frames; i++) {
    const l = left[i] * 32768, r = right[i] * 32768;
    if (l !== Math.round(l) || r !== Math.round(r)) inexact++;
    if (l !== want[2 * i] || r !== want[2 * i + 1]) {
      if (first < 0) first = i;
      mismatches++;
    }
    if (l !== 0) sound++;
  }
  return { mismatches, first, inexact, sound, ms, rate: out.sampleRate };
}

// ---- the tests -----------------------------------------------------------------

const results = [];
async function test(name, body) {
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`[ OK ] ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`[FAIL] ${name}\n${e.stack || e}`);
  }
}

function equalFrames(got, want, from, what) {
  for (let i = 0; i < got.length; i++) {
    if (got[i] !== want[2 * from + i]) {
      assert.fail(`${what}: frame ${from + (i >> 1)} differs (${got[i]} against ${want[2 * from + i]})`);
    }
  }
}

async function main() {
  const { chromium } = require('playwright-core');
  fs.mkdirSync(FIXTURES, { recursive: true });
  const demoPath = path.join(ROOT, 'demo', 'kobalund.mdl');
  const busyPath = path.join(FIXTURES, 'busy32.mdl');
  const damagedPath = path.join(FIXTURES, 'damaged.mdl');
  assert.ok(fs.existsSync(busyPath), `${busyPath} is missing: build/web/write_modules.js writes it`);
  const demoFrames = reference(demoPath, 'kobalund');
  const busyFrames = reference(busyPath, 'busy32');
  const demoRate = readWav(path.join(FIXTURES, 'kobalund.wav')).rate;
  const busyRate = 617400 / 32;
  const demoRef = new Int16Array(fs.readFileSync(path.join(FIXTURES, 'kobalund.raw')).buffer.slice(0));
  const busyRef = new Int16Array(fs.readFileSync(path.join(FIXTURES, 'busy32.raw')).buffer.slice(0));

  const server = await serve();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dmdl-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(), headless: true, args: CHROMIUM_ARGS,
  });
  const problems = [];
  const page = browser.pages()[0] || (await browser.newPage());
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  browser.on('request', (r) => {
    if (!r.url().startsWith(origin + '/')) problems.push(`request outside the page's origin: ${r.url()}`);
  });
  browser.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));

  try {
    await page.goto(`${origin}/`);

    await test('first visit offers the demo song', async () => {
      await page.waitForSelector('#message:not([hidden])');
      assert.match(await page.textContent('#message'), /demo song/);
      assert.ok(await page.$eval('#demo', (b) => b.classList.contains('offer')));
    });

    await test('offline render of the demo equals the native frames', async () => {
      const r = await page.evaluate(offlineRender,
        { module: 'kobalund.mdl', ref: '/fixtures/kobalund.raw', rate: demoRate, frames: demoFrames });
      console.log(`       ${demoFrames} frames at ${r.rate} Hz in ${r.ms.toFixed(0)} ms`);
      assert.strictEqual(r.rate, demoRate);
      assert.strictEqual(r.inexact, 0, 'every sample is an int16 / 32768');
      assert.ok(r.sound > demoFrames / 2, 'the render is not silent');
      assert.strictEqual(r.mismatches, 0, `first differing frame ${r.first}`);
    });

    await test('offline render of a 32-voice module equals the native frames', async () => {
      const r = await page.evaluate(offlineRender,
        { module: '/fixtures/busy32.mdl', ref: '/fixtures/busy32.raw', rate: busyRate, frames: busyFrames });
      console.log(`       ${busyFrames} frames at ${r.rate} Hz in ${r.ms.toFixed(0)} ms`);
      assert.strictEqual(r.rate, busyRate);
      assert.strictEqual(r.inexact, 0);
      assert.ok(r.sound > busyFrames / 2);
      assert.strictEqual(r.mismatches, 0, `first differing frame ${r.first}`);
    });

    await test('the demo plays in real time and is not silent; pause stops it', async () => {
      await page.click('#demo');
      await page.waitForFunction(() => dmdlPage.page.shown !== null);
      assert.strictEqual(await page.textContent('#message'), '');
      assert.strictEqual(await page.isHidden('#message'), true);
      const pace = await page.evaluate(async () => {
        const ctx = dmdlPage.page.ctx;
        const t0 = ctx.currentTime, w0 = performance.now();
        let peak = 0;
        const data = new Float32Array(dmdlPage.page.analyser.fftSize);
        while (performance.now() - w0 < 1500) {
          await new Promise((r) => setTimeout(r, 50));
          dmdlPage.page.analyser.getFloatTimeDomainData(data);
          for (const v of data) peak = Math.max(peak, Math.abs(v));
        }
        return { ratio: (ctx.currentTime - t0) / ((performance.now() - w0) / 1000), peak, rate: ctx.sampleRate };
      });
      console.log(`       context at ${pace.rate} Hz runs at ${pace.ratio.toFixed(3)} of real time, peak ${pace.peak}`);
      assert.strictEqual(pace.rate, demoRate);
      assert.ok(pace.ratio > 0.9 && pace.ratio < 1.1, `pace ${pace.ratio}`);
      assert.ok(pace.peak > 0.01, 'the output is not silent');
      assert.strictEqual(await page.textContent('#title'), 'Kobalund');

      await page.click('#play');
      const paused = await page.evaluate(async () => {
        const p = dmdlPage.page;
        await new Promise((r) => setTimeout(r, 200));
        const t0 = p.ctx.currentTime, n0 = p.snapshots.length + (p.shown ? p.shown.contextFrame : 0);
        await new Promise((r) => setTimeout(r, 400));
        return { state: p.ctx.state, moved: p.ctx.currentTime - t0,
          more: p.snapshots.length + (p.shown ? p.shown.contextFrame : 0) - n0,
          button: document.getElementById('play').textContent };
      });
      assert.strictEqual(paused.state, 'suspended');
      assert.strictEqual(paused.moved, 0);
      assert.strictEqual(paused.more, 0, 'no frames made while paused');
      assert.strictEqual(paused.button, 'Play');
      await page.click('#play');
      await page.waitForFunction(() => dmdlPage.page.ctx.state === 'running');
    });

    await test('after a seek to T the frames are the native ones from round(T x rate)', async () => {
      await page.waitForFunction(() => dmdlPage.page.length > 0);
      for (const t of [31.337, 2.5, 61.01]) {
        const tap = await page.evaluate(async (seconds) => {
          const taken = dmdlPage.tap(8192, true);
          const started = performance.now();
          dmdlPage.seekTo(seconds);
          const frames = await taken;
          frames.ms = performance.now() - started;
          return frames;
        }, t);
        console.log(`       seek to ${t} s: its frames came after ${tap.ms.toFixed(0)} ms`);
        assert.strictEqual(tap.from, Math.round(t * demoRate), `seek to ${t} s`);
        equalFrames(tap.frames, demoRef, tap.from, `seek to ${t} s`);
      }
      // The seek bar goes there as well.
      const taken = page.evaluate(() => dmdlPage.tap(1024, true));
      // As a drag does: input events while it moves, change where it is let go.
      await page.evaluate(() => {
        const bar = document.getElementById('seek');
        bar.value = '20.25';
        bar.dispatchEvent(new Event('input'));
        bar.dispatchEvent(new Event('change'));
      });
      const tap = await taken;
      assert.strictEqual(tap.from, Math.round(20.25 * demoRate));
      equalFrames(tap.frames, demoRef, tap.from, 'the seek bar to 20.25 s');
    });

    await test('a damaged file shows its message and the page stays usable', async () => {
      await page.setInputFiles('#file', damagedPath);
      await page.waitForSelector('#message:not([hidden])');
      const message = await page.textContent('#message');
      console.log('       ' + message);
      assert.match(message, /^damaged\.mdl: Error while loading! \(the .. chunk is cut short at byte \d+\)$/);
      assert.strictEqual(await page.textContent('#title'), 'Kobalund', 'the song playing goes on');
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.ctx.state), 'running');
      // Dropped onto the page, a good module replaces the song and the message.
      await page.evaluate(async () => {
        const bytes = await (await fetch('/fixtures/busy32.mdl')).arrayBuffer();
        const data = new DataTransfer();
        data.items.add(new File([bytes], 'busy32.mdl'));
        document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true }));
      });
      await page.waitForFunction(() => dmdlPage.page.name === 'busy32.mdl' && dmdlPage.page.shown !== null);
      assert.strictEqual(await page.isHidden('#message'), true);
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.ctx.sampleRate), busyRate);
      const channels = await page.$$eval('#channels .channel:not([hidden])', (l) => l.length);
      assert.strictEqual(channels, 32);
    });

    await test('on the 32-voice song, gain and mutes act in the card: gain 0 and all muted are silence, gain 1 the card\'s frames', async () => {
      const zero = (frames) => frames.every((v) => v === 0);
      await page.fill('#gain', '0');
      await page.dispatchEvent('#gain', 'input');
      let tap = await page.evaluate(() => dmdlPage.tap(4096));
      assert.ok(zero(tap.frames), 'gain 0 is silence');
      await page.fill('#gain', '1');
      await page.dispatchEvent('#gain', 'input');
      tap = await page.evaluate(() => dmdlPage.tap(4096));
      equalFrames(tap.frames, busyRef, tap.from, 'gain 1 again');

      // A muted channel shows no level while the others do.
      const channel = await page.evaluate(() => {
        const s = dmdlPage.page.shown;
        return s.levels.findIndex((l) => l > 0);
      });
      assert.ok(channel >= 0, 'some channel sounds');
      await page.click(`#channels .channel:nth-child(${channel + 1})`);
      await page.waitForTimeout(300);
      const levels = await page.evaluate(() => dmdlPage.refresh().levels);
      assert.strictEqual(levels[channel], 0);
      assert.ok(await page.$eval(`#channels .channel:nth-child(${channel + 1})`, (e) => e.classList.contains('muted')));
      // Every channel muted: once the line out's filters settle, silence.
      await page.evaluate(() => {
        for (let c = 0; c < 32; c++) if (!((dmdlPage.page.mute >>> c) & 1)) dmdlPage.toggleMute(c);
      });
      await page.waitForTimeout(500);
      tap = await page.evaluate(() => dmdlPage.tap(4096));
      assert.ok(zero(tap.frames), 'all channels muted is silence');
      await page.evaluate(() => {
        for (let c = 0; c < 32; c++) dmdlPage.toggleMute(c);
      });
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.mute), 0);
      tap = await page.evaluate(async () => {
        await new Promise((r) => setTimeout(r, 300));
        return dmdlPage.tap(4096);
      });
      assert.ok(!zero(tap.frames), 'sound again');
    });

    await test('the display shows the row that is heard', async () => {
      // The 32-voice song keeps one tempo and no jumps: 3 ticks of 20 ms a row, 64
      // rows an order, and the first row is read when the first 3 ticks have passed,
      // so the row heard at song time t is floor(t / 0.06) - 1.
      const rowSeconds = 0.06;
      await page.evaluate(() => dmdlPage.seekTo(0));
      await page.waitForFunction(() => dmdlPage.page.shown.frame < 20000);
      const checks = await page.evaluate(async () => {
        const p = dmdlPage.page;
        const out = [];
        for (let i = 0; i < 30; i++) {
          await new Promise((r) => setTimeout(r, 37 + 11 * i));
          const shown = dmdlPage.refresh();
          // The song frame heard now: the context's frame leaving the device, and the
          // song runs on from the snapshot on show.
          const ctx = p.ctx;
          const leaving = (ctx.currentTime - ctx.baseLatency - (ctx.outputLatency || 0)) * ctx.sampleRate;
          const heard = shown.frame + (leaving - shown.contextFrame);
          out.push({ row: shown.row, order: shown.order, heard, rate: p.rate,
            text: document.getElementById('row').textContent,
            line: document.querySelector('#cells .playing').textContent.slice(0, 2) });
        }
        return out;
      });
      let checked = 0;
      for (const c of checks) {
        assert.strictEqual(c.text, String(c.row));
        assert.strictEqual(Number(c.line), c.row);
        const t = c.heard / c.rate;
        const step = Math.floor(t / rowSeconds) - 1;
        // Near a row's edge the timer's 2 ms grain and the snapshots' spacing decide.
        if (step < 0 || t - (step + 1) * rowSeconds < 0.02 || t >= 15.3) continue;
        checked++;
        assert.deepStrictEqual({ order: c.order, row: c.row }, { order: step >> 6, row: step % 64 },
          `heard at ${t.toFixed(4)} s`);
      }
      assert.ok(checked >= 10, `only ${checked} checks away from the rows' edges`);
      // The pattern view holds the song's cells: row 8 starts a note on every channel.
      const line = await page.$eval('#cells', (pre) => pre.children[8].textContent);
      assert.ok(line.startsWith('08 │ G#2 01 ·· 102 424 │ A#2 02 ·· 102 424 │ '), line.slice(0, 60));
    });

    await test('next and previous order go to the first frame of the order', async () => {
      await page.waitForFunction(() => dmdlPage.page.length > 0);
      await page.evaluate(() => dmdlPage.seekTo(1));
      await page.waitForFunction(() => dmdlPage.page.shown.order === 0 && dmdlPage.page.shown.frame > 19000);
      // Page Up goes back to the start of the order playing, or to the order before
      // within its first second.
      const steps = [['PageDown', 1, 1100], ['PageDown', 2, 1100], ['PageUp', 2, 200], ['PageUp', 1, 0]];
      for (const [key, order, wait] of steps) {
        const tap = await page.evaluate(async (k) => {
          const taken = dmdlPage.tap(2048, true);
          document.dispatchEvent(new KeyboardEvent('keydown', { key: k }));
          return taken;
        }, key);
        // Order k starts with its first row, read at (64 k + 1) x 0.06 s.
        const want = (order * 64 + 1) * 0.06 * busyRate;
        assert.ok(Math.abs(tap.from - want) < 0.01 * busyRate, `${key}: order ${order} at frame ${tap.from}`);
        equalFrames(tap.frames, busyRef, tap.from, `${key} to order ${order}`);
        await page.waitForFunction(([o, f]) => dmdlPage.page.shown.order === o && dmdlPage.page.shown.frame >= f,
          [order, tap.from]);
        await page.waitForTimeout(wait);
      }
    });

    await test('without loop the song ends after its length and the page says so; with loop it goes on', async () => {
      const length = await page.evaluate(() => dmdlPage.page.length);
      assert.ok(Math.abs(length - busyFrames / busyRate) < 0.1, `length ${length}`);
      assert.strictEqual(await page.textContent('#total'), '0:15');
      await page.evaluate((t) => dmdlPage.seekTo(t), length - 0.5);
      await page.waitForFunction(() => dmdlPage.page.ended, null, { timeout: 5000 });
      assert.strictEqual(await page.textContent('#play'), 'Play');
      const tail = await page.evaluate(async () => {
        const data = new Float32Array(dmdlPage.page.analyser.fftSize);
        await new Promise((r) => setTimeout(r, 300));
        dmdlPage.page.analyser.getFloatTimeDomainData(data);
        return Math.max(...data.map(Math.abs));
      });
      assert.strictEqual(tail, 0, 'silence after the end');
      // Play starts it again from the beginning.
      await page.click('#play');
      await page.waitForFunction(() => !dmdlPage.page.ended && dmdlPage.page.shown.frame < 40000);
      // With loop on it plays on past its length.
      await page.check('#loop');
      await page.evaluate((t) => dmdlPage.seekTo(t), length - 0.3);
      await page.waitForFunction((f) => dmdlPage.page.shown.frame > f, Math.round((length + 0.5) * busyRate));
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.ended), false);
      assert.strictEqual(await page.textContent('#play'), 'Pause');
    });

    await test('a 256-row pattern reaches the pattern view whole, every cell as the module holds it', async () => {
      await page.setInputFiles('#file', path.join(FIXTURES, 'long_pattern.mdl'));
      await page.waitForFunction(() => dmdlPage.page.name === 'long_pattern.mdl' && dmdlPage.page.cells !== null);
      const cells = await page.evaluate(() => Array.from(dmdlPage.page.cells));
      assert.strictEqual(cells.length, 256 * 32 * 6);
      // As write_modules writes them: channel c has a note on rows r with (r + c) % 5 == 0.
      for (let r = 0; r < 256; r++) {
        for (let c = 0; c < 32; c++) {
          const at = (r * 32 + c) * 6;
          const on = c < 4 && (r + c) % 5 === 0;
          const want = on ? [r % 96 + 1, r % 200 + 1, 0, 0, 0, 0] : [0, 0, 0, 0, 0, 0];
          assert.deepStrictEqual(cells.slice(at, at + 6), want, `row ${r} channel ${c}`);
        }
      }
      assert.strictEqual(await page.$eval('#cells', (pre) => pre.children.length), 256);
    });

    await test('the console stays free of errors and nothing is fetched from elsewhere', async () => {
      assert.deepStrictEqual(problems, []);
    });
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  const failed = results.filter((r) => !r.ok);
  console.log(`${results.length - failed.length} of ${results.length} browser tests passed`);
  process.exit(failed.length ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
