'use strict';
// The optimizer against the tools people use for the same job, on a mixed set
// assembled from this machine (see SET below), every output checked before
// anything is counted:
//   sizes  image bytes (IHDR + PLTE + tRNS + IDAT) of pngmill's optimize at
//          its default level (interlacing kept, and removed: pngmillFlat, as
//          the WebAssembly oxipng's defaults do) and at 'max', oxipng's
//          default level (its
//          WebAssembly build, @jsquash/oxipng), zopflipng (Debian's zopfli)
//          and optipng -o2; each output must decode to the input's 16-bit
//          RGBA (pngmill's decoder) or it is reported and counted as the input
//   time   wall time for the whole set: `pngmill optimize --jobs 8` against
//          optipng -o2 run as 8 processes at once, in the same run
//   memory peak RSS of a child process that optimizes one 12-megapixel RGBA
//          photograph, over the decoded size (48 MB)
//
//   node optimize.js [--skip-max] [--skip-memory] [--only-memory]   (after npm install here)
// Writes results/optimize.json (ignored by git) and prints a table.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const png = require('..');
const { photos } = require('./photo');

const CACHE = path.join(__dirname, '.cache', 'optimize-set');
const THREADS = 8;

// ---- The set ----

// Every k-th of a sorted list, at most n.
const spread = (list, n) => list.filter((_, i) => i % Math.max(1, Math.floor(list.length / n)) === 0).slice(0, n);

function findPngs(dirs) {
  const out = [];
  for (const dir of dirs) {
    if (!fs.existsSync(dir)) continue;
    const found = spawnSync('find', [dir, '-name', '*.png', '-type', 'f'], { encoding: 'utf8', maxBuffer: 1 << 26 });
    out.push(...found.stdout.split('\n').filter(Boolean));
  }
  return out.sort();
}

// Generated images: a screenshot (flat panels, text-like strokes, a gradient
// bar), a diagram (few colours, boxes and lines) and noise-like images of
// every colour type and depth.
function screenshot(width, height, seed) {
  const data = Buffer.alloc(width * height * 3);
  let s = seed;
  const rand = () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 16) / 65536;
  const panels = [[245, 245, 247], [32, 33, 36], [230, 238, 250], [255, 255, 255]];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 3;
      let c = y < 40 ? panels[1] : x < 240 ? panels[2] : panels[3];
      if (y < 40 && x > 300) c = [40 + (x * 60) / width, 44, 52];
      // Lines of "text": short strokes on a baseline grid.
      const line = Math.floor((y - 60) / 22);
      const inText = y > 60 && (y - 60) % 22 < 12 && x > 260 && x < width - 40;
      if (inText && ((x * 7 + line * 13) % 11 < 6) && ((Math.floor(x / 9) + line) % 7 !== 0)) c = [60, 64, 67];
      if (x < 240 && y > 60 && (y - 60) % 30 < 16 && x > 20 && x < 200 && (x * 3 + y) % 5 < 3) c = [80, 90, 110];
      data[o] = c[0];
      data[o + 1] = c[1];
      data[o + 2] = c[2];
    }
  }
  // A few icons of noise.
  for (let k = 0; k < 12; k++) {
    const x0 = Math.floor(rand() * (width - 48));
    const y0 = 60 + Math.floor(rand() * (height - 108));
    for (let y = y0; y < y0 + 48; y++) for (let x = x0; x < x0 + 48; x++) data.fill(Math.floor(rand() * 255), (y * width + x) * 3, (y * width + x) * 3 + 3);
  }
  return { width, height, colorType: 'rgb', data };
}

function diagram(width, height) {
  const data = Buffer.alloc(width * height * 4);
  const colours = [[255, 255, 255, 255], [0, 0, 0, 255], [220, 50, 47, 255], [38, 139, 210, 255], [133, 153, 0, 255], [0, 0, 0, 0]];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let c = (x + y) % 97 === 0 ? 1 : 0;
      if (x % 200 > 20 && x % 200 < 160 && y % 150 > 20 && y % 150 < 100) c = 2 + ((Math.floor(x / 200) + Math.floor(y / 150)) % 3);
      if (x % 200 === 20 || y % 150 === 20) c = 1;
      if (y > height - 30) c = 5;
      data.set(colours[c], (y * width + x) * 4);
    }
  }
  return { width, height, colorType: 'rgba', data };
}

