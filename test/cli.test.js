'use strict';
// The pngmill command-line tool, run as a user runs it: a child process per
// command, its exit status, standard output and standard error checked, the
// files it writes decoded again with the library.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const png = require('..');
const { chunk, crc32 } = require('./helpers/png-builder');
const { readChunks } = require('./helpers/png-chunks');
const { repeatOnToolFailure } = require('./helpers/lsan');

const root = path.join(__dirname, '..');
const bin = path.join(root, 'bin', 'pngmill.js');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-cli-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

function pngmill(args, { cwd = dir, env = {}, command = [process.execPath, bin] } = {}) {
  return repeatOnToolFailure(() => {
    const result = spawnSync(command[0], [...command.slice(1), ...args], {
      cwd,
      encoding: 'utf8',
      env: { ...process.env, ...env },
      timeout: 120000,
    });
    return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
  }, `pngmill ${args[0]}`);
}

// Control characters other than the newline: a progress bar's \r and escape
// sequences must not reach a pipe.
const CONTROL = /[\u0000-\u0009\u000b-\u001f\u007f]/;
const STACK = /^\s+at /m;

function noise(width, height, channels, seed) {
  const data = Buffer.alloc(width * height * channels);
  let state = seed;
  for (let i = 0; i < data.length; i++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    // Smooth enough that better compression finds something.
    data[i] = ((i % (width * channels)) + (state >>> 29)) & 0xff;
  }
  return data;
}

// A small set of files in every shape the commands must keep.
const fixtures = {
  // Palette, 4-bit, tRNS, gamma, text, time, Adam7.
  palette: png.encode({
    width: 13, height: 9, colorType: 'palette', bitDepth: 4,
    data: Buffer.from(Array.from({ length: 9 * 7 }, (_, i) => ((i * 37) & 0xff) & 0x77)),
    palette: Array.from({ length: 8 }, (_, i) => [i * 30, 255 - i * 30, i * 10]),
    transparency: [0, 128, 255],
    gamma: 0.45455,
    text: [{ keyword: 'Title', text: 'palette fixture' }, { keyword: 'Comment', text: 'ünïcode', language: 'de' }],
    time: new Date(Date.UTC(2024, 1, 29, 23, 59, 58)),
  }, { interlace: true }),
  // 16-bit RGB with a density, written without compression (recompress shrinks it).
  rgb16: png.encode({
    width: 20, height: 11, colorType: 'rgb', bitDepth: 16, data: noise(20, 11, 6, 3),
    density: { x: 3780, y: 3780, unit: 'meter' },
  }, { level: 0 }),
  gray: png.encode({ width: 16, height: 8, colorType: 'gray', data: noise(16, 8, 1, 5) }, { level: 9 }),
  rgba: png.encode({ width: 64, height: 48, colorType: 'rgba', data: noise(64, 48, 4, 9) }, { level: 1, filter: 'none' }),
};

// An animation: a full first frame, a 2x2 frame drawn over it and then
// cleared, a last frame with a delay in hundredths; played twice; with the
// HDR and Exif chunks.
const HDR = {
  cicp: { colorPrimaries: 9, transferFunction: 16, matrixCoefficients: 0, videoFullRange: 1 },
  clli: { maxCll: 1000, maxFall: 400.5 },
  mdcv: { red: [0.68, 0.32], green: [0.265, 0.69], blue: [0.15, 0.06], whitePoint: [0.3127, 0.329], maxLuminance: 1000, minLuminance: 0.005 },
  exif: Buffer.from('MM\0*\0\0\0\x08\0\0'),
};
const animated = png.encodeAnimation({
  width: 6, height: 5, loops: 2, gamma: 0.45455, ...HDR,
  frames: [
    { data: noise(6, 5, 4, 11), delay: 100 },
    { data: Buffer.from([255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 255, 0, 9, 9, 9, 9]), x: 3, y: 2, width: 2, height: 2,
      delay: 250, blend: 'over', dispose: 'background' },
    { data: noise(6, 5, 4, 12), delay: { numerator: 3, denominator: 0 } },
  ],
});

