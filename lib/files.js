'use strict';
// readFile and writeFile. A write goes to a temporary file in the target's
// folder, flushed to disk and then renamed over the target, so that a failure
// or a crash at any point leaves either the old file or the new one, never a
// half-written one.
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { fileURLToPath } = require('url');
const { decodeAsync } = require('./decode');
const { encodeAsync } = require('./encode');
const { invalidType, aboutFile } = require('./errors');
const v = require('./validate');

function filePath(value, name) {
  if (value instanceof URL) return fileURLToPath(value);
  if (typeof value === 'string' && value !== '') return value;
  if (Buffer.isBuffer(value)) return value.toString();
  throw invalidType(name, 'of type string or an instance of Buffer or URL', value);
}

async function readFile(file, options) {
  v.options('readFile', options);
  const name = filePath(file, 'path');
  const bytes = await fs.promises.readFile(name);
  return decodeAsync(bytes, options).catch((err) => { throw aboutFile(err, name); });
}

async function writeFile(file, image, options) {
  v.options('writeFile', options);
  const name = filePath(file, 'path');
  const target = path.resolve(name);
  const png = await encodeAsync(image, options).catch((err) => { throw aboutFile(err, name); });
  const temporary = path.join(path.dirname(target),
    `.${path.basename(target)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  // A file that is replaced keeps its permissions.
  const mode = await fs.promises.stat(target).then((s) => s.mode & 0o7777, () => 0o666);
  let handle;
  try {
    handle = await fs.promises.open(temporary, 'wx', mode);
    await handle.writeFile(png);
    await handle.sync();
    await handle.close();
    handle = undefined;
    await fs.promises.rename(temporary, target);
  } catch (err) {
    if (handle) await handle.close().catch(() => {});
    await fs.promises.unlink(temporary).catch(() => {});
    // The temporary file's name means nothing to the caller: the target's does.
    throw aboutFile(err, target, temporary);
  }
}

module.exports = { readFile, writeFile };