function noise(colorType, bitDepth, size, seed) {
  const channels = { gray: 1, rgb: 3, palette: 1, 'gray-alpha': 2, rgba: 4 }[colorType];
  const rowBytes = Math.ceil((size * channels * bitDepth) / 8);
  const data = Buffer.alloc(rowBytes * size);
  let s = seed;
  for (let i = 0; i < data.length; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    // Smooth plus a little noise, so that filters matter.
    data[i] = (((i % rowBytes) * 3 + Math.floor(i / rowBytes) * 5) & 255) ^ ((s >>> 29) & 3);
  }
  const image = { width: size, height: size, colorType, bitDepth, data };
  if (colorType === 'palette') image.palette = Array.from({ length: 2 ** bitDepth }, (_, i) => [i * 7 & 255, i * 13 & 255, i * 29 & 255]);
  return image;
}

async function buildSet() {
  const stamp = path.join(CACHE, 'set.json');
  if (fs.existsSync(stamp)) return JSON.parse(fs.readFileSync(stamp, 'utf8'));
  fs.rmSync(CACHE, { recursive: true, force: true });
  fs.mkdirSync(CACHE, { recursive: true });
  const set = [];
  const add = (group, name, bytes) => {
    const file = path.join(CACHE, `${group}-${String(set.length).padStart(4, '0')}-${name.replace(/[^A-Za-z0-9.]+/g, '_')}`);
    fs.writeFileSync(file, bytes);
    set.push({ group, file });
  };
  const decodable = (bytes) => {
    try {
      png.decode(bytes);
      return !png.readHeader(bytes).animation;
    } catch {
      return false;
    }
  };
  for (const file of findPngs(['/work/shared/pngsuite'])) {
    const bytes = fs.readFileSync(file);
    if (decodable(bytes)) add('pngsuite', path.basename(file), bytes);
  }
  for (const file of spread(findPngs(['/usr/share/icons', '/usr/share/pixmaps']), 300)) {
    const bytes = fs.readFileSync(file);
    if (decodable(bytes)) add('icons', path.basename(file), bytes);
  }
  for (const file of findPngs(['/usr/share/desktop-base', '/usr/share/plymouth', '/usr/share/backgrounds', '/usr/share/images'])
    .filter((f) => fs.statSync(f).size > 100000).slice(0, 8)) {
    const bytes = fs.readFileSync(file);
    if (decodable(bytes)) add('backgrounds', path.basename(file), bytes);
  }
  for (const photo of (await photos()).filter((p) => p.width * p.height < 5e6)) {
    add('photos', `${photo.name}.png`, png.encode(photo, { level: 6 }));
  }
  for (let i = 0; i < 3; i++) add('screenshots', `screen${i}.png`, png.encode(screenshot(1280, 800, i + 1), { level: 6 }));
  for (let i = 0; i < 2; i++) add('diagrams', `diagram${i}.png`, png.encode(diagram(1000 + 200 * i, 700), { level: 6 }));
  const formats = [['gray', 1], ['gray', 2], ['gray', 4], ['gray', 8], ['gray', 16], ['rgb', 8], ['rgb', 16],
    ['palette', 1], ['palette', 2], ['palette', 4], ['palette', 8], ['gray-alpha', 8], ['gray-alpha', 16], ['rgba', 8], ['rgba', 16]];
  formats.forEach(([colorType, depth], i) => add('generated', `${colorType}${depth}.png`, png.encode(noise(colorType, depth, 96, i + 7), { level: 6 })));
  fs.writeFileSync(stamp, JSON.stringify(set));
  return set;
}

// ---- Measuring ----

function imageBytes(file) {
  let total = 0;
  for (let at = 8; at + 8 <= file.length;) {
    const length = file.readUInt32BE(at);
    const type = file.toString('latin1', at + 4, at + 8);
    if (['IHDR', 'PLTE', 'tRNS', 'IDAT'].includes(type)) total += 12 + length;
    if (type === 'IEND') break;
    at += 12 + length;
  }
  return total;
}

function samePixels(a, b) {
  try {
    const [x, y] = [png.decode(a, { format: 'rgba16' }), png.decode(b, { format: 'rgba16' })];
    return x.width === y.width && x.height === y.height && x.data.equals(y.data);
  } catch {
    return false;
  }
}

async function oxipng() {
  const base = path.join(__dirname, 'node_modules', '@jsquash', 'oxipng');
  const { default: optimise, init } = await import(path.join(base, 'optimise.js'));
  await init(await WebAssembly.compile(fs.readFileSync(path.join(base, 'codec', 'pkg', 'squoosh_oxipng_bg.wasm'))));
  return async (bytes) => Buffer.from(await optimise(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length), { level: 2 }));
}

