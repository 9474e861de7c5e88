'use strict';
// __native_decode and __native_decode_async: the rows in each format, the
// chunks in the file's form, the failure codes, the text budget, and the
// thread-pool entry against detached inputs and terminated workers.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const png = require('..');
const { buildPng, chunk, deflateZeros, rowBytes, uint16, uint32, int32 } = require('./helpers/png-builder');
const { runChild } = require('./helpers/run-child');

const { __native_decode: decode, __native_decode_async: decodeAsync, __native_PngImage: PngImage } = png;
const dir = path.join(__dirname, 'fixtures', 'pngsuite');
const files = fs.readdirSync(dir).filter((name) => name.endsWith('.png')).sort();
const valid = files.filter((name) => !name.startsWith('x'));
const read = (name) => fs.readFileSync(path.join(dir, name));
const COLOR_TYPES = { 'gray-scale': 0, rgb: 2, palette: 3, 'gray-scale-alpha': 4, rgba: 6 };
const KEYS = [
  'width', 'height', 'bitDepth', 'colorType', 'channels', 'rowBytes', 'fileBitDepth', 'fileColorType',
  'interlaced', 'data', 'palette', 'transparency', 'gamma', 'srgb', 'background', 'density', 'offset',
  'time', 'text', 'iccProfile', 'warnings', 'cicp', 'mdcv', 'clli', 'exif', 'animation', 'chunks',
];
const RAW = 0;
const RGBA8 = 1;
const RGBA16 = 2;

const decodeP = (input, options) =>
  new Promise((resolve) => decodeAsync(input, options, (err, image) => resolve({ err, image })));

function assertClean(child, stdout = 'ok\n') {
  assert.strictEqual(child.stderr, '');
  assert.strictEqual(child.signal, null);
  assert.strictEqual(child.status, 0);
  assert.strictEqual(child.stdout, stdout);
}

test('raw rows, header and chunks agree with __native_PngImage for every valid PngSuite file', () => {
  assert.ok(valid.length > 150);
  for (const name of valid) {
    const bytes = read(name);
    const image = decode(bytes);
    const old = new PngImage(bytes);
    assert.deepStrictEqual(Object.keys(image), KEYS, name);
    assert.ok(image.data.equals(old.data), name);
    for (const key of ['width', 'height', 'bitDepth', 'channels', 'rowBytes']) {
      assert.strictEqual(image[key], old[key], `${name} ${key}`);
    }
    assert.strictEqual(image.colorType, COLOR_TYPES[old.colorType], name);
    assert.strictEqual(image.fileColorType, image.colorType, name);
    assert.strictEqual(image.fileBitDepth, image.bitDepth, name);
    assert.strictEqual(image.interlaced, old.interlaceType === 'adam7', name);
    const palette = old.palette ? Buffer.from(old.palette.flatMap((e) => [e.red, e.green, e.blue])) : null;
    assert.deepStrictEqual(image.palette, palette, name);
    assert.strictEqual(image.gamma ?? undefined, old.gamma === undefined ? undefined : Math.round(old.gamma * 100000), name);
    assert.deepStrictEqual(image.time ?? undefined, old.time, name);
    assert.strictEqual(image.density?.unit === 1 ? image.density.x : 0, old.pixelsPerMeterX, name);
    assert.strictEqual(image.offset?.unit === 0 ? image.offset.y : 0, old.offsetY, name);
    const background = old.backgroundColor;
    const expected = background && (background.index ?? background.gray ?? [background.red, background.green, background.blue]);
    assert.deepStrictEqual(image.background ?? undefined, expected, name);
    assert.deepStrictEqual(image.warnings, [], name);
  }
});

