// The page's two builds of the binding, SIMD and scalar, give the same frames and
// the same levels: 20 s of the 32-voice fixture in quanta of 128 frames.
//
//   node tests/web/builds_agree.js [build/web]
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(ROOT, process.argv[2] || 'build/web');
vm.runInThisContext(fs.readFileSync(path.join(BUILD, 'dmdl.js'), 'utf8'), { filename: 'dmdl.js' });

function render(file, module, seconds) {
  const opened = dmdlOpen(fs.readFileSync(path.join(BUILD, file)), module); // eslint-disable-line no-undef
  assert.ok(!opened.error, opened.error);
  const { m, session } = opened;
  const quanta = Math.ceil((seconds * m._web_rate(session)) / 128);
  const frames = new Int16Array(2 * 128 * quanta), levels = [];
  const at = m._malloc(4 * 128);
  for (let q = 0; q < quanta; q++) {
    m._web_render(session, at, 128);
    frames.set(m.HEAP16.subarray(at >> 1, (at >> 1) + 256), 256 * q);
    if (q % 2 === 1) levels.push(...dmdlReadSnapshot(m, session).levels); // eslint-disable-line no-undef
  }
  m._web_close(session);
  return { frames, levels };
}

const song = fs.readFileSync(path.join(BUILD, 'fixtures', 'busy32.mdl'));
const simd = render('dmdl.wasm', song, 20);
const scalar = render(path.join('scalar', 'dmdl.wasm'), song, 20);
assert.ok(simd.frames.some((s) => s !== 0), 'the song sounds');
assert.ok(Buffer.from(simd.frames.buffer).equals(Buffer.from(scalar.frames.buffer)), 'the frames differ');
// Levels are sums of floats formed in another order: equal to a step in a million.
simd.levels.forEach((l, i) => assert.ok(Math.abs(l - scalar.levels[i]) <= 1 + l * 1e-6, `level ${i}: ${l} ${scalar.levels[i]}`));
console.log(`builds agree: ${simd.frames.length / 2} frames, ${simd.levels.length} levels`);