// Runs `tool` on every file of `dir` with THREADS processes at once; ms.
function parallelTool(dir, args) {
  const started = Date.now();
  const result = spawnSync('sh', ['-c', `find "${dir}" -name '*.png' -print0 | xargs -0 -P ${THREADS} -n 1 ${args}`], { stdio: 'ignore' });
  if (result.status !== 0 && result.status !== 123) throw new Error(`${args}: exit ${result.status}`);
  return Date.now() - started;
}

function copySet(set, dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (const { file } of set) fs.copyFileSync(file, path.join(dir, path.basename(file)));
}

// A peer tool's output for `file`, cached under .cache/ by the file's name
// (the set is made once and never changes): the tools do not change
// between runs, and zopflipng takes minutes on the photographs.
function peerCached(tool, file, make) {
  const dir = path.join(CACHE, 'peers', tool);
  const cached = path.join(dir, path.basename(file));
  if (fs.existsSync(cached)) return Promise.resolve(fs.readFileSync(cached));
  return make().then((bytes) => {
    fs.mkdirSync(dir, { recursive: true });
    if (bytes) fs.writeFileSync(cached, bytes);
    return bytes;
  });
}

// Runs a command line tool that writes `out` from `input`; its bytes or null.
function runTool(command, args, input, out) {
  return new Promise((resolve) => {
    fs.writeFileSync(input.path, input.bytes);
    fs.rmSync(out, { force: true });
    const child = spawn(command, args, { stdio: 'ignore' });
    child.on('close', () => resolve(fs.existsSync(out) ? fs.readFileSync(out) : null));
  });
}

async function sizes(set, { skipMax }) {
  const optimise = await oxipng();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-bench-opt-'));
  const bad = {};
  const one = async ({ group, file }, slot) => {
    const input = fs.readFileSync(file);
    const row = { group, file: path.basename(file), input: imageBytes(input) };
    const check = (tool, out) => {
      if (!out) return row.input;
      if (!samePixels(input, out)) {
        bad[tool] = (bad[tool] || 0) + 1;
        console.log(`  ${tool}: ${path.basename(file)}: output does not decode to the input's pixels; counted as the input`);
        return row.input;
      }
      return imageBytes(out);
    };
    row.pngmill = check('pngmill', await png.optimizeAsync(input));
    row.pngmillFlat = check('pngmill', await png.optimizeAsync(input, { interlace: false }));
    if (!skipMax) row.pngmillMax = check('pngmill max', await png.optimizeAsync(input, { level: 'max' }));
    row.oxipng = check('oxipng', await peerCached('oxipng', file, () => optimise(input)));
    const tmp = { path: path.join(work, `in${slot}.png`), bytes: input };
    const out = path.join(work, `out${slot}.png`);
    if (!skipMax) {
      row.zopflipng = check('zopflipng', await peerCached('zopflipng', file, () => runTool('zopflipng', ['-y', tmp.path, out], tmp, out)));
    }
    row.optipng = check('optipng', await peerCached('optipng', file, () => runTool('optipng', ['-o2', '-quiet', '-out', out, tmp.path], tmp, out)));
    return row;
  };
  // THREADS files at once: the tools are single-threaded processes.
  const rows = new Array(set.length);
  let next = 0;
  await Promise.all(Array.from({ length: THREADS }, async (_, slot) => {
    while (next < set.length) {
      const i = next++;
      rows[i] = await one(set[i], slot);
    }
  }));
  fs.rmSync(work, { recursive: true, force: true });
  return { rows, bad };
}

async function times(set) {
  // Folders of their own (mkdtemp), filled by copySet.
  const a = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-bench-time-a-'));
  const b = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-bench-time-b-'));
  copySet(set, a);
  copySet(set, b);
  const cli = path.join(__dirname, '..', 'bin', 'pngmill.js');
  let started = Date.now();
  const run = spawnSync(process.execPath, [cli, 'optimize', a, '--in-place', '--jobs', String(THREADS)], { encoding: 'utf8' });
  const pngmillMs = Date.now() - started;
  if (run.status !== 0) throw new Error(`pngmill optimize: ${run.stderr}`);
  const optipngMs = parallelTool(b, 'optipng -o2 -quiet');
  fs.rmSync(a, { recursive: true, force: true });
  fs.rmSync(b, { recursive: true, force: true });
  started = Date.now();
  return { pngmillMs, optipngMs, ratio: pngmillMs / optipngMs };
}

