// The page: a playlist of modules, each played through the audio worklet, with
// what the player is doing shown at the moment it is heard.
/* global dmdlOpen */
'use strict';

const $ = (id) => document.getElementById(id);
const NOTE_NAMES = ['C-', 'C#', 'D-', 'D#', 'E-', 'F-', 'F#', 'G-', 'G#', 'A-', 'A#', 'B-'];
const SEEK_STEP_SECONDS = 5;
// A context that has not started this long after being asked to has no device.
const START_WAIT_MS = 3000;

const page = {
  wasm: null,     // the binding's bytes, fetched once
  ctx: null,      // one AudioContext per card rate, at that rate
  node: null,
  analyser: null,
  rate: 0,
  name: '',
  length: 0,      // seconds of the song's first pass, 0 while unknown
  end: Infinity,  // seconds of the output, as far as it plays, once known
  planned: false, // the plan has found the end
  starts: [],     // output frames where order positions start, in time order
  startOrders: [], // and those positions
  snapshots: [],  // from the worklet, oldest first, by context frame, none yet heard
  shown: null,
  cells: null,    // the pattern on show, six bytes a cell, 32 cells a row
  cellsShown: null,
  rowShown: -1,
  mute: 0,
  ended: false,
  failed: false,  // the worklet stopped with an error
  noDevice: false,
  tapOnSeek: 0,   // frames of the next seek to hand to a test
  seeking: false,
  taps: [],
  request: 0,     // bumped on every request to play, so only the last one goes on
  generation: 0,  // bumped for every song started, whose worklet's messages count
  songId: 0,      // the worklet's id of the song on show
  list: [],       // the playlist: {name, source, bytes, rate, error}
  current: -1,
  order: [],      // the playlist's indices in playing order (shuffled or not)
  shuffle: false,
  repeat: false,
  queuedIndex: -1, // the entry queued in the worklet to follow without a gap
  scopes: false,
  soloNext: false,
  exporting: null,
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

// The gain's lowest step is off.
const GAIN_OFF_DB = -61;

function decibels(db) {
  if (db <= GAIN_OFF_DB) return 'off';
  return `${db > 0 ? '+' : db < 0 ? '−' : ''}${Math.abs(db)} dB`;
}

// What the page needs of where it is served; the reason it cannot play, or ''.
function servedProblem() {
  if (location.protocol === 'file:') {
    return 'This page cannot play from a file: it needs a web server on https or localhost, ' +
      'e.g. `make web-serve` and http://localhost:8000/.';
  }
  if (!window.isSecureContext || typeof AudioWorkletNode === 'undefined') {
    return `This page needs https, or http on localhost, to play sound (the browser gives ${location.protocol}//` +
      `${location.host} no audio worklet): e.g. \`make web-serve\` and http://localhost:8000/.`;
  }
  return '';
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
  page.queuedIndex = -1;
  page.taps.forEach((t) => t.reject(new Error('the song was closed')));
  page.taps = [];
  if (ctx) await ctx.close();
}

function songInfo(opened) {
  try {
    return JSON.parse(opened.m.UTF8ToString(opened.m._web_info(opened.session)));
  } catch (e) {
    return null;
  }
}

// What the page's own instance tells of a module; the instance goes.
function facts(opened) {
  const { m, session } = opened;
  const out = { rate: m._web_rate(session), title: m.UTF8ToString(m._web_title(session)).trim(), info: songInfo(opened) };
  m._web_close(session);
  return out;
}

// Opens a module from its bytes as the song on show; a module that does not load
// leaves the song playing now as it was. Returns '' or the reason it failed.
async function load(bytes, name, request = ++page.request) {
  const problem = servedProblem();
  if (problem) return problem;
  const wasm = await wasmBytes();
  if (request !== page.request) return 'replaced';
  const opened = dmdlOpen(wasm, bytes);
  if (opened.error) return opened.error;
  const { rate, title, info } = facts(opened);
  await closeSong();
  if (request !== page.request) return 'replaced';
  const generation = ++page.generation;
  // The context runs at the card's rate, so the worklet hands on the card's frames
  // as they are; the browser resamples to the device.
  const ctx = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
  page.ctx = ctx;
  page.noDevice = false;
  ctx.onstatechange = () => {
    if (ctx === page.ctx) updatePlayButton();
  };
  await ctx.audioWorklet.addModule('dmdl.js');
  if (request !== page.request) return 'replaced';
  const songId = ++page.songId;
  const node = new AudioWorkletNode(ctx, 'dmdl', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [2],
    processorOptions: { wasm, module: bytes, loop: $('loop').checked, id: songId },
  });
  const analyser = new AnalyserNode(ctx, { fftSize: 2048 });
  node.port.onmessage = (e) => onWorklet(e.data, generation);
  node.onprocessorerror = () => workletFailed(generation, '');
  node.connect(ctx.destination);
  node.connect(analyser);
  node.port.postMessage({ type: 'gain', db: gainDb() });
  if (page.scopes) node.port.postMessage({ type: 'scopes', value: true });
  Object.assign(page, { node, analyser, rate, name, mute: 0, ended: false, failed: false });
  newPlan();
  showSong(title || name, info);
  updatePlayButton();
  watchStart(ctx, generation, false);
  return '';
}

