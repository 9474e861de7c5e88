'use strict';
// optimize and optimizeAsync: each lossless reduction applies where it should
// and only there, every result decodes to the input's 16-bit RGBA (by this
// module and by pngjs), chunks stay, results are never larger, and an abort
// stops the work.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { PNG } = require('pngjs');
const png = require('..');
const { chunk, buildPng, iccProfile } = require('./helpers/png-builder');
const { readChunks } = require('./helpers/png-chunks');

const CHANNELS = { gray: 1, rgb: 3, 'gray-alpha': 2, rgba: 4, palette: 1 };

// An image whose sample `c` of pixel (x, y) is at(x, y)[c], at any depth.
function image(width, height, colorType, bitDepth, at, extra = {}) {
  const channels = CHANNELS[colorType];
  const rowBytes = Math.ceil((width * channels * bitDepth) / 8);
  const data = Buffer.alloc(rowBytes * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const samples = at(x, y);
      for (let c = 0; c < channels; c++) {
        const i = x * channels + c;
        if (bitDepth === 16) data.writeUInt16BE(samples[c], y * rowBytes + 2 * i);
        else if (bitDepth === 8) data[y * rowBytes + i] = samples[c];
        else data[y * rowBytes + ((i * bitDepth) >> 3)] |= samples[c] << (8 - bitDepth - ((i * bitDepth) & 7));
      }
    }
  }
  return png.encode({ width, height, colorType, bitDepth, data, ...extra }, { level: 0 });
}

// Distinct colours for pixel n: more than 256 of them in a 20 x 20 image.
const colour = (n) => [(n * 37) & 255, (n * 11) & 255, (n >> 3) * 29 & 255];
// A pixel's place, scattered, so that rows do not repeat.
const scatter = (x, y) => ((x * 2654435761 + y * 40503) >>> 7) ^ (x * y);
const W = 20;
const H = 20;

const rgba16 = (file) => png.decode(file, { format: 'rgba16' }).data;
// pngjs's 16-bit RGBA: its samples as stored for 16-bit files, 8-bit ones
// widened (times 257). It gives the pixels of a tRNS colour as (0, 0, 0, 0),
// so the colour under alpha 0 is not compared through it.
function pngjs(file) {
  const { data, depth, colorType } = PNG.sync.read(file, { skipRescale: true });
  // Samples as stored: palette entries are 8-bit, grey below 8 bits is not scaled.
  const scale = colorType === 3 ? 257 : 65535 / (2 ** depth - 1);
  const opaque = 2 ** (colorType === 3 ? 8 : depth) - 1;
  const out = Buffer.alloc(data.length * 2);
  for (let i = 0; i < data.length; i += 4) {
    for (let c = 0; c < 4; c++) {
      // Without an alpha channel pngjs gives alpha 255 (or the depth's maximum).
      const v = c === 3 && data[i + 3] >= opaque ? 65535 : data[i + c] * scale;
      out.writeUInt16BE(data[i + 3] === 0 && c < 3 ? 0 : Math.min(65535, v), 2 * (i + c));
    }
  }
  return out;
}

