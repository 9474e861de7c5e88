'use strict';
// Unknown option keys: every public function refuses a key it does not have,
// naming the key, the function and, where one is close, the option meant,
// before anything is read or written.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const png = require('..');

const file = fs.readFileSync(path.join(__dirname, 'fixtures', 'pngsuite', 'basn2c08.png'));
const image = png.decode(file);
const animation = { width: 2, height: 2, frames: [{ data: Buffer.alloc(16) }] };
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-options-'));
const target = path.join(dir, 'out.png');
const source = path.join(dir, 'in.png');
fs.writeFileSync(source, file);
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// One row per public function: how to call it with `options`, a key it does
// not have and the suggestion its error gives (null: the list of its options).
const first = (iterator) => iterator.next();
const ROWS = [
  ['decode', (o) => png.decode(file, o), 'colorType', "format: 'rgba8'"],
  ['decodeAsync', (o) => png.decodeAsync(file, o), 'fromat', "'format'"],
  ['decodeInto', (o) => png.decodeInto(file, Buffer.alloc(1 << 16), o), 'fromat', "'format'"],
  ['decodeIntoAsync', (o) => png.decodeIntoAsync(file, Buffer.alloc(1 << 16), o), 'fromat', "'format'"],
  ['readHeader', (o) => png.readHeader(file, o), 'format', null],
  ['readFile', (o) => png.readFile(source, o), 'Format', "'format'"],
  ['encode', (o) => png.encode(image, o), 'compressionLevel', "'level'"],
  ['encodeAsync', (o) => png.encodeAsync(image, o), 'filters', "'filter'"],
  ['writeFile', (o) => png.writeFile(target, image, o), 'interlaced', "'interlace'"],
  ['crop', (o) => png.crop(image, { width: 8, height: 8, ...o }), 'left', "'x'"],
  ['canvas', (o) => png.canvas(image, { width: 8, height: 8, ...o }), 'color', "'background'"],
  ['extend', (o) => png.extend(image, { top: 1, ...o }), 'botom', "'bottom'"],
  ['fill', (o) => png.fill(image, { color: [0, 0, 0], ...o }), 'background', "'color'"],
  ['copy', (o) => png.copy(image, image, o), 'destX', "'targetX'"],
  ['decodeFrames', (o) => png.decodeFrames(file, o), 'compse', "'compose'"],
  ['decodeFramesAsync', (o) => png.decodeFramesAsync(file, o), 'composed', "'compose'"],
  ['iterateFrames', (o) => first(png.iterateFrames(file, o)), 'animated', "'compose'"],
  ['iterateFramesAsync', (o) => first(png.iterateFramesAsync(file, o)), 'frames', null],
  ['encodeAnimation', (o) => png.encodeAnimation(animation, o), 'optimise', "'optimize'"],
  ['encodeAnimationAsync', (o) => png.encodeAnimationAsync(animation, o), 'delay', null],
  ['optimize', (o) => png.optimize(file, o), 'filter', "'filters'"],
  ['optimizeAsync', (o) => png.optimizeAsync(file, o), 'strp', "'strip'"],
];
// Public functions that take no options.
const WITHOUT_OPTIONS = ['isPng'];

async function refusal(call, options) {
  try {
    await call(options);
  } catch (err) {
    return err;
  }
  return null;
}

test('every public function has a row', () => {
  const exported = Object.keys(png).filter((k) => !k.startsWith('__native_') && typeof png[k] === 'function' &&
    k !== 'PngError' && k !== 'default');
  const rows = ROWS.map((r) => r[0]);
  for (const name of exported.filter((k) => !WITHOUT_OPTIONS.includes(k))) {
    assert.ok(rows.includes(name), `${name} has no row: give its option keys a row of OPTION_KEYS in lib/validate.js ` +
      'and it one here (or list it in WITHOUT_OPTIONS)');
  }
  assert.deepStrictEqual(rows.filter((name) => !exported.includes(name)), [], 'rows of functions no longer exported');
});

test('an unknown key is refused with the option meant, by every public function', async () => {
  for (const [name, call, key, meant] of ROWS) {
    const err = await refusal(call, { [key]: 1 });
    assert.ok(err instanceof TypeError, `${name}: ${err}`);
    assert.strictEqual(err.code, 'ERR_INVALID_ARG_VALUE', name);
    const tail = meant ? `did you mean ${meant}?` : 'its options are ';
    assert.ok(err.message.startsWith(`'${key}' is not an option of ${name}; ${tail}`), `${name}: ${err.message}`);
  }
  assert.ok(!fs.existsSync(target), 'writeFile refused its options before writing');
  assert.deepStrictEqual(fs.readdirSync(dir), ['in.png']);
});

test('an unknown key is refused whatever its value; known keys and no options pass', async () => {
  assert.throws(() => png.crop(image, { left: undefined }), /'left' is not an option of crop; did you mean 'x'\?/);
  assert.throws(() => png.crop(image, { x: 0, y: 0, wdth: 4 }), /'wdth' is not an option of crop; did you mean 'width'\?/);
  assert.throws(() => png.encode(image, { speed: 1 }),
    /^TypeError: 'speed' is not an option of encode; its options are 'level', 'filter', 'strategy', 'interlace', 'engine'$/m);
  // extend has 'left': the hint crop gives for it is crop's alone.
  assert.strictEqual(png.extend(image, { left: 2 }).width, image.width + 2);
  assert.strictEqual(png.crop(image, { x: 1, y: 1, width: 2, height: 3 }).height, 3);
  assert.strictEqual((await png.decodeAsync(file)).width, image.width);
});

test('the option keys of every function are those index.d.ts declares for it', () => {
  const ts = require('typescript');
  const { OPTION_KEYS } = require('../lib/validate');
  const file = path.join(__dirname, '..', 'index.d.ts');
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: [] });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  // The properties of each function's last parameter, its options (crop's
  // is named rectangle).
  const declared = {};
  source.forEachChild((node) => {
    if (!ts.isFunctionDeclaration(node) || !node.name || node.name.text.startsWith('__native_')) return;
    const last = node.parameters[node.parameters.length - 1];
    if (!last || !['options', 'rectangle'].includes(last.name.getText(source))) return;
    const type = checker.getNonNullableType(checker.getTypeAtLocation(last));
    declared[node.name.text] = checker.getPropertiesOfType(type).map((p) => p.name).sort();
  });
  const table = Object.fromEntries(Object.entries(OPTION_KEYS).map(([fn, keys]) => [fn, [...keys].sort()]));
  assert.deepStrictEqual(table, declared);
});
