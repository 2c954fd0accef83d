// The page: opens a module, plays it through the audio worklet and shows what the
// player is doing at the moment it is heard.
/* global dmdlOpen, dmdlReadSnapshot */
'use strict';

const $ = (id) => document.getElementById(id);
const NOTE_NAMES = ['C-', 'C#', 'D-', 'D#', 'E-', 'F-', 'F#', 'G-', 'G#', 'A-', 'A#', 'B-'];
const SEEK_STEP_SECONDS = 5;
// The length pass runs in slices of this many timer interrupts (about four seconds
// of song), between frames of the page.
const MEASURE_SLICE = 2000;

const page = {
  wasm: null,     // the binding's bytes, fetched once
  ctx: null,      // one AudioContext per module, at the card's rate
  node: null,
  analyser: null,
  rate: 0,
  name: '',
  length: 0,      // seconds, 0 while unknown
  orderStart: [], // the song frame where each order position first plays, -1 never
  snapshots: [],  // from the worklet, oldest first, by context frame
  shown: null,
  cells: null,    // the pattern on show, six bytes a cell, 32 cells a row
  cellsShown: null,
  rowShown: -1,
  mute: 0,
  ended: false,
  tapOnSeek: 0,   // frames of the next seek to hand to a test
  seeking: false,
  taps: [],
  generation: 0,  // bumped on every load, so a slower earlier load gives way
};

function showMessage(text, welcome = false) {
  const m = $('message');
  m.textContent = text;
  m.hidden = !text;
  m.classList.toggle('welcome', welcome);
}

function noteName(n) {
  if (n === 0) return '···';
  if (n === 255) return '===';
  if (n > 120) return '???';
  return NOTE_NAMES[(n - 1) % 12] + Math.floor((n - 1) / 12);
}

function hex(v, digits) {
  return v.toString(16).toUpperCase().padStart(digits, '0');
}

function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

async function wasmBytes() {
  if (!page.wasm) {
    const file = dmdlWasmFile(); // eslint-disable-line no-undef
    const response = await fetch(file);
    if (!response.ok) throw new Error(`cannot fetch ${file} (${response.status})`);
    page.wasm = await response.arrayBuffer();
  }
  return page.wasm;
}

async function closeSong() {
  const ctx = page.ctx;
  page.ctx = null;
  page.node = null;
  page.analyser = null;
  page.snapshots = [];
  page.shown = null;
  page.cells = null;
  page.cellsShown = null;
  page.taps.forEach((t) => t.reject(new Error('the song was closed')));
  page.taps = [];
  if (ctx) await ctx.close();
}

// Measures the song's length on an instance of the page's own, a slice at a time.
function measure(opened, generation) {
  const { m, session } = opened;
  const step = () => {
    if (generation !== page.generation) {
      m._dmdl_close(session);
      return;
    }
    if (!m._dmdl_measure(session, MEASURE_SLICE)) {
      setTimeout(step, 0);
      return;
    }
    const frames = m._dmdl_length(session);
    page.length = frames / page.rate;
    page.orderStart = [];
    for (let o = 0; o < 256; o++) page.orderStart.push(m._dmdl_order_start(session, o));
    m._dmdl_close(session);
    page.node.port.postMessage({ type: 'end', frame: frames });
    $('seek').max = String(page.length);
    $('total').textContent = clock(page.length);
    $('previous').disabled = false;
    $('next').disabled = false;
  };
  setTimeout(step, 0);
}

// Opens a module from its bytes; a module that does not load leaves the song
// playing now as it was.
async function load(bytes, name) {
  const generation = ++page.generation;
  const wasm = await wasmBytes();
  const opened = dmdlOpen(wasm, bytes);
  if (opened.error) {
    showMessage(`${name}: ${opened.error}`);
    return false;
  }
  const rate = opened.m._dmdl_rate(opened.session);
  const title = opened.m.UTF8ToString(opened.m._dmdl_title(opened.session)).trim();
  await closeSong();
  if (generation !== page.generation) {
    opened.m._dmdl_close(opened.session);
    return false;
  }
  showMessage('');
  // The context runs at the card's rate, so the worklet hands on the card's frames
  // as they are; the browser resamples to the device.
  const ctx = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
  page.ctx = ctx;
  await ctx.audioWorklet.addModule('dmdl.js');
  if (generation !== page.generation) return false;
  const node = new AudioWorkletNode(ctx, 'dmdl', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [2],
    processorOptions: { wasm, module: bytes, loop: $('loop').checked },
  });
  const analyser = new AnalyserNode(ctx, { fftSize: 2048 });
  node.port.onmessage = (e) => onWorklet(e.data, generation);
  node.onprocessorerror = () => {
    if (generation === page.generation) showMessage(`${name}: the player stopped with an error`);
  };
  node.connect(ctx.destination);
  node.connect(analyser);
  node.port.postMessage({ type: 'gain', value: Number($('gain').value) });
  Object.assign(page, { node, analyser, rate, name, length: 0, orderStart: [], mute: 0, ended: false });
  $('title').textContent = title || name;
  document.title = `${title || name} – dmdlplay`;
  $('seek').max = '0';
  $('seek').disabled = false;
  $('total').textContent = '…';
  $('play').disabled = false;
  $('previous').disabled = true;
  $('next').disabled = true;
  buildChannels();
  measure(opened, generation);
  updatePlayButton();
  return true;
}