// The controls and panels for a song now on show.
function showSong(title, info) {
  $('title').textContent = title;
  document.title = `${title} – dmdlplay`;
  for (const id of ['song', 'channels', 'patternview', 'info', 'mix']) $(id).hidden = false;
  $('mix').hidden = !page.scopes;
  $('seek').max = '0';
  $('seek').disabled = false;
  $('total').textContent = '…';
  $('play').disabled = false;
  $('download').disabled = false;
  $('previous').disabled = true;
  $('next').disabled = true;
  buildChannels();
  showInfo(info);
  showPlaylist();
  if ('mediaSession' in navigator) {
    navigator.mediaSession.metadata = new MediaMetadata({ title, artist: 'dmdlplay', album: page.name });
  }
}

function showInfo(info) {
  const facts = $('facts');
  facts.textContent = '';
  if (!info) return;
  const add = (term, value) => {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    facts.append(dt, dd);
  };
  add('File', page.name);
  add('Title', info.title || '(none)');
  add('Format version', String(info.formatVersion));
  add('Channels', String(info.channels));
  add('Orders', `${info.orders.length}: ${info.orders.join(' ')}`);
  add('Patterns', String(info.patterns));
  add('Instruments', String(info.instruments));
  add('Samples', String(info.samples));
  add('Speed, BPM', `${info.speed}, ${info.bpm}`);
  add('Global volume', String(info.globalVolume));
  add('Restart position', String(info.restartPosition));
  add('Warnings', info.warnings.length ? info.warnings.join('\n') : 'none');
}

// A context asked to play that is still not running after a while has no device
// to play on; before a click the browser may be waiting for one.
function watchStart(ctx, generation, asked) {
  setTimeout(() => {
    if (ctx !== page.ctx || generation !== page.generation || ctx.state === 'running') return;
    if (ctx.state === 'closed' || page.failed) return;
    if (asked) {
      page.noDevice = true;
      showMessage(`${page.name}: no sound device — the browser cannot start its sound output`);
    } else {
      showMessage('Press Play to start the sound.', true);
    }
    updatePlayButton();
  }, START_WAIT_MS);
}

function workletFailed(generation, text) {
  if (generation !== page.generation || page.failed) return;
  page.failed = true;
  showMessage(`${page.name}: the player stopped with an error${text ? `: ${text}` : ''}`);
  if (page.ctx && page.ctx.state === 'running') page.ctx.suspend();
  updatePlayButton();
}

// Keeps only the snapshots still to be shown: the newest one heard becomes the one
// on show, with the pattern it brought, so a hidden page piles nothing up.
function takeHeard() {
  const heard = heardFrame();
  const queue = page.snapshots;
  while (queue.length > 0 && queue[0].contextFrame <= heard) {
    const s = queue.shift();
    if (s.cells) page.cells = s.cells;
    page.shown = s;
  }
}

function onWorklet(message, generation) {
  if (generation !== page.generation) return;
  if (message.type === 'snapshot') {
    if (message.cells) buildPattern(message.cells, message.channels);
    page.snapshots.push(message);
    takeHeard();
  } else if (message.type === 'tap') {
    const t = page.taps.shift();
    if (t) t.resolve({ from: message.from, frames: Array.from(message.frames) });
  } else if (message.type === 'error') {
    workletFailed(generation, message.message);
  } else if (message.type === 'ended') {
    songEnded();
  } else if (message.type === 'switched') {
    switched(message);
  } else if (message.type === 'plan' && message.song === page.songId) {
    planned(message);
  } else if (message.type === 'seeked') {
    page.seekMs = message.ms;
  }
}

