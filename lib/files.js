'use strict';
// readFile and writeFile. A write goes to a temporary file in the target's
// folder, flushed to disk and then renamed over the target, so that a failure
// or a crash at any point leaves either the old file or the new one, never a
// half-written one. Only regular files are read, and replaced: a FIFO would
// block the read for good, /dev/zero would never end, and renaming over a
// link, a FIFO or a device would put a file where the caller had something
// else.
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { fileURLToPath } = require('url');
const { decodeAsync } = require('./decode');
const { encodeAsync } = require('./encode');
const { invalidType, invalidValue, outOfRange, aboutFile } = require('./errors');
const v = require('./validate');

function filePath(value, name) {
  if (value instanceof URL) return fileURLToPath(value);
  if (typeof value === 'string' && value !== '') return value;
  if (Buffer.isBuffer(value)) return value.toString();
  throw invalidType(name, 'of type string or an instance of Buffer or URL', value);
}

// What a read is capped at: what fs.readFile itself reads at most.
const MAX_READ = 2 ** 31 - 1;

function kindOf(stat) {
  if (stat.isDirectory()) return 'a folder';
  if (stat.isSymbolicLink()) return 'a symbolic link';
  if (stat.isFIFO()) return 'a FIFO';
  if (stat.isCharacterDevice() || stat.isBlockDevice()) return 'a device';
  if (stat.isSocket()) return 'a socket';
  return 'not a regular file';
}

// The whole of a regular file, opened without blocking (a FIFO would wait for
// a writer) and read up to the size it had when opened.
async function readRegular(name) {
  const handle = await fs.promises.open(name, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    const stat = await handle.stat();
    if (!stat.isFile()) throw invalidValue('path', `must name a regular file, not ${kindOf(stat)}`, name);
    if (stat.size > MAX_READ) throw outOfRange(`the size of the file at "path"`, `<= ${MAX_READ} bytes`, stat.size);
    const bytes = Buffer.allocUnsafe(stat.size);
    let at = 0;
    while (at < bytes.length) {
      const { bytesRead } = await handle.read(bytes, at, bytes.length - at, at);
      if (bytesRead === 0) break;
      at += bytesRead;
    }
    return at === bytes.length ? bytes : bytes.subarray(0, at);
  } finally {
    await handle.close();
  }
}

async function readFile(file, options) {
  v.options('readFile', options);
  const name = filePath(file, 'path');
  const bytes = await readRegular(name);
  return decodeAsync(bytes, options).catch((err) => { throw aboutFile(err, name); });
}

async function writeFile(file, image, options) {
  v.options('writeFile', options);
  const name = filePath(file, 'path');
  const target = path.resolve(name);
  // A folder is left to the rename, which fails with EISDIR.
  const existing = await fs.promises.lstat(target).catch(() => null);
  if (existing && !existing.isFile() && !existing.isDirectory()) {
    throw invalidValue('path', `names ${kindOf(existing)}; writeFile replaces only a regular file`, name);
  }
  const png = await encodeAsync(image, options).catch((err) => { throw aboutFile(err, name); });
  // Created with O_EXCL ('wx'): a name someone else made first is never opened.
  const temporary = path.join(path.dirname(target),
    `.${path.basename(target)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  // A file that is replaced keeps its permissions.
  const mode = existing && existing.isFile() ? existing.mode & 0o7777 : 0o666;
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