function write(name, bytes) {
  const file = path.join(dir, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  return file;
}

// A copy of `file` with `extra` chunks after IHDR.
function withChunks(file, extra) {
  return Buffer.concat([file.subarray(0, 33), ...extra, file.subarray(33)]);
}

// One byte of the image data changed and its CRC fixed: a file whose header
// reads but whose pixels do not.
function damaged(file) {
  const out = Buffer.from(file);
  let at = 8;
  while (out.toString('latin1', at + 4, at + 8) !== 'IDAT') at += 12 + out.readUInt32BE(at);
  const length = out.readUInt32BE(at);
  out[at + 8 + 2] ^= 0xff;
  out.writeUInt32BE(crc32(out.subarray(at + 4, at + 8 + length)), at + 8 + length);
  return out;
}

for (const [name, bytes] of Object.entries(fixtures)) write(`in/${name}.png`, bytes);
write('anim/anim.png', animated);
write('in/notes.txt', 'not an image');
const chrm = write('in/sub/chrm.png', withChunks(fixtures.gray, [chunk('cHRM', Buffer.alloc(32, 1))]));
write('broken.png', damaged(fixtures.rgba));
const input = (name) => path.join(dir, 'in', `${name}.png`);
fs.mkdirSync(path.join(dir, 'out'));

// Everything decode reports but the warnings.
// An edit sets tIME to the time it ran, so two edits a moment apart agree on
// it within seconds.
function sameImage(a, b) {
  const strip = ({ warnings, time, ...rest }) => rest;
  assert.deepStrictEqual(strip(b), strip(a));
  assert.strictEqual(b.time === null, a.time === null);
  if (a.time) assert.ok(Math.abs(a.time - b.time) <= 5000, `${a.time} ${b.time}`);
}

test('info: one row per file, headers only; --json gives one object per line', () => {
  const table = pngmill(['info', 'in', 'broken.png']);
  assert.strictEqual(table.status, 0, table.stderr);
  assert.strictEqual(table.stderr, '');
  const rows = table.stdout.trimEnd().split('\n');
  assert.match(rows[0], /^file\s+size\s+depth\s+colour\s+interlace\s+palette\s+transparency\s+gamma\s+density\s+time/);
  // Folders stand for their .png files, below them too; the damaged file
  // passes, as no image data is read.
  const files = rows.slice(2).map((row) => row.split(/\s+/)[0]);
  assert.deepStrictEqual(files, ['in/gray.png', 'in/palette.png', 'in/rgb16.png', 'in/rgba.png', 'in/sub/chrm.png',
    'broken.png']);
  const palette = rows.find((row) => row.startsWith('in/palette.png')).split(/\s{2,}/);
  assert.deepStrictEqual(palette, ['in/palette.png', '13x9', '4', 'palette', 'adam7', '8', '3 alphas', '0.45455', '-',
    '2024-02-29 23:59:58', 'Title,Comment', '-', '-', String(fixtures.palette.length)]);
  assert.match(rows.find((row) => row.startsWith('in/rgb16.png')), /20x11\s+16\s+rgb\s+-\s+-\s+-\s+-\s+96x96 dpi/);

  const json = pngmill(['info', '--json', 'in/palette.png', 'in/rgb16.png']);
  assert.strictEqual(json.status, 0, json.stderr);
  const [p, r] = json.stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.deepStrictEqual(
    [p.file, p.width, p.height, p.bitDepth, p.colorType, p.interlaced, p.paletteSize, p.transparency, p.gamma, p.time],
    ['in/palette.png', 13, 9, 4, 'palette', true, 8, [0, 128, 255], 0.45455, '2024-02-29T23:59:58.000Z']);
  assert.deepStrictEqual(p.text.map((t) => [t.keyword, t.text, t.language]),
    [['Title', 'palette fixture', ''], ['Comment', 'ünïcode', 'de']]);
  assert.strictEqual(p.fileSize, fixtures.palette.length);
  assert.deepStrictEqual([r.bitDepth, r.colorType, r.density], [16, 'rgb', { x: 3780, y: 3780, unit: 'meter' }]);
});

test('info on an animated file: frames, duration and plays; the HDR chunks; --json', () => {
  const table = pngmill(['info', 'anim/anim.png']);
  assert.strictEqual(table.status, 0, table.stderr);
  const [header, , row] = table.stdout.trimEnd().split('\n');
  assert.match(header, /\s{2}frames\s+hdr\/exif\s+bytes$/);
  // 100 + 250 + 30 ms.
  assert.deepStrictEqual(row.split(/\s{2,}/).slice(-3),
    ['3x, 0.38 s, 2 plays', 'cicp 9/16/0/1, clli 1000/400.5, mdcv, exif 10 B', String(animated.length)]);

  const json = pngmill(['info', '--json', 'anim/anim.png', 'in/gray.png']);
  assert.strictEqual(json.status, 0, json.stderr);
  const [a, still] = json.stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.deepStrictEqual(a.animation, { frames: 3, loops: 2, duration: 380 });
  assert.deepStrictEqual([a.cicp, a.clli, a.mdcv, a.exif], [HDR.cicp, HDR.clli, HDR.mdcv, HDR.exif.length]);
  assert.deepStrictEqual([still.animation, still.cicp, still.clli, still.mdcv, still.exif], [null, null, null, null, null]);
});

test('frames: each composed frame (or, --raw, each region as stored) as a file, one line per frame', () => {
  const expected = png.decodeFrames(animated, { compose: true }).frames;
  const run = pngmill(['frames', 'anim/anim.png', 'frames/out']);
  assert.strictEqual(run.status, 0, run.stderr);
  assert.strictEqual(run.stderr, '');
  assert.doesNotMatch(run.stdout, CONTROL);
  const lines = run.stdout.trimEnd().split('\n');
  assert.deepStrictEqual(lines.slice(0, 3).map((l) => l.split(':')[0]),
    ['[1/3] frames/out/anim-000.png', '[2/3] frames/out/anim-001.png', '[3/3] frames/out/anim-002.png']);
  assert.match(lines[1], /: frame 1, 250 ms, region 2x2 at 3,2 \(dispose background, blend over\), 6x5 rgba 8-bit, \d+ bytes$/);
  assert.match(lines[3], /^anim\/anim\.png: 3 frames, 0\.38 s, plays 2 times; 3 files \(rgba 8-bit\) in frames\/out, /);
  assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'frames/out')), ['anim-000.png', 'anim-001.png', 'anim-002.png']);
  expected.forEach((frame, i) => {
    const got = png.decode(fs.readFileSync(path.join(dir, `frames/out/anim-00${i}.png`)));
    assert.deepStrictEqual([got.width, got.height, got.colorType, got.bitDepth], [6, 5, 'rgba', 8], `frame ${i}`);
    assert.ok(got.data.equals(frame.image.data), `frame ${i}`);
    // The colour chunks that hold for every frame go with it; Exif does not.
    assert.deepStrictEqual([got.gamma, got.cicp, got.clli, got.mdcv, got.exif], [0.45455, HDR.cicp, HDR.clli, HDR.mdcv, null]);
  });

  const raw = pngmill(['frames', 'anim/anim.png', 'frames/raw', '--raw']);
  assert.strictEqual(raw.status, 0, raw.stderr);
  png.decodeFrames(animated).frames.forEach((frame, i) => {
    const got = png.decode(fs.readFileSync(path.join(dir, `frames/raw/anim-00${i}.png`)));
    assert.deepStrictEqual([got.width, got.height], [frame.width, frame.height], `frame ${i}`);
    assert.ok(got.data.equals(frame.image.data), `frame ${i}`);
  });

  // A still PNG is its one frame, in the same format as a composed one.
  const still = pngmill(['frames', 'in/rgb16.png', 'frames/still']);
  assert.strictEqual(still.status, 0, still.stderr);
  assert.match(still.stdout, /^in\/rgb16\.png: not animated: 1 frame, its image; 1 file \(rgba 16-bit\) in frames\/still, /m);
  const frame = png.decode(fs.readFileSync(path.join(dir, 'frames/still/rgb16-000.png')));
  assert.ok(frame.data.equals(png.decode(fixtures.rgb16, { format: 'rgba16' }).data));
});

