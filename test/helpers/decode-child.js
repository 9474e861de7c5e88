'use strict';
// Decodes a list of PNG files in a child process and reports, for each, what
// the constructor gave and what libpng wrote to standard error meanwhile
// (libpng writes straight to file descriptor 2, which a test cannot catch in
// its own process).
//
//   decodeInChild([{ name, bytes }], { withData })
//     -> [{ name, error: { name, message } | null, properties | null, dataLength, data?, stderr }]
//   (data: the pixels as a Buffer, with withData)
//   PROPERTIES   the fifteen property names, in order
const { runChild } = require('./run-child');

const PROPERTIES = [
  'bitDepth', 'channels', 'colorType', 'height', 'width', 'interlaceType', 'rowBytes',
  'offsetX', 'offsetY', 'pixelsPerMeterX', 'pixelsPerMeterY', 'time', 'backgroundColor',
  'palette', 'gamma',
];

function decodeInChild(files, { withData = false } = {}) {
  const input = JSON.stringify(files.map(({ bytes }) => Buffer.from(bytes).toString('base64')));
  const child = runChild(`
    const { __native_PngImage: PngImage } = require('./');
    const names = ${JSON.stringify(PROPERTIES)};
    const results = ${input}.map((base64, i) => {
      // To the descriptor itself, which stays blocking (see stderr-child.js).
      require('fs').writeSync(2, '@@' + i + '\\n');
      const bytes = Buffer.from(base64, 'base64');
      // An exact-size copy, so that a read past its end is caught by the sanitizers.
      const view = new Uint8Array(new ArrayBuffer(bytes.length));
      view.set(bytes);
      try {
        const image = new PngImage(view);
        const properties = {};
        for (const name of names) properties[name] = image[name];
        return { error: null, properties, dataLength: image.data.length, data: ${withData} ? image.data.toString('base64') : undefined };
      } catch (err) {
        return { error: { name: err.name, message: err.message }, properties: null, dataLength: null };
      }
    });
    process.stdout.write(JSON.stringify(results));
  `);
  if (child.status !== 0) throw new Error(`decode child failed (${child.status} ${child.signal}): ${child.stderr}`);
  const stderr = child.stderr.split(/^@@\d+\n/m).slice(1);
  return JSON.parse(child.stdout).map((result, i) => {
    const out = { name: files[i].name, ...result, stderr: stderr[i] };
    if (withData) out.data = result.data === undefined ? null : Buffer.from(result.data, 'base64');
    return out;
  });
}

module.exports = { decodeInChild, PROPERTIES };