function newPlan() {
  Object.assign(page, { length: 0, end: Infinity, planned: false, starts: [], startOrders: [] });
  $('seek').max = '0';
  $('total').textContent = '…';
  $('previous').disabled = true;
  $('next').disabled = true;
}

// The plan goes on in the worklet: the length fills in as it is found.
function planned(m) {
  page.starts = m.starts;
  page.startOrders = m.orders;
  page.end = m.length > 0 ? m.length : Infinity;
  const length = m.firstPass > 0 ? m.firstPass : m.length;
  if (length > 0) {
    page.length = length;
    $('seek').max = String(length);
    $('total').textContent = clock(length);
  } else if (m.starts.length > 0) {
    $('total').textContent = `${clock(m.starts[m.starts.length - 1] / page.rate)}…`;
  }
  $('previous').disabled = m.starts.length === 0;
  $('next').disabled = m.starts.length === 0;
  if (m.done && !page.planned) {
    page.planned = true;
    updateMediaPosition();
    queueNext();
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
    el.setAttribute('aria-pressed', 'false');
    el.title = `Channel ${c + 1}: click to mute, shift-click to solo`;
    el.innerHTML = `<span class="number">${c + 1}</span><span class="note">···</span>` +
      '<span class="meter"><span class="bar"></span></span><canvas class="scope" width="96" height="28"></canvas>';
    el.addEventListener('click', (e) => (e.shiftKey ? solo(c) : toggleMute(c)));
    box.appendChild(el);
  }
  labelChannels();
}

function setMute(mask) {
  if (!page.node) return;
  page.mute = mask >>> 0;
  page.node.port.postMessage({ type: 'mute', mask: page.mute });
  labelChannels();
}

function toggleMute(channel) {
  setMute(page.mute ^ (1 << channel));
}

// Solo: only this channel heard; again, every channel back.
function solo(channel) {
  const only = (~(1 << channel)) >>> 0;
  setMute(page.mute === only ? 0 : only);
}

function labelChannels() {
  const channels = $('channels').children;
  for (let c = 0; c < channels.length; c++) {
    const el = channels[c];
    const muted = ((page.mute >>> c) & 1) === 1;
    el.classList.toggle('muted', muted);
    el.setAttribute('aria-pressed', String(muted));
    const note = el.children[1].textContent;
    el.setAttribute('aria-label', `Channel ${c + 1}${muted ? ', muted' : ''}${note === '···' ? '' : `, note ${note}`}`);
  }
}

// The context frame that the listener hears now.
function heardFrame() {
  const c = page.ctx;
  if (!c) return 0;
  return (c.currentTime - (c.baseLatency || 0) - (c.outputLatency || 0)) * c.sampleRate;
}

// Shows the newest snapshot of what is heard by now.
function refresh() {
  if (!page.ctx) return null;
  takeHeard();
  if (page.shown) show(page.shown);
  return page.shown;
}

function frame() {
  requestAnimationFrame(frame);
  refresh();
  if (page.scopes && page.ctx) drawScopes();
}

function show(s) {
  // Counted from 1 of the song's N, the end's position past the list as the last.
  const count = Math.max(1, s.orderCount);
  $('order').textContent = `${Math.min(s.order + 1, count)} / ${count}`;
  $('pattern').textContent = String(s.pattern);
  $('row').textContent = String(s.row);
  $('speed').textContent = String(s.speed);
  $('bpm').textContent = String(s.bpm);
  // The time within the pass, as dmdl shows it.
  const elapsed = (s.frame - s.passStart) / page.rate;
  $('elapsed').textContent = clock(elapsed);
  if (!page.seeking) {
    $('seek').value = String(elapsed);
    $('seek').setAttribute('aria-valuetext', `${clock(elapsed)} of ${clock(page.length)}`);
  }
  if (s.ended !== page.ended) {
    page.ended = s.ended;
    updatePlayButton();
  }
  const channels = $('channels').children;
  let relabel = false;
  for (let c = 0; c < 32; c++) {
    const el = channels[c];
    const on = ((s.channels >>> c) & 1) === 1;
    el.hidden = !on;
    if (!on) continue;
    const note = noteName(s.notes[c]);
    if (el.children[1].textContent !== note) {
      el.children[1].textContent = note;
      relabel = true;
    }
    el.children[2].firstChild.style.width = meterWidth(s.levels[c]);
  }
  if (relabel) labelChannels();
  showPattern(s);
}