test('frames: errors name the file and the reason on one line, exit status 1', () => {
  // acTL claims one frame more than the file holds.
  const wrongCount = Buffer.from(animated);
  const at = wrongCount.indexOf('acTL') - 4;
  wrongCount.writeUInt32BE(4, at + 8);
  wrongCount.writeUInt32BE(crc32(wrongCount.subarray(at + 4, at + 16)), at + 16);
  write('frames/wrong-count.png', wrongCount);
  write('frames/a-file', 'x');
  const cases = [
    [['frames', 'missing.png', 'frames/x'], 'missing.png: no such file or folder [ENOENT]'],
    [['frames', 'frames/wrong-count.png', 'frames/x'], /^pngmill frames: frames\/wrong-count\.png: .+ \[ERR_PNG_APNG\]$/],
    [['frames', 'broken.png', 'frames/x'], /^pngmill frames: broken\.png: Corrupt PNG file: .+ \[ERR_PNG_CORRUPT\]$/],
    [['frames', 'anim/anim.png', 'frames/a-file'], 'frames/a-file: cannot write: is a file; give a folder'],
  ];
  for (const [args, expected] of cases) {
    const run = pngmill(args);
    const label = args.join(' ');
    assert.strictEqual(run.status, 1, `${label}: ${run.stderr}`);
    const lines = run.stderr.trimEnd().split('\n');
    assert.strictEqual(lines.length, 1, `${label}: ${run.stderr}`);
    if (typeof expected === 'string') assert.strictEqual(lines[0], `pngmill frames: ${expected}`, label);
    else assert.match(lines[0], expected, label);
  }
  assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'frames/x')), []);
});

