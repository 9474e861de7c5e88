'use strict';
// `pngmill frames`: every frame of an animated PNG as a PNG file of its own,
// one frame decoded, encoded and written at a time (the library's frame
// iterator), so that a long animation never has more than one frame and one
// canvas in memory.
const fs = require('fs');
const path = require('path');
const png = require('../..');
const { InputError, readInput, reason, replaceFile } = require('../files');
const { duration } = require('../table');
const { encodeOptions } = require('../encode-options');
const { Progress } = require('../progress');
const { bytes, seconds } = require('../table');

const usage = 'pngmill frames <in> <outdir> [--raw]';
const help = `Writes each frame of the animated PNG <in> to <outdir>/<name>-<NNN>.png,
where <name> is the file name of <in> without .png and NNN the frame's
number from 000 (more digits for 1000 frames or more). <outdir> is made if
it does not exist; files of those names in it are replaced.

Each frame is the whole canvas as a viewer shows it at that moment (after
the blend and disposal of the frames before it), in 8-bit RGBA, or 16-bit
RGBA for a 16-bit file. The colour chunks that apply to every frame (gamma,
sRGB, ICC profile, cICP, mDCV, cLLI) and the density go with each one (a
grey ICC profile only with --raw: it does not describe RGBA).

A still PNG gives one file: its image as a one-frame animation gives it
(RGBA, or with --raw the file's own format).

  --raw       each frame's region as stored instead: its own width and
              height, in the file's colour type and bit depth, palette and
              tRNS included`;

const options = { raw: { type: 'boolean' } };

// What holds for every frame of the file.
const SHARED_CHUNKS = ['gamma', 'srgb', 'iccProfile', 'cicp', 'mdcv', 'clli', 'density'];

const plays = (loops) => (loops === 0 ? 'loops forever' : loops === 1 ? 'plays once' : `plays ${loops} times`);

function outputName(input, index, count) {
  const name = path.basename(input).replace(/\.png$/i, '');
  return `${name}-${String(index).padStart(Math.max(3, String(count - 1).length), '0')}.png`;
}

// The frames of `file` one at a time, or, for a still PNG, its image as the
// only frame in the form the iterator would give it.
function* framesOf(file, header, raw) {
  // An animation the decoder ignored (it warned why) is an error here: the
  // iterator throws its ERR_PNG_APNG.
  const ignored = header.warnings.some((w) => w.startsWith('acTL: '));
  if (header.animation || ignored) {
    yield* png.iterateFrames(file, { compose: !raw });
    return;
  }
  const format = raw ? 'raw' : header.bitDepth === 16 ? 'rgba16' : 'rgba8';
  const image = png.decode(file, { format });
  yield { index: 0, x: 0, y: 0, width: image.width, height: image.height, delay: 0, still: true, image };
}

async function run({ values, positionals: [input, outDir], out, fail }) {
  const raw = Boolean(values.raw);
  let file;
  let header;
  try {
    file = (await readInput(input)).bytes;
    header = png.readHeader(file);
  } catch (err) {
    fail(input, reason(err));
    return 1;
  }
  try {
    if (fs.statSync(outDir, { throwIfNoEntry: false })?.isFile()) throw new InputError('is a file; give a folder');
    await fs.promises.mkdir(outDir, { recursive: true });
  } catch (err) {
    fail(outDir, `cannot write: ${reason(err)}`);
    return 1;
  }

  const count = header.animation ? header.animation.frames : 1;
  const shared = {};
  for (const key of SHARED_CHUNKS) shared[key] = header[key];
  // A grey ICC profile does not describe RGBA frames (libpng refuses it).
  const icc = header.iccProfile;
  if (!raw && icc && icc.data.length >= 20 && icc.data.toString('latin1', 16, 20) === 'GRAY') shared.iccProfile = null;
  const started = Date.now();
  const progress = new Progress({ total: count, unit: 'frames', saved: false });
  let written = 0;
  let size = 0;
  let total = 0;
  let last = null;
  // The file being written, for a failure's line.
  let writing = null;
  try {
    for (const frame of framesOf(file, header, raw)) {
      const target = path.join(outDir, outputName(input, frame.index, count));
      const image = { ...frame.image, ...shared };
      writing = target;
      const encoded = await png.encodeAsync(image, encodeOptions(image));
      await replaceFile(target, encoded);
      writing = null;
      written++;
      size += encoded.length;
      total += frame.delay;
      last = image;
      progress.step(0, () => {
        const what = frame.still ? 'the still image' :
          `frame ${frame.index}, ${frame.delay} ms, region ${frame.width}x${frame.height} at ${frame.x},${frame.y}` +
          ` (dispose ${frame.dispose}, blend ${frame.blend})`;
        return `${target}: ${what}, ${image.width}x${image.height} ${image.colorType} ${image.bitDepth}-bit, ` +
          `${encoded.length} bytes`;
      });
    }
  } catch (err) {
    progress.finish();
    // A frame the decoder refuses, or a file that cannot be written: the
    // frames before it are in place.
    if (writing === null) fail(input, reason(err));
    else fail(writing, `cannot write: ${reason(err)}`);
    return 1;
  }
  progress.finish();
  const kind = header.animation ? `${written} frame${written === 1 ? '' : 's'}, ${duration(total)}, ${plays(header.animation.loops)}`
    : 'not animated: 1 frame, its image';
  const format = raw ? 'as stored' : `${last.colorType} ${last.bitDepth}-bit`;
  out(`${input}: ${kind}; ${written} file${written === 1 ? '' : 's'} (${format}) in ${outDir}, ` +
    `${bytes(size)}, in ${seconds(Date.now() - started)}`);
  return 1;
}

module.exports = { usage, help, options, positionals: [2, 2], run };