// A voice's mean |left| + |right| a frame, in 16-bit steps, on a 60 dB scale.
function meterWidth(level) {
  if (level <= 0) return '0%';
  const db = 20 * Math.log10(level / 65536);
  return `${Math.max(0, Math.min(100, ((db + 60) / 60) * 100)).toFixed(1)}%`;
}

function field(text, kind, empty) {
  return empty ? text : `<span class="${kind}">${text}</span>`;
}

function cellHtml(cells, row, channel) {
  const at = (row * 32 + channel) * 6;
  const note = cells[at], instrument = cells[at + 1], volume = cells[at + 2];
  const effects = cells[at + 3], p1 = cells[at + 4], p2 = cells[at + 5];
  const fx = (e, p) => field(e === 0 && p === 0 ? '···' : hex(e, 1) + hex(p, 2), 'fx', e === 0 && p === 0);
  return `${field(noteName(note), 'n', note === 0)} ${field(instrument ? hex(instrument, 2) : '··', 'i', !instrument)} ` +
    `${field(volume ? hex(volume - 1, 2) : '··', 'v', !volume)} ${fx(effects & 15, p1)} ${fx(effects >> 4, p2)}`;
}

// A pattern's lines, made once as its cells arrive, ahead of being heard, so that
// showing it costs no more than putting it in place.
const patternLines = new WeakMap();

function buildPattern(cells, channels) {
  const rows = cells.length / (32 * 6);
  const on = [];
  for (let c = 0; c < 32; c++) if ((channels >>> c) & 1) on.push(c);
  const html = [];
  for (let r = 0; r < rows; r++) {
    html.push(`<span class="line">${String(r).padStart(3, '0')} │ ` + on.map((c) => cellHtml(cells, r, c)).join(' │ ') + '\n</span>');
  }
  const box = document.createElement('div');
  box.innerHTML = html.join('');
  patternLines.set(cells, { box, head: 'Row │ ' + on.map((c) => `Ch ${c + 1}`.padEnd(17)).join(' │ ') });
}

function showPattern(s) {
  const pre = $('cells');
  if (page.cells !== page.cellsShown) {
    page.cellsShown = page.cells;
    page.rowShown = -1;
    if (page.cells && !patternLines.has(page.cells)) buildPattern(page.cells, s.channels);
    const built = page.cells ? patternLines.get(page.cells) : null;
    if (built) built.box.querySelectorAll('.playing').forEach((l) => l.classList.remove('playing'));
    pre.replaceChildren(...(built ? [built.box] : []));
    if (built) $('cellhead').textContent = built.head;
  }
  const lines = pre.firstChild ? pre.firstChild.children : [];
  if (s.row !== page.rowShown && lines.length > 0) {
    const previous = lines[page.rowShown];
    if (previous) previous.classList.remove('playing');
    const line = lines[Math.min(s.row, lines.length - 1)];
    line.classList.add('playing');
    page.rowShown = s.row;
    // Only the pattern's box scrolls, never the page around it; at the next frame,
    // so that reading where the line is forces no layout now.
    if (!page.scrollQueued) {
      page.scrollQueued = true;
      requestAnimationFrame(() => {
        page.scrollQueued = false;
        const box = $('patternview');
        const at = box.querySelectorAll('#cells .line')[page.rowShown];
        if (at) box.scrollTop = at.offsetTop - box.clientHeight / 2 + at.offsetHeight / 2;
      });
    }
  }
}

