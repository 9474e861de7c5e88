'use strict';
// The one-file commands: crop, canvas, fill and convert. Each reads one PNG,
// changes its pixels with the library's operations and writes the result in
// the input's own format (convert: the format asked for) with its chunks and
// its interlacing.
const fs = require('fs');
const png = require('../..');
const args = require('../args');
const { InputError, readInput, reason } = require('../files');
const { encodeOptions } = require('../encode-options');

const COLOR_HELP = `COLOR is #rrggbb or #rrggbbaa (8-bit values, scaled for 16-bit images),
r,g,b[,a] (channel values at the image's own depth), or one number (a grey
level, or a palette index for palette images).`;

function inside(r, image) {
  if (r.x + r.width > image.width || r.y + r.height > image.height) {
    throw new InputError(`--rect ${r.x},${r.y},${r.width},${r.height} is outside the image ` +
      `(${image.width}x${image.height})`);
  }
}

// The library's argument errors name its options; the user typed the tool's.
function asOption(err, names) {
  if (err && typeof err.code === 'string' && err.code.startsWith('ERR_') && err.name !== 'PngError') {
    let text = String(err.message);
    for (const [option, flag] of Object.entries(names)) text = text.split(option).join(flag);
    return new InputError(text);
  }
  return err;
}

const COMMANDS = {
  crop: {
    usage: 'pngmill crop <in> <out> --rect X,Y,W,H',
    help: `Writes the W x H rectangle of <in> whose top-left corner is at X,Y to <out>.`,
    options: { rect: { type: 'string' } },
    parse: (values) => ({ rect: args.rect(args.required(values, 'rect')) }),
    apply(image, { rect }) {
      inside(rect, image);
      return png.crop(image, rect);
    },
  },
  canvas: {
    usage: 'pngmill canvas <in> <out> --size W,H [--at X,Y] [--background COLOR]',
    help: `Places <in> on a new W x H canvas with its top-left corner at X,Y (default
0,0; negative values and values past the edge cut the image off, as
with --at -8,-8) and writes it to <out>. The rest of the canvas is
COLOR (default: every channel 0, so transparent black where there is alpha).

${COLOR_HELP}`,
    options: { size: { type: 'string' }, at: { type: 'string' }, background: { type: 'string' } },
    parse: (values) => ({
      size: args.size(args.required(values, 'size')),
      at: values.at === undefined ? { x: 0, y: 0 } : args.point(values.at),
      background: values.background === undefined ? undefined : args.color(values.background, '--background'),
    }),
    apply(image, { size, at, background }) {
      try {
        return png.canvas(image, { ...size, ...at, background });
      } catch (err) {
        throw asOption(err, { 'options.background': '--background' });
      }
    },
  },
  fill: {
    usage: 'pngmill fill <in> <out> --rect X,Y,W,H --color COLOR',
    help: `Paints the W x H rectangle at X,Y of <in> with COLOR and writes it to <out>.

${COLOR_HELP}`,
    options: { rect: { type: 'string' }, color: { type: 'string' } },
    parse: (values) => ({
      rect: args.rect(args.required(values, 'rect')),
      color: args.color(args.required(values, 'color'), '--color'),
    }),
    apply(image, { rect, color }) {
      inside(rect, image);
      try {
        return png.fill(image, { ...rect, color });
      } catch (err) {
        throw asOption(err, { 'options.color': '--color' });
      }
    },
  },
  convert: {
    usage: 'pngmill convert <in> <out> --to rgba8|rgba16',
    help: `Writes <in> to <out> in another pixel format:

  rgba8    8-bit RGBA: palette and grey images expanded, tRNS turned into
           alpha, 16-bit samples scaled down with rounding
  rgba16   16-bit RGBA, every sample scaled up exactly

The other chunks (gamma, colour space, density, time, text) are kept; the
background colour is converted to the new format.`,
    options: { to: { type: 'string' } },
    parse: (values) => ({ to: args.oneOf(args.required(values, 'to'), '--to', ['rgba8', 'rgba16']) }),
    decodeFormat: ({ to }) => to,
    apply: (image) => image,
  },
};

function command(name) {
  const c = COMMANDS[name];
  return {
    usage: c.usage,
    help: c.help,
    options: c.options,
    positionals: [2, 2],
    prepare: c.parse,
    async run({ positionals: [input, output], prepared, out, fail }) {
      let image;
      try {
        const { bytes } = await readInput(input);
        image = png.decode(bytes, { format: c.decodeFormat ? c.decodeFormat(prepared) : 'raw' });
        image = c.apply(image, prepared);
      } catch (err) {
        fail(input, reason(err));
        return 1;
      }
      try {
        if (fs.statSync(output, { throwIfNoEntry: false })?.isDirectory()) {
          throw new InputError('is a folder; give the name of the file to write');
        }
        await png.writeFile(output, image, encodeOptions(image));
      } catch (err) {
        fail(output, `cannot write: ${reason(err)}`);
        return 1;
      }
      const size = fs.statSync(output).size;
      out(`${output}: ${image.width}x${image.height} ${image.colorType} ${image.bitDepth}-bit` +
        `${image.interlaced ? ' interlaced' : ''}, ${size} bytes`);
      // libpng's warnings about the file and the chunks the edit dropped.
      for (const warning of image.warnings) out(`${output}: ${warning}`);
      return 1;
    },
  };
}

module.exports = { crop: command('crop'), canvas: command('canvas'), fill: command('fill'), convert: command('convert') };