function onWorklet(message, generation) {
  if (generation !== page.generation) return;
  if (message.type === 'snapshot') {
    page.snapshots.push(message);
  } else if (message.type === 'tap') {
    const t = page.taps.shift();
    if (t) t.resolve({ from: message.from, frames: Array.from(message.frames) });
  } else if (message.type === 'error') {
    showMessage(`${page.name}: ${message.message}`);
  }
}

function buildChannels() {
  const box = $('channels');
  box.textContent = '';
  for (let c = 0; c < 32; c++) {
    const el = document.createElement('button');
    el.type = 'button';
    el.className = 'channel';
    el.hidden = true;
    el.title = `Channel ${c + 1}: click to mute`;
    el.innerHTML = `<span class="number">${c + 1}</span><span class="note">···</span>` +
      '<span class="meter"><span class="bar"></span></span>';
    el.addEventListener('click', () => toggleMute(c));
    box.appendChild(el);
  }
}

function toggleMute(channel) {
  if (!page.node) return;
  page.mute ^= 1 << channel;
  page.node.port.postMessage({ type: 'mute', mask: page.mute });
  const el = $('channels').children[channel];
  el.classList.toggle('muted', (page.mute >>> channel) & 1);
}

// The context frame that the listener hears now.
function heardFrame() {
  const c = page.ctx;
  return (c.currentTime - (c.baseLatency || 0) - (c.outputLatency || 0)) * c.sampleRate;
}

// Shows the newest snapshot of what is heard by now.
function refresh() {
  if (!page.ctx) return null;
  const heard = heardFrame();
  const queue = page.snapshots;
  while (queue.length > 0 && queue[0].contextFrame <= heard) {
    const s = queue.shift();
    if (s.cells) page.cells = s.cells;
    page.shown = s;
  }
  if (page.shown) show(page.shown);
  return page.shown;
}

function frame() {
  requestAnimationFrame(frame);
  refresh();
}

function show(s) {
  $('order').textContent = `${s.order} / ${s.orderCount}`;
  $('pattern').textContent = String(s.pattern);
  $('row').textContent = String(s.row);
  $('speed').textContent = String(s.speed);
  $('bpm').textContent = String(s.bpm);
  const elapsed = s.frame / page.rate;
  $('elapsed').textContent = clock(elapsed);
  if (!page.seeking) $('seek').value = String(elapsed);
  if (s.ended !== page.ended) {
    page.ended = s.ended;
    updatePlayButton();
  }
  const channels = $('channels').children;
  for (let c = 0; c < 32; c++) {
    const el = channels[c];
    const on = ((s.channels >>> c) & 1) === 1;
    el.hidden = !on;
    if (!on) continue;
    el.children[1].textContent = noteName(s.notes[c]);
    el.children[2].firstChild.style.width = meterWidth(s.levels[c]);
  }
  showPattern(s);
}

// A voice's mean |left| + |right| a frame, in 16-bit steps, on a 60 dB scale.
function meterWidth(level) {
  if (level <= 0) return '0%';
  const db = 20 * Math.log10(level / 65536);
  return `${Math.max(0, Math.min(100, ((db + 60) / 60) * 100)).toFixed(1)}%`;
}

function cellText(cells, row, channel) {
  const at = (row * 32 + channel) * 6;
  const note = cells[at], instrument = cells[at + 1], volume = cells[at + 2];
  const effects = cells[at + 3], p1 = cells[at + 4], p2 = cells[at + 5];
  const fx = (e, p) => (e === 0 && p === 0 ? '···' : hex(e, 1) + hex(p, 2));
  return `${noteName(note)} ${instrument ? hex(instrument, 2) : '··'} ${volume ? hex(volume - 1, 2) : '··'} ` +
    `${fx(effects & 15, p1)} ${fx(effects >> 4, p2)}`;
}

function showPattern(s) {
  const pre = $('cells');
  if (page.cells !== page.cellsShown) {
    page.cellsShown = page.cells;
    page.rowShown = -1;
    pre.textContent = '';
    if (!page.cells) return;
    const rows = page.cells.length / (32 * 6);
    const on = [];
    for (let c = 0; c < 32; c++) if ((s.channels >>> c) & 1) on.push(c);
    for (let r = 0; r < rows; r++) {
      const line = document.createElement('span');
      line.className = 'line';
      line.textContent = `${String(r).padStart(2, '0')} │ ` + on.map((c) => cellText(page.cells, r, c)).join(' │ ') + '\n';
      pre.appendChild(line);
    }
  }
  if (s.row !== page.rowShown && pre.children.length > 0) {
    const previous = pre.children[page.rowShown];
    if (previous) previous.classList.remove('playing');
    const line = pre.children[Math.min(s.row, pre.children.length - 1)];
    line.classList.add('playing');
    line.scrollIntoView({ block: 'center', inline: 'nearest' });
    page.rowShown = s.row;
  }
}

