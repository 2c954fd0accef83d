// The song as a WAV file, rendered off the page's thread: the card's frames at its
// own rate, the passes and the fade as dmdlrender --rate native writes them.
/* global dmdlOpen */
'use strict';
importScripts('dmdl.js');

const CHUNK_FRAMES = 65536;
// A plain WAV's size fields hold 4 GiB less its header.
const WAV_DATA_LIMIT = 0xffffffff - 36;

function wavHeader(rate, dataBytes) {
  const h = new DataView(new ArrayBuffer(44));
  const tag = (at, s) => [...s].forEach((c, i) => h.setUint8(at + i, c.charCodeAt(0)));
  tag(0, 'RIFF');
  h.setUint32(4, 36 + dataBytes, true);
  tag(8, 'WAVE');
  tag(12, 'fmt ');
  h.setUint32(16, 16, true);
  h.setUint16(20, 1, true); // PCM
  h.setUint16(22, 2, true);
  h.setUint32(24, rate, true);
  h.setUint32(28, rate * 4, true);
  h.setUint16(32, 4, true);
  h.setUint16(34, 16, true);
  tag(36, 'data');
  h.setUint32(40, dataBytes, true);
  return new Uint8Array(h.buffer);
}

self.onmessage = (e) => {
  const { wasm, module, passes, fade } = e.data;
  const opened = dmdlOpen(wasm, module);
  if (opened.error) {
    self.postMessage({ type: 'error', message: opened.error });
    return;
  }
  const { m, session } = opened;
  if (!m._web_set_export(session, passes, fade)) {
    self.postMessage({ type: 'error', message: 'the passes or the fade cannot be set' });
    return;
  }
  // The whole plan first, for the file's size and the progress.
  while (!m._web_plan(session, 0)) {
    // planned to the end of the passes
  }
  const rate = m._web_rate(session);
  const total = Math.round(m._web_length(session) * rate);
  if (!(total > 0) || total * 4 > WAV_DATA_LIMIT) {
    self.postMessage({ type: 'error', message: total > 0 ? 'the song is too long for a WAV file' : 'the song cannot be planned' });
    return;
  }
  const wav = new Uint8Array(44 + total * 4);
  const buffer = m._malloc(4 * CHUNK_FRAMES);
  let done = 0;
  while (done < total) {
    const n = m._web_render(session, buffer, Math.min(CHUNK_FRAMES, total - done));
    if (n === 0) break;
    wav.set(m.HEAPU8.subarray(buffer, buffer + 4 * n), 44 + 4 * done);
    done += n;
    self.postMessage({ type: 'progress', done, total });
  }
  m._free(buffer);
  m._web_close(session);
  // A rate that is not a whole number of Hz is written down to the Hz below it.
  wav.set(wavHeader(Math.floor(rate), done * 4));
  self.postMessage({ type: 'done', wav: wav.buffer.slice(0, 44 + done * 4) });
};
