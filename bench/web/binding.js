// The web binding's render speed in node, as the page's audio worklet drives it:
// quanta of 128 frames, each turned into two float channels, a snapshot with the
// voices' levels every second quantum. The register-heavy module of the native
// render benchmark; the SIMD build and the scalar one, each as a multiple of real
// time by the wall clock (min and median of the runs), once the engine has warmed
// to the code, as on a page that plays, and over the first seconds beside it.
//
//   NODE_PATH=/usr/share/nodejs node bench/web/binding.js [--build build/web] [--seconds 30]
//       [--warm 1] [--runs 5]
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
// Wall seconds of play before the timed run: the engine optimises hot code a while
// after it first runs, as it does on a page within its first second of play.
const WARM = Number(option('--warm', '1'));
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

// Emulated seconds per second of the wall clock over the first WARM seconds of wall
// clock of a new instance (while the engine still compiles the hot code to its best)
// and over the SECONDS of song after them.
function run(wasm, module) {
  const opened = dmdlOpen(wasm, module); // eslint-disable-line no-undef
  if (opened.error) throw new Error(opened.error);
  const { m, session } = opened;
  m._web_set_loop(session, 1); // the song for ever: a timed quantum is never silence after the end
  const rate = m._web_rate(session);
  const frames = m._malloc(4 * QUANTUM);
  const left = new Float32Array(QUANTUM), right = new Float32Array(QUANTUM);
  let levels = 0, q = 0;
  const quantum = () => {
    if (m._web_render(session, frames, QUANTUM) !== QUANTUM) throw new Error('the song ended');
    const h = m.HEAP16, base = frames >> 1;
    for (let i = 0; i < QUANTUM; i++) {
      left[i] = h[base + 2 * i] / 32768;
      right[i] = h[base + 2 * i + 1] / 32768;
    }
    if (++q % SNAPSHOT_QUANTA === 0) levels += dmdlReadSnapshot(m, session).levels[0]; // eslint-disable-line no-undef
  };
  const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
  // For so many seconds of song, or of the wall clock.
  const play = (song) => {
    const start = process.hrtime.bigint(), quanta = Math.ceil((song * rate) / QUANTUM);
    for (let n = 0; n < quanta; n++) quantum();
    return (quanta * QUANTUM) / rate / seconds(start);
  };
  const playFor = (wall) => {
    const start = process.hrtime.bigint();
    let quanta = 0;
    for (; seconds(start) < wall; quanta++) quantum();
    return (quanta * QUANTUM) / rate / seconds(start);
  };
  const cold = playFor(WARM), warm = play(SECONDS);
  if (levels === 0) throw new Error('the levels stayed at 0: the meters are off');
  m._web_close(session);
  return { cold, warm };
}

function summary(x) {
  x.sort((a, b) => a - b);
  return `min ${x[0].toFixed(0)} median ${x[Math.floor(x.length / 2)].toFixed(0)}`;
}

function main() {
  const module = registerHeavyModule();
  for (const [name, file] of [['simd', 'dmdl.wasm'], ['scalar', path.join('scalar', 'dmdl.wasm')]]) {
    if (!fs.existsSync(path.join(BUILD, file))) {
      console.log(`${name.padEnd(6)} not built (${file})`);
      continue;
    }
    const wasm = fs.readFileSync(path.join(BUILD, file));
    const runs = [];
    for (let r = 0; r < RUNS; r++) runs.push(run(wasm, module));
    console.log(`${name.padEnd(6)} x_realtime ${summary(runs.map((r) => r.warm))} ` +
                `(first ${WARM} s of wall clock of an instance: ${summary(runs.map((r) => r.cold))}; ` +
                `${RUNS} runs, 128-frame quanta, meters on)`);
  }
}

main();
