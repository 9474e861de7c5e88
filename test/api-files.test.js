'use strict';
// readFile and writeFile with real files: a write replaces its target in one
// rename, keeps the target's permissions, and leaves nothing behind when it
// fails.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { pathToFileURL } = require('url');
const { readFile, writeFile, decode, PngError } = require('..');
const { read } = require('./helpers/suite');

test('writeFile then readFile round-trips, by path and by file URL, replacing an existing file', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-files-'));
  const target = path.join(dir, 'image.png');
  fs.writeFileSync(target, 'old contents');
  fs.chmodSync(target, 0o640);
  const image = decode(read('basn3p04.png'));
  await writeFile(target, image);
  assert.deepStrictEqual(fs.readdirSync(dir), ['image.png'], 'no temporary file left');
  assert.strictEqual(fs.statSync(target).mode & 0o777, 0o640, 'permissions kept');
  assert.deepStrictEqual((await readFile(target)).data, image.data);
  assert.deepStrictEqual((await readFile(pathToFileURL(target), { format: 'rgba8' })).data,
    decode(read('basn3p04.png'), { format: 'rgba8' }).data);
  fs.rmSync(dir, { recursive: true });
});

test('a failed write leaves the old file as it was and no temporary file; read errors pass through', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-files-'));
  const target = path.join(dir, 'image.png');
  fs.writeFileSync(target, 'old contents');
  // The encoder refuses the ICC profile after the arguments were accepted.
  const image = { width: 1, height: 1, data: Buffer.alloc(3), iccProfile: { name: 'bad', data: Buffer.alloc(3) } };
  await assert.rejects(writeFile(target, image), PngError);
  // The target is a directory: the rename fails after the data was written.
  fs.mkdirSync(path.join(dir, 'folder.png'));
  // The errors name the target, not the temporary file.
  const folder = path.join(dir, 'folder.png');
  await assert.rejects(writeFile(folder, { width: 1, height: 1, data: Buffer.alloc(3) }),
    { code: 'EISDIR', path: folder, message: `EISDIR: illegal operation on a directory, write '${folder}'` });
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['folder.png', 'image.png']);
  assert.strictEqual(fs.readFileSync(target, 'utf8'), 'old contents');
  const missing = path.join(dir, 'missing', 'x.png');
  await assert.rejects(writeFile(missing, { width: 1, height: 1, data: Buffer.alloc(3) }),
    { code: 'ENOENT', path: missing, message: `ENOENT: no such file or directory, write '${missing}'` });
  await assert.rejects(writeFile('bad-icc.png', image),
    { name: 'PngError', code: 'ERR_PNG_ENCODE', path: 'bad-icc.png', message: /^Cannot encode PNG 'bad-icc\.png': / });
  await assert.rejects(readFile(path.join(dir, 'none.png')), { code: 'ENOENT' });
  // "Not a PNG file" once, with the file.
  await assert.rejects(readFile(target), { name: 'PngError', code: 'ERR_PNG_SIGNATURE', path: target, message: `Not a PNG file '${target}'` });
  fs.rmSync(dir, { recursive: true });
});