// Each case: the input, and what the result's header must say.
const REDUCTIONS = [
  {
    name: '16-bit samples all multiples of 257 become 8-bit',
    input: () => image(W, H, 'rgb', 16, (x, y) => colour(x + y * W).map((v) => v * 257)),
    expect: { bitDepth: 8, colorType: 'rgb' },
  },
  {
    name: '16-bit with one sample not a multiple of 257 stays 16-bit',
    input: () => image(W, H, 'rgb', 16, (x, y) => colour(x + y * W).map((v, c) => v * 257 + (x === 3 && y === 4 && c === 1 ? 1 : 0))),
    expect: { bitDepth: 16, colorType: 'rgb' },
  },
  {
    name: '256 colours become a palette',
    input: () => image(64, 64, 'rgb', 8, (x, y) => colour(scatter(x, y) % 256)),
    expect: { bitDepth: 8, colorType: 'palette' },
  },
  {
    name: '257 colours do not',
    input: () => image(64, 64, 'rgb', 8, (x, y) => colour(scatter(x, y) % 257)),
    expect: { bitDepth: 8, colorType: 'rgb' },
  },
  {
    name: 'an opaque alpha channel is dropped',
    input: () => image(W, H, 'rgba', 8, (x, y) => [...colour(x + y * W), 255]),
    expect: { bitDepth: 8, colorType: 'rgb' },
  },
  {
    name: 'an alpha of 254 keeps the channel',
    input: () => image(W, H, 'rgba', 8, (x, y) => [...colour(x + y * W), x === 5 && y === 5 ? 254 : 255]),
    expect: { bitDepth: 8, colorType: 'rgba' },
  },
  {
    name: 'one fully transparent colour becomes a tRNS colour',
    input: () => image(W, H, 'rgba', 8, (x, y) => (x < 3 ? [1, 2, 3, 0] : [...colour(x + y * W), 255])),
    expect: { bitDepth: 8, colorType: 'rgb', transparency: [1, 2, 3] },
  },
  {
    name: 'a transparent colour that an opaque pixel also has stays alpha',
    input: () => image(W, H, 'rgba', 8, (x, y) => (x < 3 ? [1, 2, 3, 0] : x === 9 ? [1, 2, 3, 255] : [...colour(x + y * W), 255])),
    expect: { bitDepth: 8, colorType: 'rgba' },
  },
  {
    name: 'RGB with R = G = B becomes grey, at the depth its levels need',
    input: () => image(W, H, 'rgb', 8, (x, y) => Array(3).fill(((x + y) % 16) * 17)),
    expect: { bitDepth: 4, colorType: 'gray' },
  },
  {
    name: 'a grey image with one off pixel stays in colour',
    input: () => image(W, H, 'rgb', 8, (x, y) => (x === 7 && y === 2 ? [10, 11, 10] : Array(3).fill((x * 13 + y * 7) & 255))),
    expect: {},
    not: { colorType: 'gray' },
  },
  {
    name: 'grey levels that are not multiples of 17 stay 8-bit',
    input: () => image(W, H, 'gray', 8, (x, y) => [(x + y * W) % 251]),
    expect: { bitDepth: 8, colorType: 'gray' },
  },
  {
    name: 'a palette loses unused and repeated entries and shrinks its depth',
    input: () => image(64, 64, 'palette', 8, (x, y) => [[0, 7, 9][scatter(x, y) % 3]], {
      palette: Array.from({ length: 10 }, (_, i) => (i === 9 ? [0, 0, 0] : [i * 20, 0, 0])),
    }),
    expect: { bitDepth: 1, colorType: 'palette' },
  },
];

test('reductions apply where they should and only there; pixels survive, by two decoders', () => {
  for (const c of REDUCTIONS) {
    const input = c.input();
    const out = png.optimize(input);
    const header = png.readHeader(out);
    for (const [key, value] of Object.entries(c.expect)) {
      if (key === 'transparency') assert.deepStrictEqual(png.decode(out).transparency, value, c.name);
      else assert.strictEqual(header[key], value, `${c.name}: ${key}`);
    }
    for (const [key, value] of Object.entries(c.not || {})) assert.notStrictEqual(header[key], value, c.name);
    assert.ok(out.length <= input.length, `${c.name}: larger`);
    assert.ok(rgba16(out).equals(rgba16(input)), `${c.name}: pixels differ (pngmill)`);
    assert.ok(pngjs(out).equals(pngjs(input)), `${c.name}: pixels differ (pngjs)`);
    // Without reductions the format is the input's.
    const same = png.readHeader(png.optimize(input, { reduce: false }));
    const before = png.readHeader(input);
    assert.deepStrictEqual([same.colorType, same.bitDepth], [before.colorType, before.bitDepth], c.name);
  }
});

test('an ICC profile keeps the image on its side of grey and colour', () => {
  // libpng drops a colour profile beside a grey colour type and a grey one
  // beside colour, so grey-looking RGB with an RGB profile stays in colour and
  // a grey image with a grey profile stays grey.
  const cases = [
    ['RGB', 'rgb', 'RGB ', (t) => t !== 'gray' && t !== 'gray-alpha'],
    ['grey', 'gray', 'GRAY', (t) => t === 'gray' || t === 'gray-alpha'],
  ];
  const profiles = {};
  for (const [name, colorType, space, allowed] of cases) {
    // libpng reads back only an iCCP chunk of 92 bytes or more: the header
    // and a tail that does not compress away.
    const profile = Buffer.concat([iccProfile(space), Buffer.from(Array.from({ length: 268 }, (_, i) => (i * 151 + 7) % 251))]);
    profile.writeUInt32BE(profile.length, 0);
    profiles[name] = profile;
    const at = (x, y) => (colorType === 'rgb' ? Array(3).fill(((x + y) % 16) * 17) : [((x + y) % 16) * 17]);
    const input = image(W, H, colorType, 8, at, { iccProfile: { name: 'p', data: profile } });
    for (const level of [0, 2]) {
      const out = png.optimize(input, { level });
      const decoded = png.decode(out);
      assert.ok(allowed(decoded.colorType), `${name}, level ${level}: ${decoded.colorType}`);
      assert.ok(decoded.iccProfile && decoded.iccProfile.data.equals(profile), `${name}, level ${level}: profile kept`);
      assert.ok(rgba16(out).equals(rgba16(input)), `${name}, level ${level}: pixels`);
    }
  }
  // Stripped, the profile no longer holds the RGB image back.
  const rgb = image(W, H, 'rgb', 8, (x, y) => Array(3).fill(((x + y) % 16) * 17), { iccProfile: { name: 'p', data: profiles.RGB } });
  assert.strictEqual(png.readHeader(png.optimize(rgb, { strip: ['iCCP'] })).colorType, 'gray');
});