// Peak RSS of a child that reads the file and optimizes it, less what it
// held before the call.
function memory(file) {
  const script = `
    const png = require(${JSON.stringify(path.join(__dirname, '..'))});
    const input = require('fs').readFileSync(${JSON.stringify(file)});
    png.readHeader(input);
    const before = process.memoryUsage().rss;
    const out = png.optimize(input);
    // VmHWM belongs to this process's own memory map; getrusage's maxrss
    // would carry the parent's resident set over from the fork.
    const hwm = /VmHWM:\\s+(\\d+) kB/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'));
    const peak = Number(hwm[1]) * 1024;
    process.stdout.write(JSON.stringify({ before, peak, input: input.length, output: out.length }));`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', maxBuffer: 1 << 20 });
  if (result.status !== 0) throw new Error(result.stderr);
  return JSON.parse(result.stdout);
}

async function main() {
  const argv = process.argv.slice(2);
  const set = await buildSet();
  const groups = {};
  for (const { group } of set) groups[group] = (groups[group] || 0) + 1;
  console.log(`set: ${set.length} files (${Object.entries(groups).map(([g, n]) => `${n} ${g}`).join(', ')})`);

  const results = { set: groups };
  const onlyMemory = argv.includes('--only-memory');
  const { rows, bad } = onlyMemory ? { rows: [], bad: {} } : await sizes(set, { skipMax: argv.includes('--skip-max') });
  const total = (key) => rows.reduce((n, r) => n + (r[key] || 0), 0);
  results.imageBytes = {};
  for (const key of ['input', 'pngmill', 'pngmillFlat', 'pngmillMax', 'oxipng', 'zopflipng', 'optipng']) {
    if (rows.some((r) => r[key] !== undefined)) results.imageBytes[key] = total(key);
  }
  results.byGroup = {};
  for (const group of Object.keys(groups)) {
    const own = rows.filter((r) => r.group === group);
    results.byGroup[group] = {};
    for (const key of Object.keys(results.imageBytes)) results.byGroup[group][key] = own.reduce((n, r) => n + (r[key] || 0), 0);
  }
  results.badOutputs = bad;
  console.log('image bytes (IHDR+PLTE+tRNS+IDAT), whole set:');
  for (const [key, value] of Object.entries(results.imageBytes)) {
    console.log(`  ${key.padEnd(11)} ${String(value).padStart(11)}  ${(value / results.imageBytes.input).toFixed(4)}`);
  }
  console.log('by group (ratio to input):');
  for (const [group, values] of Object.entries(results.byGroup)) {
    console.log(`  ${group.padEnd(12)} ${Object.entries(values).filter(([k]) => k !== 'input').map(([k, v]) => `${k} ${(v / values.input).toFixed(4)}`).join('  ')}`);
  }

  if (!onlyMemory) results.time = await times(set);
  if (!onlyMemory) console.log(`wall time, whole set, ${THREADS} threads: pngmill optimize ${results.time.pngmillMs} ms, ` +
    `optipng -o2 x${THREADS} ${results.time.optipngMs} ms: ${results.time.ratio.toFixed(3)}x`);

  if (!argv.includes('--skip-memory')) {
    const mosaic = (await photos()).find((p) => p.width * p.height >= 12e6);
    if (mosaic) {
      const file = path.join(CACHE, 'mosaic-12mp.png');
      if (!fs.existsSync(file)) fs.writeFileSync(file, png.encode(mosaic, { level: 6 }));
      const m = memory(file);
      const decoded = mosaic.width * mosaic.height * 4;
      results.memory = { ...m, decoded, ratio: (m.peak - m.before) / decoded };
      console.log(`memory, 12 MP RGBA (${decoded} bytes decoded, file ${m.input}): peak RSS ${m.peak} ` +
        `- ${m.before} before = ${(m.peak - m.before) / 1e6} MB, ${results.memory.ratio.toFixed(2)}x the decoded size`);
    }
  }
  if (!onlyMemory) fs.mkdirSync(path.join(__dirname, 'results'), { recursive: true });
  if (!onlyMemory) fs.writeFileSync(path.join(__dirname, 'results', 'optimize.json'), `${JSON.stringify({ ...results, rows }, null, 1)}\n`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
