// The web player in headless Chromium and in Firefox, against the native tools.
//
//   node tests/web/run.js --dmdlrender build/release/dmdlrender [--only chromium|firefox]
//
// Serves web/ on 127.0.0.1, renders the reference frames with dmdlrender --rate
// native, and drives the page through playwright-core and the system's Chromium,
// then through puppeteer-core over WebDriver BiDi and Debian's Firefox ESR.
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
const DMDLINFO = path.join(path.dirname(DMDLRENDER), 'dmdlinfo');
const ONLY = option('--only', '');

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
function reference(module, name, extra = []) {
  const wav = path.join(FIXTURES, `${name}.wav`);
  execFileSync(DMDLRENDER, [module, '--rate', 'native', ...extra, '-o', wav], { stdio: 'inherit' });
  const { frames } = readWav(wav);
  fs.writeFileSync(path.join(FIXTURES, `${name}.raw`), frames);
  return frames.length / 4;
}

// ---- server --------------------------------------------------------------------

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
  '.svg': 'image/svg+xml', '.webmanifest': 'application/manifest+json',
};

// The page's files; `offline` answers nothing, as a network that is gone, and
// `slow` holds the named paths back. `served` counts the bytes of each JS and wasm
// file the browsers fetched.
function serve(host = '127.0.0.1') {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (server.offline) {
      req.socket.destroy();
      return;
    }
    let base = WEB, rel = decodeURIComponent(url.pathname);
    const delay = server.slow[rel] || 0;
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
    if (base === WEB && /\.(js|wasm)$/.test(file)) server.served[rel] = fs.statSync(file).size;
    setTimeout(() => {
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      fs.createReadStream(file).pipe(res);
    }, delay);
  });
  server.offline = false;
  server.slow = {};
  server.served = {};
  return new Promise((resolve) => server.listen(0, host, () => resolve(server)));
}

