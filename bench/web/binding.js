// The web binding's render speed in node, as the page's audio worklet drives it:
// quanta of 128 frames, each turned into two float channels, a snapshot with the
// voices' levels every second quantum. The register-heavy module of the native
// render benchmark; the SIMD build and the scalar one, each as a multiple of real
// time by the wall clock (min and median of the runs).
//
//   NODE_PATH=/usr/share/nodejs node bench/web/binding.js [--build build/web] [--seconds 30] [--runs 5]
//
// Build first: make web-build (the module's writer is build/web/write_register_heavy.js).
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const vm = require('vm');

const ROOT = path.resolve(__dirname, '..', '..');
function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const BUILD = path.resolve(ROOT, option('--build', 'build/web'));
const SECONDS = Number(option('--seconds', '30'));
const RUNS = Number(option('--runs', '5'));
const QUANTUM = 128;
const SNAPSHOT_QUANTA = 2;

// The glue and processor.js, as the worklet runs them: dmdlOpen and dmdlReadSnapshot.
vm.runInThisContext(fs.readFileSync(path.join(BUILD, 'dmdl.js'), 'utf8'), { filename: 'dmdl.js' });

function registerHeavyModule() {
  const file = path.join(os.tmpdir(), `dmdl_register_heavy_${process.pid}.mdl`);
  // Emscripten's node glue of this version fetches its wasm when node has fetch.
  execFileSync(process.execPath, ['--no-experimental-fetch', path.join(BUILD, 'write_register_heavy.js'), file],
               { stdio: 'inherit' });
  const bytes = fs.readFileSync(file);
  fs.unlinkSync(file);
  return bytes;
}

// Emulated seconds per second of the wall clock for one run.
function run(wasm, module) {
  const opened = dmdlOpen(wasm, module); // eslint-disable-line no-undef
  if (opened.error) throw new Error(opened.error);
  const { m, session } = opened;
  const rate = m._dmdl_rate(session);
  const frames = m._malloc(4 * QUANTUM);
  const left = new Float32Array(QUANTUM), right = new Float32Array(QUANTUM);
  const quanta = Math.ceil((SECONDS * rate) / QUANTUM);
  let levels = 0;
  const start = process.hrtime.bigint();
  for (let q = 1; q <= quanta; q++) {
    m._dmdl_render(session, frames, QUANTUM);
    const h = m.HEAP16, base = frames >> 1;
    for (let i = 0; i < QUANTUM; i++) {
      left[i] = h[base + 2 * i] / 32768;
      right[i] = h[base + 2 * i + 1] / 32768;
    }
    if (q % SNAPSHOT_QUANTA === 0) levels += dmdlReadSnapshot(m, session).levels[0]; // eslint-disable-line no-undef
  }
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  if (levels === 0) throw new Error('the levels stayed at 0: the meters are off');
  m._dmdl_close(session);
  return (quanta * QUANTUM) / rate / wall;
}

function main() {
  const module = registerHeavyModule();
  for (const [name, file] of [['simd', 'dmdl.wasm'], ['scalar', path.join('scalar', 'dmdl.wasm')]]) {
    if (!fs.existsSync(path.join(BUILD, file))) {
      console.log(`${name.padEnd(6)} not built (${file})`);
      continue;
    }
    const wasm = fs.readFileSync(path.join(BUILD, file));
    const x = [];
    for (let r = 0; r < RUNS; r++) x.push(run(wasm, module));
    x.sort((a, b) => a - b);
    const median = x[Math.floor(x.length / 2)];
    console.log(`${name.padEnd(6)} x_realtime min ${x[0].toFixed(0)} median ${median.toFixed(0)} ` +
                `(${RUNS} runs of ${SECONDS} s, 128-frame quanta, meters on)`);
  }
}

main();
