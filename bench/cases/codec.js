'use strict';
// Decode per image kind, 32x32 tiles per call, and encode at levels 6 and 1:
// every contender's output checked first, then timed round-robin against the
// floor.
const { PNG } = require('pngjs');
const fastPng = require('fast-png');
const UPNG = require('upng-js');
const path = require('path');
const sharp = require('sharp');
const { Transformer, CompressionType, FilterType } = require('@napi-rs/image');
const c = require('../common');

const { png, floor, has } = c;

// Each decoder as { name, run(file), layout(image), note }; layout names the
// reference its output is checked against (see common.expected), or null
// where the library cannot read the image.
function decoders(image) {
  const wide = image.bitDepth === 16;
  const list = [
    { name: 'floor', run: (file) => floor.decode(file), check: (file) => floor.decode(file, true), layout: 'raw' },
    has.decode
      ? { name: 'pngmill', run: (file) => png.decode(file).data, layout: 'raw', note: "decode, format 'raw'" }
      : { name: 'pngmill', run: (file) => new png.__native_PngImage(file).data, layout: 'raw', note: '__native_PngImage' },
  ];
  // The addon's first key beside the public call: what the result object costs.
  if (has.decode) list.push({ name: 'pngmill __native_PngImage', run: (file) => new png.__native_PngImage(file).data, layout: 'raw' });
  for (const engine of c.engines('decode')) {
    list.push({ name: `pngmill engine '${engine}'`, run: (file) => png.decode(file, { engine }).data, layout: 'raw' });
  }
  if (c.settings.base) {
    const base = require(path.resolve(c.settings.base));
    list.push({ name: "base engine 'fast'", run: (file) => base.decode(file, { engine: 'fast' }).data, layout: 'raw', note: c.settings.base });
  }
  list.push(
    {
      name: 'pngjs',
      run: (file) => PNG.sync.read(file, { skipRescale: wide }).data,
      layout: wide ? 'rgba16' : 'rgba8',
      note: 'RGBA out',
    },
    { name: 'fast-png', run: (file) => fastPng.decode(file).data, layout: wide ? 'le16' : 'raw' },
    { name: 'upng-js', run: (file) => UPNG.decode(file).data, layout: 'raw', note: 'UPNG.decode' },
    {
      name: 'sharp',
      run: (file) => (wide ? sharp(file).toColourspace('rgb16').raw({ depth: 'ushort' }) : sharp(file).raw()).toBuffer(),
      layout: wide ? 'le16' : 'rgb',
      note: 'raw()',
    },
    { name: '@napi-rs/image', run: (file) => new Transformer(file).rawPixelsSync(), layout: wide ? 'le16' : 'rgb', note: 'rawPixelsSync' },
  );
  return list;
}

// Runs `run` `repeat` times per timed call (for the small tiles).
const repeated = (run, repeat) => (repeat === 1 ? run : async () => {
  for (let i = 0; i < repeat; i++) await run();
});

async function decodeCase(image, { repeat = 1, title } = {}) {
  const { file } = image;
  const contenders = [];
  for (const d of decoders(image)) {
    try {
      c.sameBytes(await (d.check || d.run)(file), c.expected(image, d.layout), `${d.name} decodes ${image.name}`);
    } catch (err) {
      console.log(`(${d.name} left out of "${image.name}": ${err.message.split('\n')[0]})`);
      continue;
    }
    contenders.push({ name: d.name, note: d.note, run: repeated(() => d.run(file), repeat) });
  }
  const measured = await c.measure(contenders);
  if (repeat > 1) for (const row of measured.rows) c.scaleRow(row, 1 / repeat);
  c.report('decode', title || `decode ${image.name}, ${c.kib(file.length)} file`, measured,
    repeat > 1 ? { columns: c.timeColumns({ unit: 'µs' }) } : {});
}

// Each encoder as { name, run(), note }, for 8-bit RGB or RGBA pixels.
function encoders(image, level) {
  const { width, height, data, colorType } = image;
  const alpha = colorType === 'rgba';
  const channels = alpha ? 4 : 3;
  const plain = { width, height, colorType, bitDepth: 8, data };
  const list = [
    { name: 'floor', run: () => floor.encode(data, width, height, alpha ? 6 : 2, 8, level, false) },
    has.encode
      ? { name: 'pngmill', run: () => png.encode(plain, { level }), note: `encode, level ${level}` }
      : { name: 'pngmill', run: () => png.__native_encode(data, width, height, alpha, level, 0), note: `__native_encode, level ${level}` },
  ];
  for (const engine of c.engines('encode')) {
    list.push({ name: `pngmill engine '${engine}'`, run: () => png.encode(plain, { level, engine }), note: `level ${level}` });
  }
  list.push(
    {
      name: 'pngjs',
      run: () => {
        const out = new PNG({ width, height, colorType: alpha ? 6 : 2, inputHasAlpha: alpha, deflateLevel: level });
        out.data = data;
        return PNG.sync.write(out, { colorType: alpha ? 6 : 2, inputHasAlpha: alpha, deflateLevel: level });
      },
      note: `level ${level}, adaptive filters, its default strategy Z_RLE`,
    },
    {
      name: 'fast-png',
      run: () => fastPng.encode({ width, height, data, channels, depth: 8 }, { zlib: { level } }),
      note: `level ${level}, no row filter (its only one)`,
    },
    {
      name: 'sharp',
      run: () => sharp(data, { raw: { width, height, channels } })
        .png({ compressionLevel: level, adaptiveFiltering: true }).toBuffer(),
      note: `level ${level}, adaptiveFiltering`,
    },
  );
  if (alpha) {
    const type = level >= 6 ? 'Default' : 'Fast';
    list.push({
      name: '@napi-rs/image',
      run: () => Transformer.fromRgbaPixels(data, width, height)
        .pngSync({ compressionType: CompressionType[type], filterType: FilterType.Adaptive }),
      note: `CompressionType.${type}, adaptive filter; RGBA input only`,
    });
  }
  return list;
}

async function encodeCase(image, level, { repeat = 1, title } = {}) {
  const contenders = encoders(image, level);
  const sizes = new Map();
  for (const e of contenders) {
    const out = await e.run();
    c.checkEncoded(out, image, `${e.name} encodes ${image.name}`);
    sizes.set(e.name, out.length);
  }
  const measured = await c.measure(contenders.map((e) => ({ ...e, run: repeated(e.run, repeat) })));
  if (repeat > 1) for (const row of measured.rows) c.scaleRow(row, 1 / repeat);
  for (const row of measured.rows) row.size = sizes.get(row.name);
  const file = ['file', (r) => (r.size < 10240 ? `${r.size} B` : c.kib(r.size))];
  c.report('encode', title || `encode ${image.name} at level ${level}`, measured, {
    columns: c.timeColumns({ unit: repeat > 1 ? 'µs' : 'ms', more: [file, ['× floor file', (r) => (r.size / measured.rows[0].size).toFixed(3)]] }),
  });
}

module.exports = { decodeCase, encodeCase };