test('with alpha: true the colour under full transparency may change, and the rest may not', () => {
  const input = image(W, H, 'rgba', 8, (x, y) => (x < 4 ? [x * 50, y, 7, 0] : [...colour(x + y * W), 255]));
  const kept = png.optimize(input);
  assert.strictEqual(png.readHeader(kept).colorType, 'rgba');
  assert.ok(rgba16(kept).equals(rgba16(input)));
  const free = png.optimize(input, { alpha: true });
  assert.strictEqual(png.readHeader(free).colorType, 'rgb');
  const [a, b] = [rgba16(input), rgba16(free)];
  for (let i = 0; i < a.length; i += 8) {
    const alpha = a.readUInt16BE(i + 6);
    assert.strictEqual(b.readUInt16BE(i + 6), alpha);
    if (alpha !== 0) assert.ok(a.subarray(i, i + 8).equals(b.subarray(i, i + 8)));
  }
});

test('every PngSuite file optimizes to the same 16-bit RGBA, never larger, at levels 0, 2 and 4', () => {
  const dir = '/work/shared/pngsuite';
  const files = fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.png')) : [];
  let decodable = 0;
  for (const name of files) {
    const input = fs.readFileSync(path.join(dir, name));
    let expected;
    try {
      expected = rgba16(input);
    } catch {
      assert.throws(() => png.optimize(input), { name: 'PngError' }, name);
      continue;
    }
    decodable++;
    for (const level of [0, 2, 4]) {
      const out = png.optimize(input, { level });
      assert.ok(out.length <= input.length, `${name} at ${level}: larger`);
      assert.ok(rgba16(out).equals(expected), `${name} at ${level}: pixels differ`);
      if (level === 2 && out !== input) assert.ok(pngjs(out).equals(pngjs(input)), `${name}: pngjs sees other pixels`);
    }
  }
  if (files.length > 0) assert.ok(decodable > 100);
});

test('every chunk stays, as its bytes and in its place; strip drops only what it names', () => {
  // Two colours in a pattern that rows do not repeat: a palette wins.
  const pixels = Buffer.alloc(32 * 32 * 4);
  for (let i = 0, seed = 1; i < 32 * 32; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    pixels.set([seed & 0x10000 ? 200 : 10, 20, 30, 255], i * 4);
  }
  const input = buildPng({
    width: 32,
    height: 32,
    bitDepth: 8,
    colorType: 6,
    pixels,
    chunksBeforeIdat: [
      chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f])),
      chunk('tEXt', Buffer.from('Title\0kept')),
      chunk('prVt', Buffer.from('private, before')),
      chunk('sBIT', Buffer.from([8, 8, 8, 8])),
      chunk('bKGD', Buffer.from([0, 10, 0, 20, 0, 30])),
      chunk('pHYs', Buffer.from([0, 0, 11, 19, 0, 0, 11, 19, 1])),
    ],
    chunksAfterIdat: [chunk('tIME', Buffer.from([7, 234, 12, 25, 12, 0, 0])), chunk('zzZz', Buffer.from('after'))],
  });
  const carried = (file) => readChunks(file)
    .filter(({ type }) => !['IHDR', 'PLTE', 'tRNS', 'IDAT', 'IEND', 'sBIT', 'bKGD'].includes(type))
    .map(({ type, data }) => `${type}:${data.toString('hex')}`);
  const out = png.optimize(input);
  assert.strictEqual(png.readHeader(out).colorType, 'palette');
  assert.deepStrictEqual(carried(out), carried(input));
  // bKGD follows the new format: an index of the colour (10, 20, 30).
  const decoded = png.decode(out, { format: 'rgba8' });
  assert.deepStrictEqual(decoded.background, [10, 20, 30]);
  assert.ok(readChunks(out).some(({ type }) => type === 'sBIT'));
  assert.ok(rgba16(out).equals(rgba16(input)));

  const safe = png.optimize(input, { strip: 'safe' });
  assert.deepStrictEqual(carried(safe), carried(input).filter((c) => /^(gAMA|pHYs)/.test(c)));
  const named = png.optimize(input, { strip: ['gAMA'] });
  assert.deepStrictEqual(carried(named), carried(input).filter((c) => !c.startsWith('gAMA')));
});