function drawScopes() {
  const s = page.shown;
  const channels = $('channels').children;
  if (s && s.scope) {
    const points = s.scope.length / 32;
    for (let c = 0; c < 32; c++) {
      const el = channels[c];
      if (el.hidden) continue;
      const canvas = el.children[3];
      const g = canvas.getContext('2d');
      g.clearRect(0, 0, canvas.width, canvas.height);
      g.strokeStyle = (page.mute >>> c) & 1 ? '#e07070' : '#59d18c';
      g.beginPath();
      const mid = canvas.height / 2;
      for (let i = 0; i < points; i++) {
        const y = mid - (s.scope[c * points + i] / 32768) * mid * 2;
        const x = (i / (points - 1)) * canvas.width;
        if (i === 0) g.moveTo(x, y);
        else g.lineTo(x, y);
      }
      g.stroke();
    }
    page.scopeDraws = (page.scopeDraws || 0) + 1;
  }
  const spectrum = $('spectrum');
  const g = spectrum.getContext('2d');
  const bins = new Uint8Array(page.analyser.frequencyBinCount);
  page.analyser.getByteFrequencyData(bins);
  g.fillStyle = '#1f232b';
  g.fillRect(0, 0, spectrum.width, spectrum.height);
  g.fillStyle = '#5fb3ff';
  const bars = 128, per = Math.floor(bins.length / bars), w = spectrum.width / bars;
  for (let b = 0; b < bars; b++) {
    let v = 0;
    for (let k = 0; k < per; k++) v = Math.max(v, bins[b * per + k]);
    const h = (v / 255) * spectrum.height;
    g.fillRect(b * w, spectrum.height - h, w - 1, h);
  }
}

function setScopes(on) {
  page.scopes = on;
  $('scopes').setAttribute('aria-pressed', String(on));
  document.body.classList.toggle('scoping', on);
  if (page.ctx) $('mix').hidden = !on;
  if (page.node) page.node.port.postMessage({ type: 'scopes', value: on });
}

function playing() {
  return !!page.ctx && page.ctx.state === 'running' && !page.ended && !page.failed;
}

function updatePlayButton() {
  const on = playing();
  $('play').textContent = on ? 'Pause' : 'Play';
  $('play').setAttribute('aria-label', on ? 'Pause' : 'Play');
  if ('mediaSession' in navigator) navigator.mediaSession.playbackState = page.ctx ? (on ? 'playing' : 'paused') : 'none';
}

async function resume() {
  const ctx = page.ctx;
  watchStart(ctx, page.generation, true);
  await ctx.resume();
  if (ctx === page.ctx && page.noDevice) {
    page.noDevice = false;
    showMessage('');
  }
}

async function playPause() {
  if (!page.ctx && page.list.length > 0) return playIndex(Math.max(0, page.current));
  if (!page.ctx) return undefined;
  if (page.failed) {
    // After an error the song starts again from its beginning.
    const entry = page.list[page.current];
    return entry ? playIndex(page.current) : undefined;
  }
  if (page.ended) {
    // At the end, play starts the song again.
    seekTo(0);
    if (page.ctx.state !== 'running') await resume();
  } else if (page.ctx.state === 'running') {
    await page.ctx.suspend();
  } else {
    await resume();
  }
  updatePlayButton();
  return undefined;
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

// To output time `seconds`, within the song's end once it is known.
function seekTo(seconds) {
  seekFrame(Math.round(Math.min(Math.max(0, seconds), page.end) * page.rate));
}

// The seek bar is the time within the pass heard.
function passStart() {
  return page.shown ? page.shown.passStart / page.rate : 0;
}

// The start of the order position after the one heard, or back to the start of
// this one, or to the one before when just past its start.
function stepOrder(direction) {
  if (!page.shown || page.starts.length === 0) return undefined;
  const f = page.shown.frame;
  const starts = page.starts;
  let at = -1;
  while (at + 1 < starts.length && starts[at + 1] <= f) at++;
  if (direction > 0) return at + 1 < starts.length ? seekFrame(starts[at + 1]) : undefined;
  if (at >= 0 && f - starts[at] > page.rate) return seekFrame(starts[at]);
  return seekFrame(at > 0 ? starts[at - 1] : 0);
}

function gainDb() {
  return Number($('gain').value);
}

function setGainDb(db) {
  const gain = $('gain');
  gain.value = String(Math.max(Number(gain.min), Math.min(Number(gain.max), db)));
  gainChanged();
}

function gainChanged() {
  const text = decibels(gainDb());
  $('gainvalue').textContent = text;
  $('gain').setAttribute('aria-valuetext', text);
  if (page.node) page.node.port.postMessage({ type: 'gain', db: gainDb() });
}

// ---- the playlist -----------------------------------------------------------

async function entryBytes(entry) {
  if (!entry.bytes) {
    if (entry.file) {
      entry.bytes = new Uint8Array(await entry.file.arrayBuffer());
    } else {
      const response = await fetch(entry.url);
      if (!response.ok) throw new Error(`cannot fetch ${entry.url} (${response.status} ${response.statusText})`.trim());
      entry.bytes = new Uint8Array(await response.arrayBuffer());
    }
  }
  return entry.bytes;
}

function playingOrder() {
  const indices = page.list.map((_, i) => i);
  if (page.shuffle) {
    for (let i = indices.length - 1; i > 0; i--) {
      const j = Math.floor(Math.random() * (i + 1));
      [indices[i], indices[j]] = [indices[j], indices[i]];
    }
  }
  page.order = indices;
}

// The entry after (or before) `from` in playing order that is not known broken, or -1.
function neighbour(from, direction) {
  const order = page.order;
  let at = order.indexOf(from);
  for (let k = 0; k < order.length; k++) {
    at += direction;
    if (at >= order.length || at < 0) {
      if (!page.repeat) return -1;
      at = (at + order.length) % order.length;
    }
    const i = order[at];
    if (!page.list[i].error) return i;
  }
  return -1;
}

function showPlaylist() {
  const box = $('playlist');
  box.hidden = page.list.length < 2;
  const ol = $('tracks');
  ol.textContent = '';
  page.list.forEach((entry, i) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = entry.name;
    if (i === page.current) b.setAttribute('aria-current', 'true');
    b.addEventListener('click', () => playIndex(i));
    li.appendChild(b);
    if (entry.error) {
      li.classList.add('broken');
      const why = document.createElement('span');
      why.className = 'reason';
      why.textContent = entry.error;
      li.appendChild(why);
    }
    ol.appendChild(li);
  });
}