// An expansion to RGBA written from the PNG format, from the raw rows and the
// chunks of the raw decode: 16-bit samples, each a [r, g, b, a] per pixel.
function expandToRgba16(image) {
  const { width, height, bitDepth, fileColorType: type, rowBytes: stride, data, palette, transparency } = image;
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[type];
  const max = 2 ** bitDepth - 1;
  const out = [];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const samples = [];
      for (let c = 0; c < channels; c++) {
        const bit = (x * channels + c) * bitDepth;
        const at = y * stride + (bit >> 3);
        if (bitDepth === 16) samples.push(data.readUInt16BE(at));
        else if (bitDepth === 8) samples.push(data[at]);
        else samples.push((data[at] >> (8 - bitDepth - (bit & 7))) & max);
      }
      // Depths below 8 scale to 8 bits, 8 bits to 16 by v * 257.
      const wide = (v) => (bitDepth === 16 ? v : bitDepth === 8 ? v * 257 : ((v * 255) / max) * 257);
      let rgba;
      if (type === 3) {
        const i = samples[0];
        rgba = [palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2], transparency?.[i] ?? 255].map((v) => v * 257);
      } else {
        const color = type & 2 ? samples.slice(0, 3) : [samples[0], samples[0], samples[0]];
        let alpha = type & 4 ? wide(samples[channels - 1]) : 65535;
        const key = typeof transparency === 'number' ? [transparency] : transparency;
        if (key && key.every((v, c) => v === samples[c])) alpha = 0;
        rgba = [...color.map(wide), alpha];
      }
      out.push(rgba);
    }
  }
  return out;
}

test('rgba8 and rgba16 rows agree with an independent expansion', () => {
  const cases = [
    'tbbn3p08.png', // palette with tRNS
    'tbwn0g16.png', // grey 16 with a tRNS grey level
    'basn0g02.png', // grey 2-bit
    'basi3p04.png', // Adam7, palette 4-bit
    'basi0g16.png', // Adam7, grey 16
    'tbrn2c08.png', // RGB with a tRNS colour
    'basn6a16.png', // RGBA 16, scaled to 8 with rounding
    'basn4a08.png', // grey + alpha
  ];
  for (const name of cases) {
    const bytes = read(name);
    const expected = expandToRgba16(decode(bytes));
    const wide = decode(bytes, { format: RGBA16 });
    const narrow = decode(bytes, { format: RGBA8 });
    for (const [image, depth] of [[wide, 16], [narrow, 8]]) {
      assert.strictEqual(image.bitDepth, depth, name);
      assert.strictEqual(image.colorType, 6, name);
      assert.strictEqual(image.channels, 4, name);
      assert.strictEqual(image.rowBytes, image.width * depth / 2, name);
      assert.strictEqual(image.data.length, image.height * image.rowBytes, name);
    }
    const actualWide = [];
    const actualNarrow = [];
    for (let p = 0; p < expected.length; p++) {
      actualWide.push([0, 1, 2, 3].map((c) => wide.data.readUInt16BE(p * 8 + c * 2)));
      actualNarrow.push([0, 1, 2, 3].map((c) => narrow.data[p * 4 + c]));
    }
    assert.deepStrictEqual(actualWide, expected, name);
    assert.deepStrictEqual(actualNarrow, expected.map((px) => px.map((v) => Math.round((v * 255) / 65535))), name);
  }
});

test('headerOnly gives the header and chunks of the full decode, and data null', () => {
  for (const name of valid) {
    const bytes = read(name);
    const full = decode(bytes);
    for (const format of [RAW, RGBA8]) {
      const header = decode(bytes, { headerOnly: 1, format });
      assert.deepStrictEqual(header, { ...full, data: null }, name);
    }
  }
  // No pixel allocation: an image of 4 GiB of pixels still reports its header.
  const huge = decode(buildPng({ width: 1000000, height: 1000000, bitDepth: 16, colorType: 6, idat: Buffer.alloc(8) }), {
    headerOnly: true,
  });
  assert.deepStrictEqual([huge.width, huge.height, huge.rowBytes, huge.data], [1000000, 1000000, 8000000, null]);
});

