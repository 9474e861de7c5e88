'use strict';
// The thread pool: how long the event loop stalls while a 12-megapixel
// decode runs off the main thread; one large encode on 1, 2, 4 and 8 pool
// threads; 8 encodes at once on a pool of 4. The last two run in a fresh
// child process per setting, since libuv sizes its pool once per process.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const sharp = require('sharp');
const { Transformer } = require('@napi-rs/image');
const c = require('../common');

const { png, floor, has } = c;

// Runs `start()` (a promise) while a setImmediate probe records the longest
// gap between two turns of the event loop, in ms.
async function stallWhile(start) {
  let longest = 0;
  let last = c.now();
  let running = true;
  const probe = () => {
    const t = c.now();
    longest = Math.max(longest, t - last);
    last = t;
    if (running) setImmediate(probe);
  };
  setImmediate(probe);
  const begin = c.now();
  await start();
  const total = c.now() - begin;
  running = false;
  longest = Math.max(longest, c.now() - last);
  return { total, longest };
}

// About `mib` MiB of live JavaScript objects, as a server holds: what makes
// each full collection long, and the 48 MB of external memory each result
// adds is what starts one.
function liveHeap(mib) {
  const heap = [];
  const perChunk = 1 << 16;
  // An object of three fields and a short string: about 80 bytes.
  for (let n = 0; n < (mib * 2 ** 20) / 80 / perChunk; n++) {
    const chunk = new Array(perChunk);
    for (let i = 0; i < perChunk; i++) chunk[i] = { id: i, n, name: `item ${i}` };
    heap.push(chunk);
  }
  return heap;
}

async function stallCase(image, { heapMiB = 0 } = {}) {
  const { file } = image;
  const heap = heapMiB > 0 ? liveHeap(heapMiB) : null;
  const contenders = [{ name: 'floor', note: 'sync, on the main thread', run: async () => floor.decode(file) }];
  if (has.decodeAsync) {
    contenders.push({ name: 'pngmill', note: 'decodeAsync', run: () => png.decodeAsync(file) });
    c.sameBytes((await png.decodeAsync(file)).data, image.data, 'decodeAsync');
  } else {
    console.log('\n(decodeAsync is not in this build yet: only the peers and the synchronous decode are measured)');
    contenders.push({ name: 'pngmill sync', note: '__native_PngImage, on the main thread', run: async () => new png.__native_PngImage(file) });
  }
  if (typeof png.decodeIntoAsync === 'function') {
    const target = Buffer.alloc(image.data.length);
    contenders.push({ name: 'pngmill decodeIntoAsync', note: 'one target reused', run: () => png.decodeIntoAsync(file, target) });
    c.sameBytes((await png.decodeIntoAsync(file, target)).data, image.data, 'decodeIntoAsync');
  }
  contenders.push(
    { name: 'sharp', note: 'raw().toBuffer()', run: () => sharp(file).raw().toBuffer() },
    { name: '@napi-rs/image', note: 'rawPixels()', run: () => new Transformer(file).rawPixels() },
  );
  // The noise of the machine itself: the probe with nothing else to do, for
  // as long as the floor's decode takes.
  const start = c.now();
  floor.decode(file);
  const idleMs = c.now() - start;
  contenders.push({ name: 'probe alone', note: `no decode, ${idleMs.toFixed(0)} ms`, run: () => new Promise((resolve) => setTimeout(resolve, idleMs)) });
  // Each contender's calls one after the other, with no collection forced
  // between them: the collections its own results bring on are what this
  // measures, and they would fall on a neighbour's calls in rotating rounds.
  const runs = 15;
  const all = contenders.map(() => []);
  for (let i = 0; i < contenders.length; i++) {
    if (global.gc) global.gc();
    await contenders[i].run();
    for (let r = 0; r < runs; r++) all[i].push(await stallWhile(contenders[i].run));
  }
  const rows = contenders.map((ct, i) => {
    const time = c.spread(all[i].map((x) => x.total));
    const stall = c.spread(all[i].map((x) => x.longest));
    return { name: ct.name, note: ct.note, ...time, stall10: stall.p10, stall: stall.ms, stall90: stall.p90, longest: Math.max(...all[i].map((x) => x.longest)) };
  });
  const heapNote = heap ? `, ${heapMiB} MB of live objects` : ', a small heap';
  c.report('async', `decode ${image.name} on the thread pool${heapNote}: the event loop's longest gap per call (target < 2 ms)`, { rounds: runs, rows: c.withRatios(rows) }, {
    columns: [['ms median', (r) => r.ms.toFixed(1)], ['× floor', (r) => r.ratio.toFixed(2)],
      ['gap ms p10 / median / p90', (r) => `${r.stall10.toFixed(2)} / ${r.stall.toFixed(2)} / ${r.stall90.toFixed(2)}`],
      ['longest gap ms', (r) => r.longest.toFixed(2)]],
  });
  return heap && heap.length; // the heap stays live to the end
}

function child(mode, file, image, env = {}) {
  const out = execFileSync(process.execPath, ['--expose-gc', path.join(__dirname, 'child.js'), mode, file, image.width, image.height, env.CONTENDER || ''],
    { cwd: path.join(__dirname, '..'), encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 1 << 20 });
  return JSON.parse(out.trim().split('\n').pop());
}

function rawFile(image) {
  const temp = c.tempFile(`${image.name.replace(/\W+/g, '-')}.rgba`);
  fs.writeFileSync(temp.file, image.data);
  return temp;
}

function threadsCase(image) {
  const { file, remove } = rawFile(image);
  const rows = [];
  try {
    for (const threads of [1, 2, 4, 8]) {
      const got = child('threads', file, image, { UV_THREADPOOL_SIZE: String(threads) });
      const floorRow = got.find((r) => r.name === 'floor');
      for (const r of got) {
        const [row] = c.withRatios([floorRow, r]).slice(1);
        rows.push({ ...row, name: `${r.name}, ${threads} thread${threads > 1 ? 's' : ''}` });
      }
    }
  } finally {
    remove();
  }
  c.report('threads', `one encode of ${image.name} at level 6 with UV_THREADPOOL_SIZE 1/2/4/8 (a child process each; ratio to the floor in that child)`, { rounds: 3, rows });
}

function poolCase(image) {
  const { file, remove } = rawFile(image);
  let rows;
  try {
    rows = child('pool', file, image, { UV_THREADPOOL_SIZE: '4' });
  } finally {
    remove();
  }
  c.report('pool', `8 encodes of ${image.name} at level 6 at once on a pool of 4 threads (a child process)`, { rows: c.withRatios(rows) });
}

module.exports = { stallCase, threadsCase, poolCase, child };