function playing() {
  return page.ctx && page.ctx.state === 'running' && !page.ended;
}

function updatePlayButton() {
  $('play').textContent = playing() ? 'Pause' : 'Play';
}

async function playPause() {
  if (!page.ctx) return;
  if (page.ended) {
    // At the end, play starts the song again.
    seekTo(0);
    if (page.ctx.state !== 'running') await page.ctx.resume();
  } else if (page.ctx.state === 'running') {
    await page.ctx.suspend();
  } else {
    await page.ctx.resume();
  }
  updatePlayButton();
}

function currentSeconds() {
  return page.shown ? page.shown.frame / page.rate : 0;
}

function seekFrame(frame) {
  if (!page.node) return;
  // A tap asked for the next seek starts with the seek's first frame.
  const tap = page.tapOnSeek;
  page.tapOnSeek = 0;
  page.node.port.postMessage({ type: 'seek', frame, tap });
  page.ended = false;
  updatePlayButton();
}

function seekTo(seconds) {
  const limit = page.length > 0 ? page.length : Infinity;
  seekFrame(Math.round(Math.min(Math.max(0, seconds), limit) * page.rate));
}

function stepOrder(direction) {
  if (!page.shown || page.orderStart.length === 0) return;
  const order = page.shown.order;
  const starts = page.orderStart;
  if (direction < 0) {
    // Back to the start of this order, or to the one before when just past it.
    if (starts[order] >= 0 && page.shown.frame - starts[order] > page.rate) return seekFrame(starts[order]);
    for (let o = order - 1; o >= 0; o--) if (starts[o] >= 0) return seekFrame(starts[o]);
    return seekFrame(0);
  }
  for (let o = order + 1; o < 256; o++) if (starts[o] >= 0) return seekFrame(starts[o]);
}

async function openFile(file) {
  try {
    await load(new Uint8Array(await file.arrayBuffer()), file.name);
  } catch (e) {
    showMessage(`${file.name}: ${e.message}`);
  }
}

async function openDemo() {
  localStorage.setItem('dmdl.visited', '1');
  $('demo').classList.remove('offer');
  try {
    const response = await fetch('kobalund.mdl');
    if (!response.ok) throw new Error(`cannot fetch the demo song (${response.status})`);
    await load(new Uint8Array(await response.arrayBuffer()), 'kobalund.mdl');
  } catch (e) {
    showMessage(`kobalund.mdl: ${e.message}`);
  }
}

function wire() {
  $('file').addEventListener('change', (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (file) openFile(file);
  });
  $('demo').addEventListener('click', openDemo);
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    document.body.classList.add('dropping');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('dropping'));
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    document.body.classList.remove('dropping');
    const file = e.dataTransfer.files[0];
    if (file) openFile(file);
  });
  $('play').addEventListener('click', playPause);
  $('previous').addEventListener('click', () => stepOrder(-1));
  $('next').addEventListener('click', () => stepOrder(1));
  const seek = $('seek');
  seek.addEventListener('input', () => {
    page.seeking = true;
    $('elapsed').textContent = clock(Number(seek.value));
  });
  seek.addEventListener('change', () => {
    page.seeking = false;
    seekTo(Number(seek.value));
  });
  $('gain').addEventListener('input', (e) => {
    if (page.node) page.node.port.postMessage({ type: 'gain', value: Number(e.target.value) });
  });
  $('loop').addEventListener('change', (e) => {
    if (page.node) page.node.port.postMessage({ type: 'loop', value: e.target.checked });
  });
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement && e.target.type === 'range') return;
    if (e.key === ' ') playPause();
    else if (e.key === 'ArrowLeft') seekTo(currentSeconds() - SEEK_STEP_SECONDS);
    else if (e.key === 'ArrowRight') seekTo(currentSeconds() + SEEK_STEP_SECONDS);
    else if (e.key === 'PageUp') stepOrder(-1);
    else if (e.key === 'PageDown') stepOrder(1);
    else return;
    e.preventDefault();
  });
  if (!localStorage.getItem('dmdl.visited')) {
    $('demo').classList.add('offer');
    showMessage('New here? Play the demo song, "Kobalund", or open a module of your own.', true);
  }
  requestAnimationFrame(frame);
}

// For the browser tests: the card's next frames as the worklet made them.
window.dmdlPage = {
  page,
  load,
  seekTo,
  refresh,
  heardFrame,
  toggleMute,
  // With afterSeek, the frames from the next seek on.
  tap(frames, afterSeek = false) {
    return new Promise((resolve, reject) => {
      page.taps.push({ resolve, reject });
      if (afterSeek) page.tapOnSeek = frames;
      else page.node.port.postMessage({ type: 'tap', frames });
    });
  },
};

wire();