test('crop, canvas, fill and convert write what the library makes, in the input format with its chunks', () => {
  const decoded = (name, format) => png.decode(fs.readFileSync(input(name)), { format });
  const cases = [
    [['crop', 'in/palette.png', 'out/crop.png', '--rect', '3,2,7,5'], () => png.crop(decoded('palette'), { x: 3, y: 2, width: 7, height: 5 })],
    [['canvas', 'in/rgb16.png', 'out/canvas.png', '--size', '30,9', '--at=-4,3', '--background', '#102030'],
      () => png.canvas(decoded('rgb16'), { width: 30, height: 9, x: -4, y: 3, background: '#102030' })],
    // A negative value after the option, as after '='.
    [['canvas', 'in/rgb16.png', 'out/canvas-space.png', '--size', '30,9', '--at', '-4,-3'],
      () => png.canvas(decoded('rgb16'), { width: 30, height: 9, x: -4, y: -3 })],
    [['canvas', 'in/palette.png', 'out/canvas-palette.png', '--size', '20,20', '--background', '2'],
      () => png.canvas(decoded('palette'), { width: 20, height: 20, background: 2 })],
    [['fill', 'in/rgb16.png', 'out/fill.png', '--rect', '0,5,20,6', '--color', '65535,0,1000'],
      () => png.fill(decoded('rgb16'), { x: 0, y: 5, width: 20, height: 6, color: [65535, 0, 1000] })],
    [['fill', 'in/gray.png', 'out/fill-gray.png', '--rect', '1,1,2,2', '--color', '#404040'],
      () => png.fill(decoded('gray'), { x: 1, y: 1, width: 2, height: 2, color: 64 })],
    [['convert', 'in/palette.png', 'out/rgba8.png', '--to', 'rgba8'], () => decoded('palette', 'rgba8')],
    [['convert', 'in/gray.png', 'out/rgba16.png', '--to', 'rgba16'], () => decoded('gray', 'rgba16')],
  ];
  for (const [args, expected] of cases) {
    const run = pngmill(args);
    assert.strictEqual(run.status, 0, `${args.join(' ')}: ${run.stderr}`);
    assert.strictEqual(run.stderr, '');
    const want = expected();
    assert.match(run.stdout, new RegExp(`^${args[2]}: ${want.width}x${want.height} ${want.colorType} ${want.bitDepth}-bit`));
    const got = png.decode(fs.readFileSync(path.join(dir, args[2])));
    sameImage(want, got);
  }
  // The palette crop kept its tRNS, gamma, text and its interlacing; its
  // tIME is the time of the crop.
  const crop = png.decode(fs.readFileSync(path.join(dir, 'out/crop.png')));
  assert.deepStrictEqual([crop.interlaced, crop.transparency, crop.gamma, crop.text.length],
    [true, [0, 128, 255], 0.45455, 2]);
  assert.ok(Date.now() - crop.time < 60000, String(crop.time));
  // The conversion turned palette and tRNS into RGBA.
  const rgba = png.decode(fs.readFileSync(path.join(dir, 'out/rgba8.png')));
  assert.deepStrictEqual([rgba.colorType, rgba.palette, rgba.transparency, rgba.gamma], ['rgba', null, null, 0.45455]);
});

test('bad input: one line on standard error naming the file and the reason, exit status 1', () => {
  write('notpng.png', 'GIF89a, honestly');
  write('a-file', 'x');
  const cases = [
    [['crop', 'missing.png', 'out/x.png', '--rect', '0,0,1,1'], 'missing.png: no such file or folder [ENOENT]'],
    [['crop', 'in', 'out/x.png', '--rect', '0,0,1,1'], 'in: is a folder; give a PNG file'],
    [['convert', 'notpng.png', 'out/x.png', '--to', 'rgba8'], 'notpng.png: Not a PNG file [ERR_PNG_SIGNATURE]'],
    [['convert', 'broken.png', 'out/x.png', '--to', 'rgba8'], /^pngmill convert: broken\.png: Corrupt PNG file: .+ \[ERR_PNG_CORRUPT\]$/],
    [['crop', 'in/gray.png', 'out/x.png', '--rect', '10,0,7,1'], 'in/gray.png: --rect 10,0,7,1 is outside the image (16x8)'],
    [['fill', 'in/gray.png', 'out/x.png', '--rect', '0,0,1,1', '--color', '#ff0000'], /in\/gray\.png: .*'--color' must be a grey/],
    [['fill', 'in/palette.png', 'out/x.png', '--rect', '0,0,1,1', '--color', '8'], /in\/palette\.png: .*"--color" is out of range/],
    [['crop', 'in/gray.png', 'a-file/x.png', '--rect', '0,0,1,1'], 'a-file/x.png: cannot write: a part of the path is a file, not a folder [ENOTDIR]'],
    [['crop', 'in/gray.png', 'out', '--rect', '0,0,1,1'], 'out: cannot write: is a folder; give the name of the file to write'],
  ];
  for (const [args, expected] of cases) {
    const run = pngmill(args);
    const label = args.join(' ');
    assert.strictEqual(run.status, 1, `${label}: ${run.stderr}`);
    assert.strictEqual(run.stdout, '', label);
    const lines = run.stderr.trimEnd().split('\n');
    assert.strictEqual(lines.length, 1, `${label}: ${run.stderr}`);
    if (typeof expected === 'string') assert.strictEqual(lines[0], `pngmill ${args[0]}: ${expected}`, label);
    else assert.match(lines[0], expected, label);
    assert.ok(!fs.existsSync(path.join(dir, 'out/x.png')), label);
  }
});