// ---- the browser ---------------------------------------------------------------

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error(`${name} is not on PATH (scripts/setup.sh --web installs it)`);
}
const FIREFOX = process.env.DMDL_FIREFOX || '/usr/bin/firefox-esr';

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
let suite = '';
async function test(title, body) {
  const name = `${suite}: ${title}`;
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

// ---- in both browsers ----------------------------------------------------------

// Hands files to the page's picker as a person choosing them would; urls on the
// test server. Works the same in Chromium and Firefox.
async function openFiles(page, urls) {
  await page.evaluate(async (list) => {
    const data = new DataTransfer();
    for (const u of list) data.items.add(new File([await (await fetch(u)).arrayBuffer()], u.split('/').pop()));
    const input = document.getElementById('file');
    input.files = data.files;
    input.dispatchEvent(new Event('change'));
  }, urls);
}

// The WCAG contrast of two computed colours, in the page.
function contrastInPage(full = true) {
  const lum = (css) => {
    const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const style = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
  const panel = style('#song', 'backgroundColor');
  const buttons = {
    button: ratio(style('#play', 'borderTopColor'), panel),
    buttonOnPage: ratio(style('#open', 'borderTopColor'), getComputedStyle(document.body).backgroundColor),
    open: document.getElementById('open').tagName,
    gainText: document.getElementById('gain').getAttribute('aria-valuetext'),
    pressed: ['scopes', 'shuffle', 'repeat'].map((id) => document.getElementById(id).getAttribute('aria-pressed')),
  };
  if (!full) return buttons;
  const tile = document.querySelector('#channels .channel:not([hidden])');
  const wasMuted = tile.classList.contains('muted');
  if (!wasMuted) tile.click();
  const muted = { pressed: tile.getAttribute('aria-pressed'), label: tile.getAttribute('aria-label'),
    border: ratio(getComputedStyle(tile).borderTopColor, panel), marked: getComputedStyle(tile.children[0], '::after').content };
  tile.click();
  const note = document.querySelector('#cells .n'), empty = document.getElementById('cells');
  return {
    ...buttons,
    muted,
    unmuted: { pressed: tile.getAttribute('aria-pressed'), label: tile.getAttribute('aria-label') },
    seekText: document.getElementById('seek').getAttribute('aria-valuetext'),
    head: document.getElementById('cellhead').textContent,
    noteColour: note ? getComputedStyle(note).color : '', emptyColour: getComputedStyle(empty).color,
    noteContrast: note ? ratio(getComputedStyle(note).color, panel) : 0,
  };
}

function checkAccessibility(a) {
  assert.strictEqual(a.open, 'BUTTON', 'Open is a real button');
  assert.ok(a.button >= 3 && a.buttonOnPage >= 3, `button borders ${a.button.toFixed(2)}:1, ${a.buttonOnPage.toFixed(2)}:1`);
  assert.match(a.gainText, /dB$|^off$/);
  assert.deepStrictEqual(a.pressed, ['false', 'false', 'false']);
  if (a.muted === undefined) return;
  assert.strictEqual(a.muted.pressed, 'true');
  assert.match(a.muted.label, /^Channel \d+, muted/);
  assert.ok(a.muted.border >= 3, `muted border ${a.muted.border.toFixed(2)}:1`);
  assert.match(a.muted.marked, /muted/, 'muted is said in words, not colour alone');
  assert.strictEqual(a.unmuted.pressed, 'false');
  assert.match(a.unmuted.label, /^Channel \d+(, note .*)?$/);
  assert.match(a.seekText, /^\d+:\d\d of \d+:\d\d$/);
  assert.match(a.head, /^Row │ Ch 1 /);
  assert.ok(a.noteColour && a.noteColour !== a.emptyColour, 'notes stand apart from empty cells');
  assert.ok(a.noteContrast >= 3);
}

// The page's WAV of the song on show, as bytes, through its worker.
function wavInPage(settings) {
  document.getElementById('passes').value = String(settings.passes);
  document.getElementById('fade').value = String(settings.fade);
  return dmdlPage.renderWav().then((bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  });
}

function equalBytes(got, want, what) {
  assert.strictEqual(got.length, want.length, `${what}: ${got.length} bytes against ${want.length}`);
  const at = got.findIndex((b, i) => b !== want[i]);
  assert.strictEqual(at, -1, `${what}: byte ${at} differs`);
}

function infoOf(module) {
  return JSON.parse(execFileSync(DMDLINFO, ['--json', module]).toString());
}

async function checkInfoPanel(page, module) {
  const facts = await page.evaluate(() => {
    const out = {};
    const dl = document.getElementById('facts');
    for (let i = 0; i < dl.children.length; i += 2) out[dl.children[i].textContent] = dl.children[i + 1].textContent;
    return out;
  });
  const want = infoOf(module);
  assert.strictEqual(facts['Format version'], String(want.formatVersion));
  assert.strictEqual(facts.Channels, String(want.song.channels.length));
  assert.strictEqual(facts.Orders, `${want.song.orders.length}: ${want.song.orders.join(' ')}`);
  assert.strictEqual(facts.Patterns, String(want.patterns.length));
  assert.strictEqual(facts.Instruments, String(want.instruments.length));
  assert.strictEqual(facts.Samples, String(want.samples.length));
  assert.strictEqual(facts.Warnings, want.warnings.length ? want.warnings.join('\n') : 'none');
  assert.strictEqual(facts.Title, want.title || '(none)');
}

// A dropped folder as the browser hands it over (entries read in batches): its
// modules in name order, the folder's path before each, other files left out.
function droppedFolderInPage() {
  const file = (name) => ({ isFile: true, isDirectory: false, name, file: (ok) => ok(new File([new Uint8Array(1)], name)) });
  const dir = (name, children) => ({
    isFile: false, isDirectory: true, name,
    createReader: () => {
      let at = 0;
      return { readEntries: (ok) => ok(children.slice(at, (at += 2))) };
    },
  });
  const folder = dir('songs', [file('b.mdl'), file('cover.jpg'), dir('more', [file('c.MDL')]), file('a.mdl')]);
  return dmdlPage.droppedEntries({ items: [{ webkitGetAsEntry: () => folder }], files: [] })
    .then((entries) => entries.map((e) => e.name));
}

const MEDIA_INIT = () => {
  window.mediaHandlers = {};
  if (!('mediaSession' in navigator)) return;
  const set = navigator.mediaSession.setActionHandler.bind(navigator.mediaSession);
  navigator.mediaSession.setActionHandler = (action, handler) => {
    window.mediaHandlers[action] = handler;
    set(action, handler);
  };
};

async function chromiumSuite(server, F) {
  const { chromium } = require('playwright-core');
  const { demoRate, demoFrames, demoRef, busyRate, busyFrames, busyRef, damagedPath } = F;
  const origin = `http://127.0.0.1:${server.address().port}`;
  const allowed = [origin + '/', 'file://'];
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dmdl-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'), headless: true, args: CHROMIUM_ARGS, acceptDownloads: true,
  });
  await browser.addInitScript(MEDIA_INIT);
  const problems = [];
  const page = browser.pages()[0] || (await browser.newPage());
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  browser.on('request', (r) => {
    if (!allowed.some((a) => r.url().startsWith(a))) problems.push(`request outside the page's origin: ${r.url()}`);
  });
  browser.on('requestfailed', (r) => {
    if (r.url().startsWith(origin + '/')) problems.push(`request failed: ${r.url()}`);
  });

  try {
    await page.goto(`${origin}/`);

    await test('first visit offers the demo song', async () => {
      await page.waitForSelector('#message:not([hidden])');
      assert.match(await page.textContent('#message'), /demo song/);
      assert.ok(await page.$eval('#demo', (b) => b.classList.contains('offer')));
      assert.strictEqual(await page.$$eval('main > *', (l) => l.filter((e) => !e.hidden).length), 0, 'no empty panels');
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
      const clicked = Date.now();
      await page.click('#demo');
      await page.waitForFunction(() => {
        const a = dmdlPage.page.analyser, d = new Float32Array(2048);
        if (!a) return false;
        a.getFloatTimeDomainData(d);
        return d.some((v) => v !== 0);
      }, null, { polling: 5 });
      console.log(`       from the click to the first sound out: ${Date.now() - clicked} ms`);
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
        const seekMs = await page.evaluate(() => dmdlPage.page.seekMs);
        console.log(`       seek to ${t} s: ${seekMs} ms in the worklet, its frames came after ${tap.ms.toFixed(0)} ms`);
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
      assert.match(message, /^damaged\.mdl: the .. chunk is cut short at byte \d+$/);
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
      await page.fill('#gain', '-61');
      await page.dispatchEvent('#gain', 'input');
      assert.strictEqual(await page.textContent('#gainvalue'), 'off');
      let tap = await page.evaluate(() => dmdlPage.tap(4096));
      assert.ok(zero(tap.frames), 'gain off is silence');
      await page.fill('#gain', '-6');
      await page.dispatchEvent('#gain', 'input');
      assert.strictEqual(await page.textContent('#gainvalue'), '−6 dB');
      await page.fill('#gain', '0');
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
            line: document.querySelector('#cells .playing').textContent.split(' ')[0] });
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
      const line = await page.$eval('#cells', (pre) => pre.querySelectorAll('.line')[8].textContent);
      assert.ok(line.startsWith('008 │ G#2 01 ·· 102 424 │ A#2 02 ·· 102 424 │ '), line.slice(0, 60));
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
      // In the second pass the time is the pass's own, the order the last one played.
      const second = await page.evaluate(() => ({ pass: dmdlPage.page.shown.pass,
        elapsed: document.getElementById('elapsed').textContent, order: document.getElementById('order').textContent }));
      assert.deepStrictEqual(second, { pass: 1, elapsed: '0:00', order: '1 / 4' });
      // Loop off in the second pass: the song ends with that pass, not at once.
      await page.uncheck('#loop');
      await page.waitForFunction((l) => dmdlPage.page.end > 1.9 * l, length);
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.ended), false);
      await page.evaluate((t) => dmdlPage.seekTo(t), 2 * length - 0.4);
      await page.waitForFunction(() => dmdlPage.page.ended, null, { timeout: 5000 });
      const end = await page.evaluate(() => ({ frame: dmdlPage.page.shown.frame,
        elapsed: document.getElementById('elapsed').textContent, order: document.getElementById('order').textContent }));
      // Two passes as dmdlrender --loops 2 renders them: the second has no lead-in.
      const two = readWav(path.join(FIXTURES, 'busy32_export.wav')).frames.length / 4 - Math.round(busyRate);
      assert.ok(Math.abs(end.frame - two) <= 512, `ended at frame ${end.frame}, not ${two}`);
      assert.deepStrictEqual({ elapsed: end.elapsed, order: end.order }, { elapsed: '0:15', order: '4 / 4' });
    });

    await test('a song of nearly 14 minutes plays whole: its length fills in as the plan goes on', async () => {
      const started = Date.now();
      await openFiles(page, ['/fixtures/long_song.mdl']);
      await page.waitForFunction(() => dmdlPage.page.name === 'long_song.mdl' && dmdlPage.page.shown);
      const early = await page.textContent('#total');
      await page.waitForFunction(() => dmdlPage.page.planned, null, { timeout: 30000 });
      console.log(`       total "${early}" at first, the length known after ${Date.now() - started} ms`);
      const want = infoOf(path.join(FIXTURES, 'long_song.mdl')).length.seconds;
      const length = await page.evaluate(() => dmdlPage.page.length);
      assert.ok(Math.abs(length - want) < 0.01, `length ${length}, dmdlinfo ${want}`);
      assert.strictEqual(await page.textContent('#total'), `${Math.floor(want / 60)}:${String(Math.floor(want % 60)).padStart(2, '0')}`);
      await page.evaluate(() => dmdlPage.seekTo(12 * 60));
      await page.waitForFunction(() => dmdlPage.page.shown.frame / dmdlPage.page.rate > 720.5);
      assert.strictEqual(await page.textContent('#order'), '5 / 5');
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.ended), false);
      assert.match(await page.textContent('#elapsed'), /^12:0\d$/);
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
      assert.strictEqual(await page.$eval('#cells', (pre) => pre.querySelectorAll('.line').length), 256);
    });

    // ---- the mended cases: each failed on the page before its mend ----
    const mended = [
      ['at 375x667 only the pattern box scrolls and the transport stays in reach', async () => {
        await page.setViewportSize({ width: 375, height: 667 });
        await page.evaluate(() => window.scrollTo(0, 0));
        await openFiles(page, ['/fixtures/long_pattern.mdl']);
        await page.waitForFunction(() => dmdlPage.page.name === 'long_pattern.mdl' && dmdlPage.page.shown &&
          dmdlPage.page.shown.row > 60);
        const r = await page.evaluate(() => ({
          scrollY: window.scrollY, box: document.getElementById('patternview').scrollTop,
          play: document.getElementById('play').getBoundingClientRect().bottom,
          wide: document.documentElement.scrollWidth,
        }));
        await page.setViewportSize({ width: 1280, height: 800 });
        assert.strictEqual(r.scrollY, 0, 'the window did not scroll');
        assert.ok(r.box > 0, 'the pattern box follows the row');
        assert.ok(r.play <= 667, `Play at ${r.play}px`);
        assert.ok(r.wide <= 375, `the page is ${r.wide}px wide`);
      }],
      ['the Play button follows the context\'s state, whoever changes it', async () => {
        await openFiles(page, ['/fixtures/busy32.mdl']);
        await page.waitForFunction(() => dmdlPage.page.name === 'busy32.mdl' && dmdlPage.page.shown);
        await page.evaluate(() => dmdlPage.page.ctx.suspend());
        await page.waitForFunction(() => document.getElementById('play').textContent === 'Play', null, { timeout: 2000 });
        await page.evaluate(() => dmdlPage.page.ctx.resume());
        await page.waitForFunction(() => document.getElementById('play').textContent === 'Pause', null, { timeout: 2000 });
      }],
      ['a page that draws no frames keeps only the snapshots still to be shown', async () => {
        const q = await page.evaluate(async () => {
          const raf = window.requestAnimationFrame;
          window.requestAnimationFrame = () => 0;
          await new Promise((r) => setTimeout(r, 1500));
          const p = dmdlPage.page, heard = dmdlPage.heardFrame();
          // Within a snapshot's spacing of what is heard: the queue is trimmed as they come.
          const out = { length: p.snapshots.length, ahead: p.snapshots.every((s) => s.contextFrame > heard - 512),
            shown: p.shown.contextFrame, heard };
          window.requestAnimationFrame = raf;
          dmdlPage.startFrames();
          return out;
        });
        assert.ok(q.length <= 16, `${q.length} snapshots kept`);
        assert.ok(q.ahead, 'those kept are still to be heard');
        assert.ok(q.heard - q.shown < 2048, 'the one on show is the last heard');
      }],
      ['from the keyboard: Open takes the focus; Space and the arrows act even on the seek bar', async () => {
        // A click on the heading starts the focus order at the page's top.
        await page.click('h1');
        await page.keyboard.press('Tab');
        assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'open');
        await page.evaluate(() => dmdlPage.seekTo(2));
        await page.waitForFunction(() => Math.abs(dmdlPage.page.shown.frame / dmdlPage.page.rate - 2) < 0.3);
        await page.focus('#seek');
        const before = await page.evaluate(() => dmdlPage.page.shown.frame / dmdlPage.page.rate);
        await page.keyboard.press('ArrowRight');
        await page.waitForFunction((t) => dmdlPage.page.shown.frame / dmdlPage.page.rate > t + 4, before, { timeout: 3000 });
        const after = await page.evaluate(() => dmdlPage.page.shown.frame / dmdlPage.page.rate);
        assert.ok(after - before < 6, `the arrow stepped ${(after - before).toFixed(2)} s`);
        await page.keyboard.press('Space');
        await page.waitForFunction(() => dmdlPage.page.ctx.state === 'suspended', null, { timeout: 2000 });
        assert.strictEqual(await page.textContent('#play'), 'Play');
        await page.keyboard.press('Space');
        await page.waitForFunction(() => dmdlPage.page.ctx.state === 'running', null, { timeout: 2000 });
        assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'seek');
        // Page Down and Up, + and −, l: the keys dmdl has.
        await page.keyboard.press('-');
        assert.strictEqual(await page.textContent('#gainvalue'), '−1 dB');
        await page.keyboard.press('+');
        assert.strictEqual(await page.textContent('#gainvalue'), '0 dB');
        // The next control in order is the demo's button, which Enter presses.
        await page.click('h1');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'demo');
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => dmdlPage.page.name === 'kobalund.mdl' && dmdlPage.page.shown);
      }],
      ['the last thing asked for wins, and only its messages show', async () => {
        server.slow['/kobalund.mdl'] = 800;
        await page.click('#demo');
        await page.evaluate(async () => {
          const file = async (u) => new File([await (await fetch(u)).arrayBuffer()], u.split('/').pop());
          const [bad, good] = [await file('/fixtures/damaged.mdl'), await file('/fixtures/busy32.mdl')];
          const input = document.getElementById('file');
          for (const f of [bad, good]) {
            const data = new DataTransfer();
            data.items.add(f);
            input.files = data.files;
            input.dispatchEvent(new Event('change'));
          }
        });
        await page.waitForTimeout(1500);
        server.slow = {};
        assert.strictEqual(await page.evaluate(() => dmdlPage.page.name), 'busy32.mdl');
        assert.strictEqual(await page.isHidden('#message'), true, await page.textContent('#message'));
      }],
      ['served from a file or on plain http away from localhost, the page says what it needs', async () => {
        const other = await browser.newPage();
        try {
          await other.goto(`file://${WEB}/index.html`);
          await other.waitForSelector('#message:not([hidden])', { timeout: 5000 });
          assert.match(await other.textContent('#message'), /https or localhost.*make web-serve/);
          const address = Object.values(os.networkInterfaces()).flat()
            .find((a) => a && a.family === 'IPv4' && !a.internal);
          if (address) {
            const far = await serve(address.address);
            allowed.push(`http://${address.address}:${far.address().port}/`);
            await other.goto(allowed[allowed.length - 1]);
            await other.waitForSelector('#message:not([hidden])', { timeout: 5000 });
            assert.match(await other.textContent('#message'), /needs https, or http on localhost.*make web-serve/);
            far.close();
          } else {
            console.log('       no address but loopback: the plain-http case is not run');
          }
        } finally {
          await other.close();
        }
      }],
      ['an error in the worklet shows its own text and puts the controls back', async () => {
        await page.evaluate(() => dmdlPage.page.node.port.postMessage({ type: 'fault', message: 'a trap in the test' }));
        await page.waitForSelector('#message:not([hidden])');
        assert.match(await page.textContent('#message'), /^busy32\.mdl: the player stopped with an error: a trap in the test$/);
        await page.waitForFunction(() => document.getElementById('play').textContent === 'Play');
        await page.click('#play');
        await page.waitForFunction(() => dmdlPage.page.ctx.state === 'running' && !dmdlPage.page.failed &&
          dmdlPage.page.shown && document.getElementById('play').textContent === 'Pause');
        assert.strictEqual(await page.isHidden('#message'), true);
      }],
      ['of several dropped files the broken first is marked and the next plays', async () => {
        await page.evaluate(async () => {
          const data = new DataTransfer();
          for (const u of ['/fixtures/damaged.mdl', '/fixtures/long_pattern.mdl']) {
            data.items.add(new File([await (await fetch(u)).arrayBuffer()], u.split('/').pop()));
          }
          document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true }));
        });
        await page.waitForFunction(() => dmdlPage.page.name === 'long_pattern.mdl' && dmdlPage.page.shown);
        const marked = await page.$$eval('#tracks li.broken', (l) => l.map((e) => e.textContent));
        assert.ok(marked.some((t) => /^damaged\.mdl.*cut short at byte/.test(t)), marked.join(' | '));
      }],
      ['every control is named and focusable with its state; contrast 3:1 or more', async () => {
        await openFiles(page, ['/fixtures/busy32.mdl']);
        await page.waitForFunction(() => dmdlPage.page.name === 'busy32.mdl' && dmdlPage.page.shown &&
          document.querySelector('#cells .n'));
        checkAccessibility(await page.evaluate(contrastInPage));
      }],
    ];
    for (const [name, body] of mended) await test(`mended: ${name}`, body);

    await test('a dropped folder gives its modules in name order', async () => {
      assert.deepStrictEqual(await page.evaluate(droppedFolderInPage), ['songs/a.mdl', 'songs/b.mdl', 'songs/more/c.MDL']);
    });

    await test('solo by shift-click and by s then a digit; again, every channel back', async () => {
      await page.click('#channels .channel:nth-child(3)', { modifiers: ['Shift'] });
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.mute), (~(1 << 2)) >>> 0);
      await page.click('#channels .channel:nth-child(3)', { modifiers: ['Shift'] });
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.mute), 0);
      await page.keyboard.press('s');
      await page.keyboard.press('5');
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.mute), (~(1 << 4)) >>> 0);
      await page.keyboard.press('s');
      await page.keyboard.press('5');
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.mute), 0);
    });

    await test('the playlist: broken entries skipped, the same card rate without a gap, next, previous, repeat, shuffle', async () => {
      await page.uncheck('#loop');
      await page.evaluate(() => {
        dmdlPage.page.list.length = 0;
      });
      await openFiles(page, ['/fixtures/busy32.mdl', '/fixtures/damaged.mdl', '/fixtures/busy32.mdl', '/kobalund.mdl']);
      await page.waitForFunction(() => dmdlPage.page.current === 0 && dmdlPage.page.length > 0 && dmdlPage.page.queuedIndex === 2);
      const switched = await page.evaluate(async () => {
        const p = dmdlPage.page, ctx = p.ctx;
        dmdlPage.seekTo(p.length - 0.3);
        for (const t0 = performance.now(); p.current !== 2;) {
          if (performance.now() - t0 > 5000) throw new Error('no switch to the next song');
          await new Promise((r) => setTimeout(r, 20));
        }
        return { sameContext: ctx === p.ctx, broken: p.list[1].error };
      });
      assert.ok(switched.sameContext, 'the next song of the same rate plays on in the same context');
      assert.match(switched.broken, /cut short/);
      assert.strictEqual(await page.$$eval('#tracks li', (l) => l.length), 4);
      // Another rate: a new context, its first sound soon after the end.
      const gap = await page.evaluate(async () => {
        const p = dmdlPage.page;
        for (const t0 = performance.now(); !(p.length > 0);) {
          if (performance.now() - t0 > 5000) throw new Error('no length');
          await new Promise((r) => setTimeout(r, 20));
        }
        let ended = 0;
        const old = p.node.port.onmessage;
        p.node.port.onmessage = (e) => {
          if (e.data.type === 'ended') ended = performance.now();
          old(e);
        };
        dmdlPage.seekTo(p.length - 0.3);
        for (const t0 = performance.now(); !(p.name === 'kobalund.mdl' && p.ctx && p.ctx.currentTime > 0);) {
          if (performance.now() - t0 > 5000) throw new Error('the next song did not start');
          await new Promise((r) => setTimeout(r, 1));
        }
        return performance.now() - ended;
      });
      console.log(`       from the end of a song to the next at another rate: ${gap.toFixed(0)} ms`);
      await page.keyboard.press('b');
      await page.waitForFunction(() => dmdlPage.page.current === 2 && dmdlPage.page.shown);
      await page.click('#nextsong');
      await page.waitForFunction(() => dmdlPage.page.current === 3 && dmdlPage.page.shown);
      // The last entry: next goes round only with repeat on.
      await page.keyboard.press('n');
      await page.waitForTimeout(300);
      assert.strictEqual(await page.evaluate(() => dmdlPage.page.current), 3);
      await page.click('#repeat');
      assert.strictEqual(await page.getAttribute('#repeat', 'aria-pressed'), 'true');
      await page.keyboard.press('n');
      await page.waitForFunction(() => dmdlPage.page.current === 0 && dmdlPage.page.shown);
      await page.click('#repeat');
      await page.click('#shuffle');
      assert.strictEqual(await page.getAttribute('#shuffle', 'aria-pressed'), 'true');
      const order = await page.evaluate(() => dmdlPage.page.order.slice().sort());
      assert.deepStrictEqual(order, [0, 1, 2, 3]);
      await page.click('#shuffle');
      // A click on an entry plays it.
      await page.click('#tracks li:nth-child(4) button');
      await page.waitForFunction(() => dmdlPage.page.current === 3 && dmdlPage.page.name === 'kobalund.mdl');
    });

    await test('the system\'s media controls: title, play, pause, seek, next and previous', async () => {
      const actions = await page.evaluate(() => Object.keys(window.mediaHandlers).sort());
      for (const a of ['nexttrack', 'pause', 'play', 'previoustrack', 'seekbackward', 'seekforward', 'seekto']) {
        assert.ok(actions.includes(a), `${a} among ${actions}`);
      }
      assert.strictEqual(await page.evaluate(() => navigator.mediaSession.metadata.title), 'Kobalund');
      await page.evaluate(() => window.mediaHandlers.pause({ action: 'pause' }));
      await page.waitForFunction(() => dmdlPage.page.ctx.state === 'suspended' && navigator.mediaSession.playbackState === 'paused');
      await page.evaluate(() => window.mediaHandlers.play({ action: 'play' }));
      await page.waitForFunction(() => dmdlPage.page.ctx.state === 'running' && navigator.mediaSession.playbackState === 'playing');
      await page.waitForFunction(() => dmdlPage.page.length > 0);
      await page.evaluate(() => window.mediaHandlers.seekto({ action: 'seekto', seekTime: 30 }));
      await page.waitForFunction(() => Math.abs(dmdlPage.page.shown.frame / dmdlPage.page.rate - 30) < 0.5);
      await page.evaluate(() => window.mediaHandlers.previoustrack({ action: 'previoustrack' }));
      await page.waitForFunction(() => dmdlPage.page.current === 2 && dmdlPage.page.name === 'busy32.mdl');
      await page.evaluate(() => window.mediaHandlers.nexttrack({ action: 'nexttrack' }));
      await page.waitForFunction(() => dmdlPage.page.current === 3);
    });

    await test('scopes: each channel drawn from its voice, the mix\'s spectrum, the frames unchanged', async () => {
      await page.click('#tracks li:nth-child(1) button');
      await page.waitForFunction(() => dmdlPage.page.current === 0 && dmdlPage.page.shown);
      await page.click('#scopes');
      assert.strictEqual(await page.getAttribute('#scopes', 'aria-pressed'), 'true');
      await page.evaluate(() => dmdlPage.seekTo(1));
      const drawn = await page.evaluate(async () => {
        const p = dmdlPage.page;
        await new Promise((r) => setTimeout(r, 300));
        const d0 = p.scopeDraws || 0, t0 = performance.now(), late0 = p.shown.late;
        await new Promise((r) => setTimeout(r, 1000));
        const rate = ((p.scopeDraws || 0) - d0) / ((performance.now() - t0) / 1000);
        const late = p.shown.late - late0;
        // The rows of the canvas with anything drawn: a flat line lights one or two.
        const lit = (canvas) => {
          const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          let rows = 0;
          for (let y = 0; y < canvas.height; y++) {
            let any = false;
            for (let x = 0; x < canvas.width && !any; x++) any = px[(y * canvas.width + x) * 4 + 3] > 0;
            rows += any;
          }
          return rows;
        };
        const scopes = Array.from(document.querySelectorAll('#channels .channel:not([hidden]) .scope'));
        return { rate, late, litScopes: scopes.filter((c) => lit(c) > 4).length, spectrum: lit(document.getElementById('spectrum')),
          sounding: p.shown.scope ? Array.from(p.shown.scope).some((v) => v !== 0) : false };
      });
      console.log(`       scopes drawn ${drawn.rate.toFixed(0)} times a second, ${drawn.litScopes} of 32 show a wave, ` +
        `${drawn.late} quanta of the worklet late in that second`);
      assert.ok(drawn.sounding, 'the voices\' samples reach the page');
      assert.ok(drawn.litScopes >= 16, `${drawn.litScopes} scopes show a wave`);
      assert.ok(drawn.spectrum > 0);
      assert.ok(drawn.rate > 20, `${drawn.rate} draws a second`);
      const tap = await page.evaluate(() => dmdlPage.tap(4096));
      equalFrames(tap.frames, busyRef, tap.from, 'with scopes on');
      await page.click('#scopes');
    });

    await test('song information: what dmdlinfo tells', async () => {
      await page.click('#info summary');
      assert.strictEqual(await page.evaluate(() => document.getElementById('info').open), true);
      await checkInfoPanel(page, path.join(FIXTURES, 'busy32.mdl'));
    });

    await test('Download WAV saves the bytes of dmdlrender --rate native --loops 2 --fade 1', async () => {
      await page.fill('#passes', '2');
      await page.fill('#fade', '1');
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
      assert.strictEqual(download.suggestedFilename(), 'busy32.wav');
      const got = fs.readFileSync(await download.path());
      equalBytes(got, fs.readFileSync(path.join(FIXTURES, 'busy32_export.wav')), 'the download');
      await page.fill('#passes', '1');
      await page.fill('#fade', '0');
    });

    await test('?song= opens a module from a URL', async () => {
      await page.goto(`${origin}/?song=/fixtures/busy32.mdl`);
      await page.waitForFunction(() => dmdlPage.page.name === 'busy32.mdl' && dmdlPage.page.shown);
    });

    await test('once visited it opens and plays with the network gone', async () => {
      await page.evaluate(() => navigator.serviceWorker.ready);
      await page.reload();
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
      const before = problems.length;
      server.offline = true;
      try {
        await page.reload();
        await page.click('#demo');
        await page.waitForFunction(() => dmdlPage.page.name === 'kobalund.mdl' && dmdlPage.page.shown);
        assert.strictEqual(await page.textContent('#title'), 'Kobalund');
      } finally {
        server.offline = false;
        problems.splice(before);
      }
      const manifest = await page.evaluate(async () => (await fetch(document.querySelector('link[rel=manifest]').href)).json());
      assert.strictEqual(manifest.start_url, './');
      assert.ok(manifest.icons.length > 0);
    });

    await test('the console stays free of errors and nothing is fetched from elsewhere', async () => {
      assert.deepStrictEqual(problems, []);
    });
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// ---- Firefox -------------------------------------------------------------------