test('never larger: an optimized file comes back as the same Buffer', async () => {
  const once = png.optimize(REDUCTIONS[2].input());
  assert.strictEqual(png.optimize(once), once);
  assert.strictEqual(await png.optimizeAsync(once), once);
  const view = new Uint8Array(once);
  const back = png.optimize(view);
  assert.ok(Buffer.isBuffer(back) && back.buffer === view.buffer);
});

test('optimizeAsync gives what optimize gives, at every level', async () => {
  const input = REDUCTIONS[5].input();
  for (const level of [0, 1, 2, 3, 4, 5, 6, 'max']) {
    const [a, b] = [png.optimize(input, { level }), await png.optimizeAsync(input, { level })];
    assert.ok(a.equals(b), `level ${level}`);
  }
});

test('options are checked before anything runs', async () => {
  const input = REDUCTIONS[0].input();
  const cases = [
    [{ level: 7 }, RangeError, 'ERR_OUT_OF_RANGE'],
    [{ level: 'fast' }, TypeError, 'ERR_INVALID_ARG_VALUE'],
    [{ reduce: 1 }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    [{ interlace: 'yes' }, TypeError, 'ERR_INVALID_ARG_VALUE'],
    [{ filters: [] }, TypeError, 'ERR_INVALID_ARG_VALUE'],
    [{ filters: ['minsum', 'best'] }, TypeError, 'ERR_INVALID_ARG_VALUE'],
    [{ effort: 13 }, RangeError, 'ERR_OUT_OF_RANGE'],
    [{ strip: ['IDAT'] }, TypeError, 'ERR_INVALID_ARG_VALUE'],
    [{ strip: 'all' }, TypeError, 'ERR_INVALID_ARG_VALUE'],
    [{ signal: {} }, TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['fast', TypeError, 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [options, type, code] of cases) {
    assert.throws(() => png.optimize(input, options), { name: type.name, code }, JSON.stringify(options));
    await assert.rejects(png.optimizeAsync(input, options), { name: type.name, code });
  }
  assert.throws(() => png.optimize('not bytes'), { code: 'ERR_INVALID_ARG_TYPE' });
  assert.throws(() => png.optimize(Buffer.from('not a png')), { name: 'PngError', code: 'ERR_PNG_SIGNATURE' });
  await assert.rejects(png.optimizeAsync(input.subarray(0, 60)), { name: 'PngError', code: 'ERR_PNG_CORRUPT' });
});

test('an abort signal stops optimizeAsync with an AbortError', async () => {
  const big = image(256, 256, 'rgb', 8, (x, y) => [(x * y) & 255, (x ^ y) & 255, (x * 7 + y * 3) & 255]);
  const controller = new AbortController();
  const pending = png.optimizeAsync(big, { level: 'max', signal: controller.signal });
  setTimeout(() => controller.abort(), 20);
  await assert.rejects(pending, { name: 'AbortError', code: 'ABORT_ERR' });
  const done = new AbortController();
  done.abort();
  assert.throws(() => png.optimize(big, { signal: done.signal }), { name: 'AbortError' });
  await assert.rejects(png.optimizeAsync(big, { signal: done.signal }), { name: 'AbortError' });
});

test('Ctrl-C in the middle of `pngmill optimize --in-place` leaves every file whole and no temporary file', async () => {
  const { spawn } = require('child_process');
  const os = require('os');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-optimize-'));
  try {
    const originals = [];
    for (let i = 0; i < 6; i++) {
      const file = image(384, 256, 'rgb', 8, (x, y) => [(x * y + i) & 255, (x ^ (y * i)) & 255, scatter(x, y) & 63]);
      fs.writeFileSync(path.join(dir, `f${i}.png`), file);
      originals.push(rgba16(file));
    }
    const child = spawn(process.execPath, [path.join(__dirname, '..', 'bin', 'pngmill.js'), 'optimize', dir,
      '--in-place', '-o', 'max', '--jobs', '2'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      // process.exit() with jobs still running leaves V8's heap to the
      // kernel: not a leak to report under the sanitizers.
      env: { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS || ''}:detect_leaks=0` },
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    // Interrupted once the first file is written and the others are in flight.
    await new Promise((resolve) => {
      const check = () => (/\[1\/6\]/.test(output) ? resolve() : setTimeout(check, 10));
      check();
    });
    child.kill('SIGINT');
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.strictEqual(code, 130, output);
    assert.match(output, /interrupted/);
    const left = fs.readdirSync(dir);
    assert.deepStrictEqual(left.sort(), originals.map((_, i) => `f${i}.png`), 'no temporary files');
    originals.forEach((pixels, i) => {
      assert.ok(rgba16(fs.readFileSync(path.join(dir, `f${i}.png`))).equals(pixels), `f${i}.png`);
    });
    assert.match(output, /written/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