test('usage errors: exit status 2 with the usage line; --help for every command', () => {
  const cases = [
    [[], /^usage: pngmill <command>/],
    [['shrink', 'a.png'], /^pngmill: unknown command 'shrink'/],
    [['info'], /^pngmill info: missing the input file/],
    [['info', '--bogus', 'a.png'], /^pngmill info: Unknown option '--bogus'/],
    [['crop', 'a.png', 'b.png'], /^pngmill crop: --rect is required/],
    [['crop', 'a.png'], /^pngmill crop: needs 2 file arguments/],
    [['crop', 'a.png', 'b.png', 'c.png', '--rect', '0,0,1,1'], /^pngmill crop: unexpected argument 'c.png'/],
    [['crop', 'a.png', 'b.png', '--rect', '1,2,3'], /^pngmill crop: --rect takes X,Y,W,H/],
    [['crop', 'a.png', 'b.png', '--rect', '0,0,0,4'], /^pngmill crop: --rect: the width and height must be at least 1/],
    [['canvas', 'a.png', 'b.png', '--size', '10,x'], /^pngmill canvas: --size takes W,H/],
    [['canvas', 'a.png', 'b.png', '--size', '10,10', '--at', '-1'], /^pngmill canvas: --at takes X,Y \(two whole numbers, may be negative\), got '-1'/],
    [['canvas', 'a.png', 'b.png', '--size', '-10,10'], /^pngmill canvas: --size takes W,H \(two whole numbers\), got '-10,10'/],
    [['fill', 'a.png', 'b.png', '--rect', '0,0,1,1', '--color', 'red'], /^pngmill fill: --color takes #rrggbb/],
    [['convert', 'a.png', 'b.png', '--to', 'jpeg'], /^pngmill convert: --to takes one of rgba8, rgba16/],
    [['frames', 'a.png'], /^pngmill frames: needs 2 file arguments/],
    [['frames', 'a.png', 'd', '--raw=1'], /^pngmill frames: Option '--raw' does not take an argument/],
    [['recompress', 'a.png'], /^pngmill recompress: give --out DIR or --in-place/],
    [['recompress', 'a.png', '--out', 'o', '--in-place'], /^pngmill recompress: give either --out DIR or --in-place, not both/],
    [['recompress', 'a.png', '--in-place', '--level', '10'], /^pngmill recompress: --level takes a whole number from 0 to 9/],
    [['recompress', 'a.png', '--in-place', '--jobs', '0'], /^pngmill recompress: --jobs takes a whole number from 1 to 256/],
    [['recompress', 'a.png', '--in-place', '--filter', 'sub,best'], /^pngmill recompress: --filter takes one of adaptive/],
    [['recompress', 'a.png', '--in-place', '--strategy', 'fast'], /^pngmill recompress: --strategy takes one of/],
  ];
  for (const [args, expected] of cases) {
    const run = pngmill(args);
    const label = args.join(' ') || '(no arguments)';
    assert.strictEqual(run.status, 2, `${label}: ${run.stderr}`);
    assert.strictEqual(run.stdout, '', label);
    assert.match(run.stderr, expected, label);
    assert.match(run.stderr, /^usage: pngmill /m, label);
    assert.doesNotMatch(run.stderr, STACK, label);
  }
  for (const command of ['info', 'crop', 'canvas', 'fill', 'convert', 'frames', 'recompress']) {
    const run = pngmill([command, '--help']);
    assert.strictEqual(run.status, 0, command);
    assert.match(run.stdout, new RegExp(`^usage: pngmill ${command} `), command);
  }
  assert.match(pngmill(['--help']).stdout, /^usage: pngmill <command>[^]*recompress/);
});

test('recompress --out: a batch goes past a damaged file, keeps what it cannot improve, verifies and lists', () => {
  const run = pngmill(['recompress', 'in', 'broken.png', '--out', 'batch', '--jobs', '3']);
  assert.strictEqual(run.status, 1, run.stderr);
  assert.doesNotMatch(run.stdout, CONTROL);
  assert.doesNotMatch(run.stderr, STACK);
  const errors = run.stderr.trimEnd().split('\n');
  assert.match(errors[0], /^pngmill recompress: broken\.png: Corrupt PNG file: .+ \[ERR_PNG_CORRUPT\]$/);
  assert.deepStrictEqual(errors.slice(1), ['pngmill recompress: 1 of 6 files failed:', '  broken.png']);

  const lines = run.stdout.trimEnd().split('\n');
  const line = (name) => lines.find((l) => l.includes(`${name}: `)) || '';
  assert.match(line('in/rgb16.png'), /^\[\d\/6\] in\/rgb16\.png: \d+ -> \d+ bytes \(\d+\.\d% saved\), written -> batch\/rgb16\.png$/);
  // Written at the default level already (the palette) or at level 9: no gain.
  assert.match(line('in/gray.png'), /kept \(not smaller: \d+ bytes\)$/);
  assert.match(line('in/palette.png'), /kept \(not smaller: \d+ bytes\)$/);
  // A cHRM libpng warns about is written back as it was.
  assert.match(line('in/sub/chrm.png'), /kept \(not smaller: \d+ bytes\)$/);
  assert.match(line('broken.png'), /^\[\d\/6\] broken\.png: failed$/);
  assert.match(lines[lines.length - 2],
    /^6 files: 2 written, 3 kept as they were, 1 failed; .+ \(\d+ -> \d+ bytes\), saved \d+\.\d%, in .+ on 3 jobs$/);
  assert.strictEqual(lines[lines.length - 1], 'results in batch');

  for (const name of ['gray', 'palette', 'rgb16', 'rgba']) {
    const before = fs.readFileSync(input(name));
    const after = fs.readFileSync(path.join(dir, 'batch', `${name}.png`));
    sameImage(png.decode(before), png.decode(after));
    if (name === 'rgb16' || name === 'rgba') assert.ok(after.length < before.length, name);
  }
  // Kept files are copied as they are, in their folder.
  assert.ok(fs.readFileSync(path.join(dir, 'batch/gray.png')).equals(fixtures.gray));
  const copy = fs.readFileSync(path.join(dir, 'batch/sub/chrm.png'));
  assert.ok(copy.equals(fs.readFileSync(chrm)));
  assert.ok(readChunks(copy).some((c) => c.type === 'cHRM'));
  assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'batch')).filter((n) => n.startsWith('.')), []);

  // Two inputs of the same name would overwrite each other's result.
  write('twin/rgba.png', fixtures.rgb16);
  const twins = pngmill(['recompress', 'in/rgba.png', 'twin/rgba.png', '--out', 'twins']);
  assert.strictEqual(twins.status, 1);
  assert.match(twins.stderr, /^pngmill recompress: twin\/rgba\.png: would be written to the same file as in\/rgba\.png$/m);
  assert.match(twins.stdout, /^2 files: 1 written, 0 kept as they were, 1 failed;/m);
  sameImage(png.decode(fixtures.rgba), png.decode(fs.readFileSync(path.join(dir, 'twins/rgba.png'))));
});