// The calls of playwright's page that the tests use, over puppeteer's.
function shim(p) {
  return {
    raw: p,
    goto: (url) => p.goto(url),
    evaluate: (fn, arg) => p.evaluate(fn, arg),
    waitForFunction: (fn, arg, o = {}) => p.waitForFunction(fn, { timeout: o.timeout || 30000, polling: 50 }, arg),
    waitForSelector: (sel, o = {}) => p.waitForSelector(sel, { timeout: o.timeout || 30000 }),
    waitForTimeout: (ms) => new Promise((r) => setTimeout(r, ms)),
    textContent: (sel) => p.$eval(sel, (e) => e.textContent),
    isHidden: (sel) => p.$eval(sel, (e) => e.hidden || getComputedStyle(e).display === 'none'),
    click: (sel) => p.click(sel),
    $$eval: (sel, fn) => p.$$eval(sel, fn),
    $eval: (sel, fn) => p.$eval(sel, fn),
    keyboard: p.keyboard,
  };
}

async function firefoxSuite(server, F) {
  const puppeteer = require('puppeteer-core');
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await puppeteer.launch({
    browser: 'firefox', protocol: 'webDriverBiDi', executablePath: FIREFOX, headless: true,
    extraPrefsFirefox: {
      'media.autoplay.default': 0, 'media.autoplay.block-webaudio': false,
      'network.captive-portal-service.enabled': false, 'browser.safebrowsing.malware.enabled': false,
      'browser.safebrowsing.phishing.enabled': false,
    },
  });
  const problems = [];
  try {
    const raw = await browser.newPage();
    raw.on('console', (m) => {
      if (m.type() === 'error' || m.type() === 'warn' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
    });
    raw.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    raw.on('request', (r) => {
      if (!r.url().startsWith(origin + '/') && !r.url().startsWith('data:')) problems.push(`request outside the page's origin: ${r.url()}`);
    });
    await raw.evaluateOnNewDocument(MEDIA_INIT);
    const page = shim(raw);
    await page.goto(`${origin}/`);

    await test('first visit: the demo offered, no empty panels', async () => {
      await page.waitForSelector('#message:not([hidden])');
      assert.match(await page.textContent('#message'), /demo song/);
      assert.strictEqual(await page.$$eval('main > *', (l) => l.filter((e) => !e.hidden).length), 0);
    });

    for (const [name, module, ref, rate, frames] of [
      ['the demo', 'kobalund.mdl', '/fixtures/kobalund.raw', F.demoRate, F.demoFrames],
      ['a 32-voice module', '/fixtures/busy32.mdl', '/fixtures/busy32.raw', F.busyRate, F.busyFrames],
    ]) {
      await test(`offline render of ${name} equals the native frames`, async () => {
        const r = await page.evaluate(offlineRender, { module, ref, rate, frames });
        console.log(`       ${frames} frames at ${r.rate} Hz in ${r.ms.toFixed(0)} ms`);
        assert.strictEqual(r.inexact, 0);
        assert.ok(r.sound > frames / 2);
        assert.strictEqual(r.mismatches, 0, `first differing frame ${r.first}`);
      });
    }

    await test('with no sound device: Play stays Play and the page says so', async () => {
      await page.click('#demo');
      await page.waitForFunction(() => dmdlPage.page.name === 'kobalund.mdl' && dmdlPage.page.ctx);
      const state = await page.evaluate(() => dmdlPage.page.ctx.state);
      if (state === 'running') {
        console.log('       this Firefox has a sound device: the case is not run');
        return;
      }
      assert.strictEqual(await page.textContent('#play'), 'Play');
      await page.waitForSelector('#message:not([hidden])', { timeout: 6000 });
      assert.match(await page.textContent('#message'), /Press Play/);
      await page.click('#play');
      await page.waitForFunction(() => /no sound device/.test(document.getElementById('message').textContent), null,
        { timeout: 8000 });
      assert.strictEqual(await page.textContent('#play'), 'Play');
    });

    await test('song information: what dmdlinfo tells', async () => {
      await checkInfoPanel(page, path.join(ROOT, 'demo', 'kobalund.mdl'));
    });

    await test('of several files the broken one is marked, the good one opened', async () => {
      await openFiles(page, ['/fixtures/damaged.mdl', '/fixtures/busy32.mdl']);
      await page.waitForFunction(() => dmdlPage.page.name === 'busy32.mdl');
      const marked = await page.$$eval('#tracks li.broken', (l) => l.map((e) => e.textContent));
      assert.ok(marked.some((t) => /^damaged\.mdl.*cut short at byte/.test(t)), marked.join(' | '));
    });

    await test('the WAV file equals dmdlrender --rate native --loops 2 --fade 1, byte for byte', async () => {
      const got = Buffer.from(await page.evaluate(wavInPage, { passes: 2, fade: 1 }), 'base64');
      equalBytes(got, fs.readFileSync(path.join(FIXTURES, 'busy32_export.wav')), 'the WAV');
    });

    await test('the keyboard reaches Open first; buttons named, with their state, borders at 3:1', async () => {
      await page.click('h1');
      await page.keyboard.press('Tab');
      assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'open');
      checkAccessibility(await page.evaluate(contrastInPage, false));
    });

    await test('the media session\'s handlers are set', async () => {
      const actions = await page.evaluate(() => Object.keys(window.mediaHandlers).sort());
      for (const a of ['nexttrack', 'pause', 'play', 'previoustrack', 'seekto']) assert.ok(actions.includes(a), a);
      assert.strictEqual(await page.evaluate(() => navigator.mediaSession.metadata.title), 'test song');
    });

    await test('served from a file, the page says what it needs', async () => {
      const other = shim(await browser.newPage());
      await other.goto(`file://${WEB}/index.html`);
      await other.waitForSelector('#message:not([hidden])', { timeout: 5000 });
      assert.match(await other.textContent('#message'), /https or localhost.*make web-serve/);
      await other.raw.close();
    });

    await test('a dropped folder gives its modules in name order', async () => {
      assert.deepStrictEqual(await page.evaluate(droppedFolderInPage), ['songs/a.mdl', 'songs/b.mdl', 'songs/more/c.MDL']);
    });

    await test('the console stays free of errors and nothing is fetched from elsewhere', async () => {
      assert.deepStrictEqual(problems, []);
    });
  } finally {
    await browser.close();
  }
}