test('chunks come in the file\'s form', () => {
  const common = [
    chunk('gAMA', uint32(45455)),
    chunk('pHYs', Buffer.concat([uint32(2835, 1417), Buffer.from([1])])),
    chunk('oFFs', Buffer.concat([int32(-5, 7), Buffer.from([1])])),
    chunk('tIME', Buffer.concat([uint16(2024), Buffer.from([2, 29, 23, 59, 60])])),
  ];
  const cases = [
    {
      what: 'grey 16 with tRNS and bKGD',
      png: { bitDepth: 16, colorType: 0, chunksBeforeIdat: [...common, chunk('tRNS', uint16(0x1234)), chunk('bKGD', uint16(999))] },
      expect: { transparency: 0x1234, background: 999, gamma: 45455, srgb: null },
    },
    {
      what: 'RGB with tRNS, bKGD and sRGB',
      png: { colorType: 2, chunksBeforeIdat: [chunk('sRGB', Buffer.from([3])), chunk('tRNS', uint16(1, 2, 3)), chunk('bKGD', uint16(4, 5, 6))] },
      // libpng records the gamma that sRGB implies.
      expect: { transparency: [1, 2, 3], background: [4, 5, 6], gamma: 45455, srgb: 3 },
    },
    {
      what: 'palette with a short tRNS and a bKGD index',
      png: {
        colorType: 3,
        chunksBeforeIdat: [chunk('PLTE', Buffer.from([1, 2, 3, 4, 5, 6, 7, 8, 9])), chunk('tRNS', Buffer.from([0, 128])), chunk('bKGD', Buffer.from([2]))],
      },
      expect: { palette: Buffer.from([1, 2, 3, 4, 5, 6, 7, 8, 9]), transparency: Buffer.from([0, 128]), background: 2 },
    },
  ];
  for (const { what, png: options, expect } of cases) {
    const image = decode(buildPng(options));
    for (const [key, value] of Object.entries(expect)) assert.deepStrictEqual(image[key], value, `${what} ${key}`);
  }
  const grey = decode(buildPng(cases[0].png));
  assert.deepStrictEqual(grey.density, { x: 2835, y: 1417, unit: 1 });
  assert.deepStrictEqual(grey.offset, { x: -5, y: 7, unit: 1 });
  assert.deepStrictEqual(grey.time, { year: 2024, month: 2, day: 29, hour: 23, minute: 59, second: 60 });
  assert.deepStrictEqual([grey.palette, grey.iccProfile], [null, null]);

  // iCCP: libpng checks the profile's header, so a plausible one is built;
  // its chunk must also hold over 92 bytes, hence the incompressible tail.
  const profile = Buffer.alloc(256);
  for (let i = 132; i < profile.length; i++) profile[i] = (Math.imul(i, 2654435761) >>> 24) & 0xff;
  profile.writeUInt32BE(profile.length, 0);
  profile.write('mntrGRAYXYZ ', 12, 'latin1');
  profile.write('acsp', 36, 'latin1');
  profile.writeUInt32BE(0xf6d6, 68); // the D50 white point
  profile.writeUInt32BE(0x10000, 72);
  profile.writeUInt32BE(0xd32d, 76);
  const iCCP = (data) => chunk('iCCP', Buffer.concat([Buffer.from('grey\0\0'), zlib.deflateSync(data)]));
  const withIcc = decode(buildPng({ chunksBeforeIdat: [iCCP(profile)] }));
  assert.deepStrictEqual([withIcc.iccProfile, withIcc.warnings], [{ name: 'grey', data: profile }, []]);
  // A profile libpng refuses is left out with its warning.
  const broken = Buffer.from(profile);
  broken.write('nope', 36, 'latin1');
  const refused = decode(buildPng({ chunksBeforeIdat: [iCCP(broken)] }));
  assert.strictEqual(refused.iccProfile, null);
  assert.match(refused.warnings.join('\n'), /^iCCP: /);
});