// Plays entry i, or when it is broken the next good one the same way along; the
// last request wins and only its messages show.
async function playIndex(i, direction = 1) {
  const request = ++page.request;
  const tried = new Set();
  while (i >= 0 && !tried.has(i)) {
    tried.add(i);
    const entry = page.list[i];
    let error;
    try {
      const bytes = await entryBytes(entry);
      if (request !== page.request) return false;
      error = await load(bytes, entry.name, request);
    } catch (e) {
      error = e.message;
    }
    if (request !== page.request || error === 'replaced') return false;
    if (!error) {
      page.current = i;
      $('demo').classList.remove('offer');
      showMessage('');
      showPlaylist();
      return true;
    }
    entry.error = error;
    showMessage(`${entry.name}: ${error}`);
    showPlaylist();
    if (servedProblem()) return false;
    i = neighbour(i, direction);
  }
  return false;
}

// New entries join the list; the first of them plays.
function addEntries(entries) {
  if (entries.length === 0) return Promise.resolve(false);
  const first = page.list.length;
  page.list.push(...entries);
  playingOrder();
  if (page.shuffle) {
    // The first new one plays first all the same.
    page.order.splice(page.order.indexOf(first), 1);
    page.order.unshift(first);
  }
  showPlaylist();
  return playIndex(first);
}

function songEnded() {
  page.ended = true;
  updatePlayButton();
  const next = neighbour(page.current, 1);
  if (next >= 0 && !$('loop').checked) playIndex(next);
}

// The next entry is handed to the worklet ahead when it plays at the same rate, so
// it follows without a gap.
async function queueNext() {
  const generation = page.generation;
  const tried = new Set();
  for (let next = neighbour(page.current, 1); next >= 0 && next !== page.current && !tried.has(next);
    next = neighbour(next, 1)) {
    tried.add(next);
    const entry = page.list[next];
    try {
      const bytes = await entryBytes(entry);
      if (entry.rate === undefined) {
        const opened = dmdlOpen(await wasmBytes(), bytes);
        if (opened.error) {
          entry.error = opened.error;
          showPlaylist();
          continue;
        }
        Object.assign(entry, facts(opened));
      }
    } catch (e) {
      // It is tried again, and marked, when its turn comes.
      return;
    }
    if (generation !== page.generation || entry.rate !== page.rate || !page.node) return;
    page.queuedIndex = next;
    page.node.port.postMessage({ type: 'queue', module: entry.bytes, id: page.songId + 1 });
    return;
  }
}

function switched(message) {
  const i = page.queuedIndex;
  if (i < 0) return;
  const entry = page.list[i];
  page.queuedIndex = -1;
  page.current = i;
  page.songId = message.song;
  page.name = entry.name;
  page.ended = false;
  page.cells = null;
  page.snapshots = page.snapshots.filter((s) => s.song === message.song);
  page.mute = 0;
  newPlan();
  showSong(entry.title || entry.name, entry.info);
  updatePlayButton();
}

function stepSong(direction) {
  const i = neighbour(page.current, direction);
  if (i >= 0) playIndex(i, direction);
}