test('recompress --in-place: smaller files replace the originals; --force; --try-all; a failed write keeps the original', () => {
  const work = (name, bytes) => write(`inplace/${name}`, bytes);
  const rgba = work('rgba.png', fixtures.rgba);
  const gray = work('gray.png', fixtures.gray);
  const palette = work('palette.png', fixtures.palette);

  let run = pngmill(['recompress', '--in-place', 'inplace']);
  assert.strictEqual(run.status, 0, run.stderr);
  assert.strictEqual(run.stderr, '');
  assert.ok(fs.statSync(rgba).size < fixtures.rgba.length);
  sameImage(png.decode(fixtures.rgba), png.decode(fs.readFileSync(rgba)));
  assert.ok(fs.readFileSync(gray).equals(fixtures.gray), 'not smaller: left alone');

  // --force writes even a larger file; still the same image.
  run = pngmill(['recompress', '--in-place', '--force', '--level', '0', 'inplace/gray.png']);
  assert.strictEqual(run.status, 0, run.stderr);
  assert.ok(fs.statSync(gray).size > fixtures.gray.length);
  sameImage(png.decode(fixtures.gray), png.decode(fs.readFileSync(gray)));

  // --try-all is never larger than the default at the same level, and the
  // interlaced input stays interlaced.
  run = pngmill(['recompress', '--out', 'level9', '--level', '9', '--force', palette, rgba]);
  assert.strictEqual(run.status, 0, run.stderr);
  run = pngmill(['recompress', '--out', 'tryall', '--try-all', '--force', palette, rgba]);
  assert.strictEqual(run.status, 0, run.stderr);
  assert.match(run.stdout, /written with level 9, filter \w+(, strategy \w+)?, engine (fast|libpng) -> tryall\/rgba\.png/);
  for (const name of ['palette.png', 'rgba.png']) {
    const best = fs.readFileSync(path.join(dir, 'tryall', name));
    assert.ok(best.length <= fs.statSync(path.join(dir, 'level9', name)).size, name);
    sameImage(png.decode(fs.readFileSync(path.join(dir, 'inplace', name))), png.decode(best));
  }
  assert.strictEqual(png.readHeader(fs.readFileSync(path.join(dir, 'tryall/palette.png'))).interlaced, true);

  // A file whose temporary sibling cannot be created (its name would be
  // too long for the file system; chmod would not stop root): the original
  // stays as it was, and no temporary file is left.
  const longName = work(`${'n'.repeat(240)}.png`, fixtures.rgba);
  run = pngmill(['recompress', '--in-place', longName, rgba]);
  assert.strictEqual(run.status, 1);
  assert.match(run.stderr, /^pngmill recompress: .*n{240}\.png: file name too long \[ENAMETOOLONG\]$/m);
  assert.ok(fs.readFileSync(longName).equals(fixtures.rgba));
  assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'inplace')).filter((n) => n.startsWith('.')), []);

  // An output folder that cannot be made (a file stands in its path).
  write('blocker', 'x');
  run = pngmill(['recompress', '--out', 'blocker/out', rgba]);
  assert.strictEqual(run.status, 1);
  assert.match(run.stderr, /^pngmill recompress: .*rgba\.png: .*\[(ENOTDIR|EEXIST)\]$/m);
});