test('text chunks are read by the decoder, malformed ones skipped with a warning', () => {
  const z = (text) => zlib.deflateSync(Buffer.from(text, 'utf8'));
  const file = buildPng({
    chunksBeforeIdat: [
      chunk('tEXt', Buffer.from('Title\0caf\xe9', 'latin1')),
      chunk('zTXt', Buffer.concat([Buffer.from('Comment\0\0'), z('packed')])),
      chunk('iTXt', Buffer.concat([Buffer.from('Desc\0\x01\0de\0Beschreibung\0'), z('Grüße ✓')])),
      chunk('iTXt', Buffer.from('Plain\0\0\0\0\0as is')),
      chunk('tEXt', Buffer.from('no separator')),
      chunk('tEXt', Buffer.from('\0empty keyword')),
      chunk('zTXt', Buffer.from('Bad\0\0not a zlib stream')),
      chunk('zTXt', Buffer.concat([Buffer.from('Cut\0\0'), z('x'.repeat(5000)).subarray(0, 12)])),
      chunk('zTXt', Buffer.concat([Buffer.from('Method\0\x01'), z('x')])),
      chunk('prVt', Buffer.from('an unknown ancillary chunk is kept as it is')),
    ],
    chunksAfterIdat: [chunk('tEXt', Buffer.from('Late\0after the image data'))],
  });
  const image = decode(file);
  assert.deepStrictEqual(image.text, [
    { keyword: 'Title', text: 'café', language: '', translatedKeyword: '', compressed: false },
    { keyword: 'Comment', text: 'packed', language: '', translatedKeyword: '', compressed: true },
    { keyword: 'Desc', text: 'Grüße ✓', language: 'de', translatedKeyword: 'Beschreibung', compressed: true },
    { keyword: 'Plain', text: 'as is', language: '', translatedKeyword: '', compressed: false },
    { keyword: 'Late', text: 'after the image data', language: '', translatedKeyword: '', compressed: false },
  ]);
  assert.deepStrictEqual(image.chunks.filter((c) => !c.read).map((c) => [c.type, c.position]), [['prVt', 0]]);
  assert.deepStrictEqual(image.warnings, [
    'tEXt: malformed text chunk, skipped',
    'tEXt: malformed text chunk, skipped',
    'zTXt: damaged compressed text, skipped',
    'zTXt: damaged compressed text, skipped',
    'zTXt: malformed text chunk, skipped',
  ]);
  // An unknown critical chunk is still libpng's to refuse.
  assert.throws(() => decode(buildPng({ chunksBeforeIdat: [chunk('PRVT', Buffer.from('x'))] })), {
    message: 'PRVT: unhandled critical chunk',
    code: 'ERR_PNG_CORRUPT',
  });
});

test('each failure has its code and libpng\'s reason, the same from both entries', async () => {
  const good = read('basn0g08.png');
  const badCrc = Buffer.from(good);
  const idatAt = badCrc.indexOf('IDAT', 0, 'latin1') - 4;
  badCrc[idatAt + 8 + badCrc.readUInt32BE(idatAt)] ^= 1; // the CRC's first byte
  const idat = zlib.deflateSync(Buffer.alloc(16));
  const cases = [
    ['truncated inside IDAT', good.subarray(0, good.length - 40), 'ERR_PNG_CORRUPT', 'read past the end of the PNG buffer'],
    ['IDAT with a bad CRC', badCrc, 'ERR_PNG_CORRUPT', 'IDAT: CRC error'],
    ['colour type 1', read('xc1n0g08.png'), 'ERR_PNG_CORRUPT', /./],
    ['no signature', read('xs1n0g01.png'), 'ERR_PNG_SIGNATURE', 'Not a PNG file'],
    ['an empty buffer', Buffer.alloc(0), 'ERR_PNG_SIGNATURE', 'Not a PNG file'],
    ['1,000,001 pixels wide', buildPng({ width: 1000001, idat }), 'ERR_PNG_TOO_LARGE', 'Image width exceeds user limit in IHDR'],
    ['1,000,001 rows', buildPng({ height: 1000001, idat }), 'ERR_PNG_TOO_LARGE', 'Image height exceeds user limit in IHDR'],
    ['over 0x3FFFFFFF bytes of pixels', buildPng({ width: 33000, height: 33000, idat }), 'ERR_PNG_TOO_LARGE',
      "the image's pixels would exceed 1073741823 bytes"],
    ['rgba16 over 0x3FFFFFFF bytes', buildPng({ width: 12000, height: 12000, idat }), 'ERR_PNG_TOO_LARGE',
      "the image's pixels would exceed 1073741823 bytes", { format: RGBA16 }],
  ];
  for (const [what, bytes, code, message, options] of cases) {
    let thrown;
    assert.throws(() => decode(bytes, options), (err) => {
      thrown = err;
      return err instanceof Error && !(err instanceof TypeError) && err.code === code;
    }, what);
    if (typeof message === 'string') assert.strictEqual(thrown.message, message, what);
    else assert.match(thrown.message, message, what);
    const { err, image } = await decodeP(bytes, options);
    assert.strictEqual(image, undefined, what);
    assert.ok(err instanceof Error, what);
    assert.deepStrictEqual([err.message, err.code], [thrown.message, thrown.code], what);
  }
});