// Files from a drop, folders read through: modules of a folder are those named .mdl.
async function droppedEntries(data) {
  const items = Array.from(data.items || []);
  const entries = items.map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null));
  if (!entries.some((e) => e && e.isDirectory)) return Array.from(data.files).map((file) => ({ name: file.name, file }));
  const out = [];
  const walk = async (entry, path) => {
    if (!entry) return;
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      if (path === '' || /\.mdl$/i.test(file.name)) out.push({ name: path + file.name, file });
      return;
    }
    const reader = entry.createReader();
    const children = [];
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) break;
      children.push(...batch);
    }
    children.sort((a, b) => a.name.localeCompare(b.name));
    for (const child of children) await walk(child, `${path}${entry.name}/`);
  };
  for (const e of entries) await walk(e, '');
  return out;
}

function openDemo() {
  localStorage.setItem('dmdl.visited', '1');
  $('demo').classList.remove('offer');
  return addEntries([{ name: 'kobalund.mdl', url: 'kobalund.mdl' }]);
}

// ---- the WAV file -----------------------------------------------------------

// Renders the song in a worker as dmdlrender --rate native does; resolves with the
// file's bytes.
async function renderWav(onProgress = () => {}) {
  const entry = page.list[page.current];
  if (!entry) throw new Error('no song');
  const bytes = await entryBytes(entry);
  const worker = new Worker('export.js');
  return new Promise((resolve, reject) => {
    worker.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'progress') {
        onProgress(m.done / m.total);
        return;
      }
      worker.terminate();
      if (m.type === 'done') resolve(new Uint8Array(m.wav));
      else reject(new Error(m.message));
    };
    worker.onerror = (e) => {
      worker.terminate();
      reject(new Error(e.message || 'the render stopped'));
    };
    worker.postMessage({
      wasm: page.wasm, module: bytes,
      passes: Math.max(1, Math.min(100, Math.round(Number($('passes').value) || 1))),
      fade: Math.max(0, Math.min(60, Number($('fade').value) || 0)),
    });
  });
}

