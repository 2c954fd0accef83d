// Keeps the page's own files, so that it opens and plays without a network once
// visited. The network comes first while it answers, so a new build is seen at once.
'use strict';
const CACHE = 'dmdlplay-1';
const FILES = ['./', 'index.html', 'style.css', 'app.js', 'dmdl.js', 'export.js',
  'kobalund.mdl', 'manifest.webmanifest', 'icon.svg'];
// Of the two builds only the one this browser runs is kept, once the page has asked for it.
const BUILDS = ['dmdl.wasm', 'dmdl-scalar.wasm'];

self.addEventListener('install', (e) => {
  e.waitUntil(caches.open(CACHE).then((c) => c.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (e) => {
  e.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

function ownFile(url) {
  const scope = new URL(self.registration.scope);
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return null;
  const rel = url.pathname.slice(scope.pathname.length) || './';
  return FILES.includes(rel) || BUILDS.includes(rel) ? rel : null;
}

self.addEventListener('fetch', (e) => {
  const url = new URL(e.request.url);
  const own = e.request.method === 'GET' ? ownFile(url) : null;
  if (!own) return;
  e.respondWith((async () => {
    const cache = await caches.open(CACHE);
    try {
      const response = await fetch(e.request);
      if (response.ok) await cache.put(own, response.clone());
      return response;
    } catch (err) {
      const kept = await cache.match(own);
      if (kept) return kept;
      throw err;
    }
  })());
});