test('argument faults are TypeErrors with code ERR_INVALID_ARG_TYPE; throwing getters propagate', async () => {
  const good = read('basn0g08.png');
  const argError = { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' };
  for (const input of [undefined, null, 1, 'png', [0x89], {}, new ArrayBuffer(8), Symbol('x')]) {
    assert.throws(() => decode(input), argError);
    assert.throws(() => decodeAsync(input, undefined, () => {}), argError);
  }
  for (const options of [null, -1, 3, 7, 32, 1.5, 2 ** 31, 'format', true, Symbol('o'), 1n]) {
    assert.throws(() => decode(good, options), argError, String(options?.toString?.()));
  }
  for (const format of ['1', 3, -1, 0.5, NaN, null, {}, [1], Symbol('f'), 1n, true]) {
    assert.throws(() => decode(good, { format }), argError, String(format?.toString?.()));
  }
  for (const headerOnly of [Symbol('h'), {}, 'yes', 1n, NaN, '']) {
    assert.strictEqual(decode(good, { headerOnly }).data === null, Boolean(headerOnly));
  }
  assert.strictEqual(decode(good, { format: -0 }).bitDepth, 8);
  assert.throws(() => decodeAsync(good, undefined), argError);
  assert.throws(() => decodeAsync(good, {}, 'callback'), argError);

  const boom = new Error('getter');
  for (const key of ['format', 'headerOnly']) {
    const options = { get [key]() { throw boom; } };
    assert.throws(() => decode(good, options), (err) => err === boom);
    let called = false;
    assert.throws(() => decodeAsync(good, options, () => { called = true; }), (err) => err === boom);
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.strictEqual(called, false);
  }
  // A getter that detaches the input: the decode sees an empty buffer.
  for (const entry of ['sync', 'async']) {
    const view = new Uint8Array(good);
    const options = { get format() { structuredCloneOrTransfer(view.buffer); return 0; } };
    if (entry === 'sync') {
      assert.throws(() => decode(view, options), { code: 'ERR_PNG_SIGNATURE' });
    } else {
      const { err } = await decodeP(view, options);
      assert.strictEqual(err.code, 'ERR_PNG_SIGNATURE');
    }
  }
  // Setters on Object.prototype are never called: every key is an own property.
  Object.defineProperty(Object.prototype, 'width', { set() { throw new Error('setter'); }, configurable: true });
  try {
    assert.strictEqual(decode(good).width, 32);
  } finally {
    delete Object.prototype.width;
  }
});

// Detaches an ArrayBuffer by transferring it through a message port (Node.js
// 16 has no structuredClone).
function structuredCloneOrTransfer(buffer) {
  const { port1, port2 } = new MessageChannel();
  port1.postMessage(buffer, [buffer]);
  port1.close();
  port2.close();
}

test('async results equal sync ones for every PngSuite file in every format', async () => {
  const jobs = [];
  for (const name of files) {
    for (const format of [RAW, RGBA8, RGBA16]) {
      const bytes = read(name);
      let expected;
      try {
        expected = { err: null, image: decode(bytes, { format }) };
      } catch (err) {
        expected = { err: { message: err.message, code: err.code }, image: undefined };
      }
      jobs.push(decodeP(bytes, { format }).then(({ err, image }) => {
        const actual = { err: err && { message: err.message, code: err.code }, image };
        assert.deepStrictEqual(actual, expected, `${name} format ${format}`);
      }));
    }
  }
  await Promise.all(jobs);
});

test('the input may be detached, transferred or resized right after the async call', async () => {
  const bytes = read('basi6a16.png');
  const expected = decode(bytes, { format: RGBA8 });
  const fresh = () => {
    const buffer = new ArrayBuffer(bytes.length + 16);
    new Uint8Array(buffer, 16).set(bytes);
    return buffer;
  };
  const runs = [];
  for (let i = 0; i < 20; i++) {
    const buffer = fresh();
    const job = decodeP(new Uint8Array(buffer, 16), { format: RGBA8 });
    structuredCloneOrTransfer(buffer);
    assert.strictEqual(buffer.byteLength, 0);
    runs.push(job);
  }
  if (typeof ArrayBuffer.prototype.resize === 'function') {
    const buffer = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length * 2 });
    new Uint8Array(buffer).set(bytes);
    runs.push(decodeP(new Uint8Array(buffer), { format: RGBA8 }));
    buffer.resize(0);
  }
  for (const { err, image } of await Promise.all(runs)) {
    assert.strictEqual(err, null);
    assert.deepStrictEqual(image, expected);
  }
});