async function downloadWav() {
  if (page.exporting) return;
  const progress = $('exportprogress');
  const button = $('download');
  const name = (page.list[page.current] || { name: 'song' }).name.replace(/\.[^./]*$/, '') + '.wav';
  page.exporting = true;
  button.disabled = true;
  progress.hidden = false;
  progress.value = 0;
  try {
    const wav = await renderWav((f) => {
      progress.value = f;
    });
    const url = URL.createObjectURL(new Blob([wav], { type: 'audio/wav' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (e) {
    showMessage(`${name}: ${e.message}`);
  } finally {
    page.exporting = null;
    button.disabled = false;
    progress.hidden = true;
  }
}

// ---- the system's media controls --------------------------------------------

function updateMediaPosition() {
  if (!('mediaSession' in navigator) || !navigator.mediaSession.setPositionState || !(page.length > 0)) return;
  try {
    navigator.mediaSession.setPositionState({
      duration: page.length, playbackRate: 1, position: Math.min(page.length, currentSeconds()),
    });
  } catch (e) {
    // A position the browser does not take is left out.
  }
}

function wireMediaSession() {
  if (!('mediaSession' in navigator)) return;
  const handlers = {
    play: () => { if (!playing()) playPause(); },
    pause: () => { if (playing()) playPause(); },
    previoustrack: () => (page.list.length > 1 ? stepSong(-1) : stepOrder(-1)),
    nexttrack: () => (page.list.length > 1 ? stepSong(1) : stepOrder(1)),
    seekto: (d) => seekTo(d.seekTime),
    seekbackward: (d) => seekTo(currentSeconds() - (d.seekOffset || SEEK_STEP_SECONDS)),
    seekforward: (d) => seekTo(currentSeconds() + (d.seekOffset || SEEK_STEP_SECONDS)),
  };
  for (const [action, handler] of Object.entries(handlers)) {
    try {
      navigator.mediaSession.setActionHandler(action, handler);
    } catch (e) {
      // An action this browser does not know.
    }
  }
  setInterval(updateMediaPosition, 1000);
}

// ---- the page's controls ----------------------------------------------------

function onKey(e) {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t instanceof HTMLInputElement && (t.type === 'number' || t.type === 'text')) return;
  const k = e.key;
  if (page.soloNext && /^[0-9]$/.test(k)) {
    page.soloNext = false;
    solo((Number(k) + 9) % 10);
  } else if (k === ' ' || k === 'Spacebar') {
    playPause();
  } else if (k === 'ArrowLeft') {
    seekTo(currentSeconds() - SEEK_STEP_SECONDS);
  } else if (k === 'ArrowRight') {
    seekTo(currentSeconds() + SEEK_STEP_SECONDS);
  } else if (k === 'PageUp' || k === 'ArrowUp') {
    stepOrder(-1);
  } else if (k === 'PageDown' || k === 'ArrowDown') {
    stepOrder(1);
  } else if (k === 'n') {
    stepSong(1);
  } else if (k === 'b') {
    stepSong(-1);
  } else if (k === '+' || k === '=') {
    setGainDb(gainDb() + 1);
  } else if (k === '-') {
    setGainDb(gainDb() - 1);
  } else if (/^[0-9]$/.test(k)) {
    toggleMute((Number(k) + 9) % 10);
  } else if (k === 's') {
    page.soloNext = true;
    return;
  } else if (k === 'l') {
    const loop = $('loop');
    loop.checked = !loop.checked;
    loop.dispatchEvent(new Event('change'));
  } else {
    return;
  }
  page.soloNext = false;
  e.preventDefault();
}

function wire() {
  $('open').addEventListener('click', () => $('file').click());
  $('file').addEventListener('change', (e) => {
    const files = Array.from(e.target.files);
    e.target.value = '';
    addEntries(files.map((file) => ({ name: file.name, file })));
  });
  $('demo').addEventListener('click', openDemo);
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    document.body.classList.add('dropping');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('dropping'));
  document.addEventListener('drop', async (e) => {
    e.preventDefault();
    document.body.classList.remove('dropping');
    addEntries(await droppedEntries(e.dataTransfer));
  });
  $('play').addEventListener('click', playPause);
  $('previous').addEventListener('click', () => stepOrder(-1));
  $('next').addEventListener('click', () => stepOrder(1));
  $('prevsong').addEventListener('click', () => stepSong(-1));
  $('nextsong').addEventListener('click', () => stepSong(1));
  $('shuffle').addEventListener('click', () => {
    page.shuffle = !page.shuffle;
    $('shuffle').setAttribute('aria-pressed', String(page.shuffle));
    playingOrder();
  });
  $('repeat').addEventListener('click', () => {
    page.repeat = !page.repeat;
    $('repeat').setAttribute('aria-pressed', String(page.repeat));
  });
  $('scopes').addEventListener('click', () => setScopes(!page.scopes));
  $('download').addEventListener('click', downloadWav);
  const seek = $('seek');
  seek.addEventListener('input', () => {
    page.seeking = true;
    $('elapsed').textContent = clock(Number(seek.value));
    seek.setAttribute('aria-valuetext', `${clock(Number(seek.value))} of ${clock(page.length)}`);
  });
  seek.addEventListener('change', () => {
    page.seeking = false;
    seekTo(passStart() + Number(seek.value));
  });
  $('gain').addEventListener('input', gainChanged);
  $('loop').addEventListener('change', (e) => {
    if (page.node) page.node.port.postMessage({ type: 'loop', value: e.target.checked });
  });
  // On the document before any control: Space and the arrows act on the song
  // wherever the focus is, the seek bar's own steps included.
  document.addEventListener('keydown', onKey, true);
  wireMediaSession();
  const problem = servedProblem();
  if (problem) {
    showMessage(problem);
    $('demo').disabled = true;
    $('open').disabled = true;
  } else if (!localStorage.getItem('dmdl.visited')) {
    $('demo').classList.add('offer');
    showMessage('New here? Play the demo song, "Kobalund", or open a module of your own.', true);
  }
  if (!problem) {
    // Fetched now, so the first song starts sooner and the page works offline once visited.
    wasmBytes().catch(() => {});
    if ('serviceWorker' in navigator) navigator.serviceWorker.register('sw.js').catch(() => {});
  }
  const song = new URLSearchParams(location.search).get('song');
  if (song && !problem) {
    const url = new URL(song, location.href);
    addEntries([{ name: decodeURIComponent(url.pathname.split('/').pop() || url.host), url: url.href }]);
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
  solo,
  startFrames: () => requestAnimationFrame(frame),
  playIndex,
  addEntries,
  droppedEntries,
  renderWav,
  setScopes,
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