test('recompress keeps an animated file as it is and writes the HDR and Exif chunks of a still one back', () => {
  const hdr = png.encode({ width: 16, height: 8, colorType: 'rgb', data: noise(16, 8, 3, 7), ...HDR }, { level: 0 });
  const anim = write('keep/anim.png', animated);
  const still = write('keep/hdr.png', hdr);
  const run = pngmill(['recompress', '--in-place', '--force', 'keep']);
  assert.strictEqual(run.status, 0, run.stderr);
  assert.match(run.stdout, /keep\/anim\.png: .*, kept \(animated: recompress writes still images only\)$/m);
  assert.match(run.stdout, /keep\/hdr\.png: .*, written$/m);
  assert.ok(fs.readFileSync(anim).equals(animated));
  const after = png.decode(fs.readFileSync(still));
  assert.ok(fs.statSync(still).size < hdr.length);
  sameImage(png.decode(hdr), after);
  assert.deepStrictEqual([after.cicp, after.clli, after.mdcv, after.exif], [HDR.cicp, HDR.clli, HDR.mdcv, HDR.exif]);
});

// A file with what real files carry beside the pixels: sBIT and cHRM, and
// private chunks on every side of PLTE and IDAT, safe to copy (lower-case
// fourth letter) and not.
function withEverySide(file, { afterIhdr, beforeIdat, beforeIend }) {
  const parts = [file.subarray(0, 33), ...afterIhdr];
  let at = 33;
  for (let first = true; at < file.length;) {
    const type = file.toString('latin1', at + 4, at + 8);
    const end = at + 12 + file.readUInt32BE(at);
    if (type === 'IDAT' && first) parts.push(...beforeIdat);
    if (type === 'IDAT') first = false;
    if (type === 'IEND') parts.push(...beforeIend);
    parts.push(file.subarray(at, end));
    at = end;
  }
  return Buffer.concat(parts);
}
const CHRM = Buffer.alloc(32);
[31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000].forEach((n, i) => CHRM.writeUInt32BE(n, i * 4));
const everything = withEverySide(png.encode({
  width: 16, height: 8, colorType: 'rgb', data: noise(16, 8, 3, 21), palette: [[1, 2, 3], [4, 5, 6]],
}, { level: 0 }), {
  afterIhdr: [chunk('sBIT', Buffer.from([5, 6, 5])), chunk('cHRM', CHRM), chunk('prVt', Buffer.from('before PLTE')),
    chunk('prVT', Buffer.from('before PLTE, unsafe'))],
  beforeIdat: [chunk('miDt', Buffer.from('between')), chunk('miDT', Buffer.from('between, unsafe'))],
  beforeIend: [chunk('tEXt', Buffer.from('Software\0after the pixels')), chunk('enDt', Buffer.from('after')),
    chunk('enDT', Buffer.from('after, unsafe'))],
});
const ancillary = (file) => readChunks(file).filter((c) => !['IHDR', 'IDAT', 'IEND'].includes(c.type))
  .map((c) => `${c.type}:${c.data.toString('latin1')}`);