test('nothing reaches standard error from the new entries, warnings and errors included', () => {
  const child = runChild(`
    const png = require('./');
    const fs = require('fs');
    const path = require('path');
    const { buildPng, chunk } = require('./test/helpers/png-builder');
    const dir = 'test/fixtures/pngsuite';
    const inputs = fs.readdirSync(dir).filter((n) => n.endsWith('.png')).map((n) => fs.readFileSync(path.join(dir, n)));
    inputs.push(fs.readFileSync('test/fixtures/hostile/scal-length-1883455820.png'));
    const warned = buildPng({ chunksBeforeIdat: [chunk('gAMA', Buffer.alloc(4)), chunk('tIME', Buffer.alloc(7)),
      chunk('tEXt', Buffer.from('k\\0v'), { crc: 1 }), chunk('sRGB', Buffer.from([9]))] });
    inputs.push(warned);
    let warnings = 0, failures = 0, left = 0;
    for (const input of inputs) {
      for (const format of [0, 1, 2]) {
        try { warnings += png.__native_decode(input, { format }).warnings.length; } catch (err) { failures++; }
        left++;
        png.__native_decode_async(input, { format }, (err) => {
          if (--left === 0) console.log(warnings > 6 && failures > 10 ? 'ok' : 'too few: ' + warnings + ' ' + failures);
        });
      }
    }
  `);
  assertClean(child);
});

test('workers terminated or exiting while their decodes run exit cleanly', () => {
  const child = runChild(`
    const { Worker } = require('worker_threads');
    const png = require('./');
    const pixels = Buffer.alloc(512 * 512 * 4);
    for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 2654435761) >>> 27;
    const file = png.__native_encode(pixels, 512, 512, true, 1, 0);
    const source = (then) => \`
      const { parentPort, workerData } = require('worker_threads');
      const png = require(process.cwd());
      for (let i = 0; i < 32; i++) {
        png.__native_decode_async(workerData, { format: i % 3 }, (err, image) => {
          if (err || image.data.length === 0) process.exit(9);
          parentPort.postMessage('called');
        });
      }
      parentPort.postMessage('queued');
      \${then}
    \`;
    const scenarios = [
      { source: source(''), stopOn: 'queued' },
      { source: source(''), stopOn: 'called' },
      { source: source('process.exit(0);') },
      { source: source('setTimeout(() => process.exit(0), 5);') },
    ];
    function round(i) {
      if (i === 24) return console.log('ok');
      const { source: code, stopOn } = scenarios[i % scenarios.length];
      const worker = new Worker(code, { eval: true, workerData: file });
      const stop = (what) => {
        if (what !== stopOn) return;
        worker.off('message', stop);
        worker.terminate();
      };
      if (stopOn) worker.on('message', stop);
      worker.on('error', (err) => { console.error(err); process.exit(5); });
      worker.on('exit', () => setImmediate(round, i + 1));
    }
    round(0);
  `);
  assertClean(child);
});