async function main() {
  fs.mkdirSync(FIXTURES, { recursive: true });
  const demoPath = path.join(ROOT, 'demo', 'kobalund.mdl');
  const busyPath = path.join(FIXTURES, 'busy32.mdl');
  const damagedPath = path.join(FIXTURES, 'damaged.mdl');
  assert.ok(fs.existsSync(busyPath), `${busyPath} is missing: build/web/write_modules.js writes it`);
  const F = {
    demoFrames: reference(demoPath, 'kobalund'),
    busyFrames: reference(busyPath, 'busy32'),
    demoRate: readWav(path.join(FIXTURES, 'kobalund.wav')).rate,
    busyRate: 617400 / 32,
    demoRef: new Int16Array(fs.readFileSync(path.join(FIXTURES, 'kobalund.raw')).buffer.slice(0)),
    busyRef: new Int16Array(fs.readFileSync(path.join(FIXTURES, 'busy32.raw')).buffer.slice(0)),
    damagedPath,
  };
  reference(busyPath, 'busy32_export', ['--loops', '2', '--fade', '1']);

  const server = await serve();
  const started = Date.now();
  try {
    if (ONLY !== 'firefox') {
      suite = 'chromium';
      await chromiumSuite(server, F);
    }
    if (ONLY !== 'chromium') {
      suite = 'firefox';
      await firefoxSuite(server, F);
    }
    suite = 'page';
    // The one count of the page's weight: every JS file the browsers fetched and the
    // larger wasm build, of which a browser loads one.
    await test('the JS and wasm the browsers fetched weigh at most 300 KB', async () => {
      const sizes = Object.entries(server.served);
      const wasm = Math.max(0, ...sizes.filter(([f]) => f.endsWith('.wasm')).map(([, n]) => n));
      const total = sizes.filter(([f]) => f.endsWith('.js')).reduce((a, [, n]) => a + n, 0) + wasm;
      console.log(`       ${Object.entries(server.served).map(([f, n]) => `${f} ${n}`).join(', ')}: ${total} bytes`);
      assert.ok(total <= 300 * 1024, `${total} bytes`);
    });
  } finally {
    server.close();
  }
  const failed = results.filter((r) => !r.ok);
  console.log(`browser tests ran ${((Date.now() - started) / 1000).toFixed(0)} s`);
  console.log(`browser: ${results.length - failed.length} passed, ${failed.length} failed`);
  process.exit(failed.length ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