test('recompress writes every chunk back in its place; convert and crop keep what stays true and name what they drop', () => {
  write('every/everything.png', everything);
  const run = pngmill(['recompress', '--out', 'every-out', 'every']);
  assert.strictEqual(run.status, 0, run.stderr);
  assert.match(run.stdout, /every\/everything\.png: \d+ -> \d+ bytes .*, written/);
  const again = fs.readFileSync(path.join(dir, 'every-out/everything.png'));
  assert.ok(again.length < everything.length);
  assert.deepStrictEqual(ancillary(again), ancillary(everything));
  sameImage(png.decode(everything), png.decode(again));

  const edits = [
    [['convert', 'every/everything.png', 'out/every-rgba8.png', '--to', 'rgba8'], ['sBIT', 'cHRM', 'prVt', 'miDt', 'tEXt', 'enDt']],
    [['crop', 'every/everything.png', 'out/every-crop.png', '--rect', '1,1,4,4'], ['sBIT', 'cHRM', 'prVt', 'PLTE', 'miDt', 'tEXt', 'enDt']],
  ];
  for (const [args, kept] of edits) {
    const edit = pngmill(args);
    assert.strictEqual(edit.status, 0, edit.stderr);
    const out = fs.readFileSync(path.join(dir, args[2]));
    // sBIT of RGBA pixels is written from its value, at libpng's place for it.
    const types = readChunks(out).map((c) => c.type).filter((t) => !['IHDR', 'IDAT', 'IEND'].includes(t));
    assert.deepStrictEqual(args[0] === 'convert' ? types.sort() : types, args[0] === 'convert' ? kept.sort() : kept, args[0]);
    const dropped = edit.stdout.split('\n').filter((l) => /dropped/.test(l)).map((l) => /dropped (\w{4})/.exec(l)[1]);
    assert.deepStrictEqual(dropped, ['prVT', 'miDT', 'enDT'], args[0]);
  }
  const sbit = readChunks(fs.readFileSync(path.join(dir, 'out/every-rgba8.png'))).find((c) => c.type === 'sBIT');
  assert.deepStrictEqual([...sbit.data], [5, 6, 5, 8]);
});

test('recompress and frames on a terminal draw a live progress line', { skip: !hasPython() && 'python3 is needed for a pseudo-terminal' }, () => {
  write('tty/a.png', fixtures.rgba);
  write('tty/b.png', fixtures.rgb16);
  // python3's pty module gives the tool a terminal as its standard output.
  // In the sanitizer run python itself runs without the sanitizer runtime,
  // and hands it on to the tool.
  const script = [
    'import os, pty, sys',
    "preload = os.environ.pop('PNGMILL_CHILD_PRELOAD', '')",
    "if preload: os.environ['LD_PRELOAD'] = preload",
    'sys.exit(pty.spawn(sys.argv[1:]) >> 8)',
  ].join('\n');
  const run = pngmill(['recompress', 'tty', '--out', 'tty-out'], {
    command: ['python3', '-c', script, process.execPath, bin],
    env: { LD_PRELOAD: '', PNGMILL_CHILD_PRELOAD: process.env.LD_PRELOAD || '' },
  });
  assert.strictEqual(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, /\r\u001b\[K\[#+\] 2\/2 files {2}saved [\d.]+ k?B {2}[\d.]+ [kMG]?B\/s {2}ETA 0:00/);
  assert.match(run.stdout, /2 files: 2 written/);
  assert.doesNotMatch(run.stdout, /\[1\/2\] /, 'no per-file lines on a terminal');

  const frames = pngmill(['frames', 'anim/anim.png', 'tty-frames'], {
    command: ['python3', '-c', script, process.execPath, bin],
    env: { LD_PRELOAD: '', PNGMILL_CHILD_PRELOAD: process.env.LD_PRELOAD || '' },
  });
  assert.strictEqual(frames.status, 0, frames.stdout + frames.stderr);
  assert.match(frames.stdout, /\r\u001b\[K\[#+\] 3\/3 frames {2}[\d.]+ frames\/s {2}ETA 0:00/);
  assert.doesNotMatch(frames.stdout, /\[1\/3\] /, 'no per-frame lines on a terminal');
});

function hasPython() {
  const env = { ...process.env, LD_PRELOAD: '' };
  return spawnSync('python3', ['-c', 'import pty'], { stdio: 'ignore', env }).status === 0;
}