test('100 zTXt chunks of 8,000,000 bytes: __native_PngImage inflates none, __native_decode stays in its budget', () => {
  // Each chunk inflates to just under libpng's 8,000,000-byte limit for one
  // chunk, which libpng used to inflate and keep for every one of them.
  const child = runChild(`
    const png = require('./');
    const zlib = require('zlib');
    const { buildPng, chunk } = require('./test/helpers/png-builder');
    const packed = zlib.deflateSync(Buffer.alloc(7999999, 'a'), { level: 9 });
    const zTXt = (i) => chunk('zTXt', Buffer.concat([Buffer.from('comment ' + i + '\\0\\0'), packed]));
    const file = buildPng({ width: 16, height: 16, chunksBeforeIdat: Array.from({ length: 100 }, (_, i) => zTXt(i)) });
    const MiB = 2 ** 20;
    const usage = () => process.memoryUsage();
    const before = usage();
    const images = [0, 1, 2].map(() => new png.__native_PngImage(file));
    const held = usage();
    const result = {
      pngImageRssMiB: (held.rss - before.rss) / MiB,
      pngImageExternalMiB: (held.external - before.external) / MiB,
      width: images[2].width,
      fileBytes: file.length,
    };
    const image = png.__native_decode(file);
    const after = usage();
    Object.assign(result, {
      texts: image.text.map((t) => [t.keyword, t.text.length, t.compressed]),
      warnings: image.warnings,
      decodeRssMiB: (after.rss - held.rss) / MiB,
      peakMiB: process.resourceUsage().maxRSS / 1024 - before.rss / MiB,
    });
    console.log(JSON.stringify(result));
  `);
  assert.strictEqual(child.status, 0, child.stderr);
  assert.strictEqual(child.stderr, '');
  const result = JSON.parse(child.stdout);
  assert.strictEqual(result.width, 16);
  assert.ok(result.fileBytes > 700000 && result.fileBytes < 800000, `${result.fileBytes} bytes`);
  // Three images kept used to hold 2.4 GB of inflated text.
  assert.ok(result.pngImageRssMiB < 30, `PngImage: ${result.pngImageRssMiB} MiB resident`);
  assert.ok(result.pngImageExternalMiB < 1, `PngImage: ${result.pngImageExternalMiB} MiB external`);
  // Two texts fit in 16 MiB; the third is inflated only as far as the budget.
  assert.deepStrictEqual(result.texts, [['comment 0', 7999999, true], ['comment 1', 7999999, true]]);
  assert.strictEqual(result.warnings.length, 98);
  for (const warning of result.warnings) assert.strictEqual(warning, "zTXt: text over the decoder's text budget, skipped");
  assert.ok(result.decodeRssMiB < 100, `decode: ${result.decodeRssMiB} MiB resident`);
  assert.ok(result.peakMiB < 150, `peak ${result.peakMiB} MiB over the start`);
});

// The passes of Adam7: first column and row, steps.
const ADAM7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];
function adam7Zeros(width, height, bitDepth, colorType) {
  let length = 0;
  for (const [x0, y0, dx, dy] of ADAM7) {
    const columns = Math.ceil((width - x0) / dx);
    const rows = Math.ceil((height - y0) / dy);
    if (columns > 0 && rows > 0) length += rows * (1 + rowBytes(columns, bitDepth, colorType));
  }
  return deflateZeros(length);
}

test('a 1,000,000-pixel-wide Adam7 image decodes in every format within libpng\'s allocation caps', () => {
  const width = 1000000;
  const height = 3;
  for (const [bitDepth, colorType] of [[16, 6], [1, 0]]) {
    const file = buildPng({ width, height, bitDepth, colorType, interlace: 1, idat: adam7Zeros(width, height, bitDepth, colorType) });
    const raw = decode(file);
    assert.strictEqual(raw.rowBytes, rowBytes(width, bitDepth, colorType));
    assert.ok(raw.data.equals(new PngImage(file).data));
    for (const [format, sample] of [[RGBA8, 1], [RGBA16, 2]]) {
      const image = decode(file, { format });
      assert.strictEqual(image.rowBytes, width * 4 * sample);
      assert.strictEqual(image.data.length, height * width * 4 * sample);
      // Zero samples; a grey file's added alpha is opaque.
      const alpha = colorType === 0 ? 0xff : 0;
      for (const at of [3 * sample, image.data.length - 1]) assert.strictEqual(image.data[at], alpha);
      assert.strictEqual(image.data[0], 0);
      assert.deepStrictEqual(image.warnings, []);
    }
  }
});

// Last in the file: its thousands of decodes grow this process, and a child
// spawned after it starts its peak resident size from this one's (the zTXt
// test above reads a child's peak).
test('flags stand for the options object, and a packed result holds its values in key order', async () => {
  const { unpack } = require('../lib/decode');
  // Every kind of value the result carries: chunks read into values before
  // and after the image data, kept chunks, and an animation (libpng's path).
  const rich = buildPng({
    colorType: 2,
    chunksBeforeIdat: [
      chunk('acTL', uint32(1, 0)), chunk('fcTL', Buffer.concat([uint32(0, 1, 1, 0, 0), uint16(1, 10), Buffer.from([0, 0])])),
      chunk('cICP', Buffer.from([1, 13, 0, 1])), chunk('gAMA', uint32(45455)),
      chunk('pHYs', Buffer.concat([uint32(2835, 2835), Buffer.from([1])])), chunk('sBIT', Buffer.from([5, 6, 5])),
      chunk('tEXt', Buffer.from('Title\0tile')), chunk('prIv', Buffer.from([1, 2])),
    ],
    chunksAfterIdat: [chunk('tIME', Buffer.concat([uint16(2024), Buffer.from([2, 29, 23, 59, 0])])), chunk('zTXt', Buffer.concat([Buffer.from('Note\0\0'), zlib.deflateSync('late')]))],
  });
  const outcome = (fn) => {
    try {
      return { value: fn() };
    } catch (err) {
      return { err: [err.constructor.name, err.code, err.message] };
    }
  };
  const settings = [];
  for (const engine of [0, 1]) {
    for (const format of [RAW, RGBA8, RGBA16]) settings.push({ format, engine, headerOnly: false });
    settings.push({ format: RAW, engine, headerOnly: true });
  }
  for (const [name, bytes] of [...files.map((file) => [file, read(file)]), ['rich', rich]]) {
    for (const options of settings) {
      const flags = options.format | (options.engine ? 4 : 0) | (options.headerOnly ? 8 : 0);
      const what = `${name} ${JSON.stringify(options)}`;
      const object = outcome(() => decode(bytes, options));
      assert.deepStrictEqual(outcome(() => decode(bytes, flags)), object, what);
      const packed = outcome(() => decode(bytes, flags | 16));
      if (object.err) {
        assert.deepStrictEqual(packed, object, what);
        continue;
      }
      assert.ok(Array.isArray(packed.value), what);
      assert.deepStrictEqual(packed.value, KEYS.map((key) => object.value[key]), what);
      const unpacked = unpack(packed.value);
      assert.deepStrictEqual(Object.keys(unpacked), KEYS, what);
      assert.deepStrictEqual(unpacked, object.value, what);
    }
  }
  const image = decode(rich);
  assert.deepStrictEqual([image.animation, image.cicp, image.text.length, image.time.year], [{ frames: 1, loops: 0 }, [1, 13, 0, 1], 2, 2024]);
  for (const flags of [16, 1 | 4 | 16, 8 | 16]) {
    const { err, image: values } = await decodeP(rich, flags);
    assert.strictEqual(err, null);
    assert.deepStrictEqual(values, decode(rich, flags), String(flags));
  }
});
