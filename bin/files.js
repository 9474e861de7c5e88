'use strict';
// Files for the commands: the inputs a list of files and folders stands for,
// the one-line reason for any failure, and a write that replaces a file only
// once the new one is complete.
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { promisify } = require('util');

// A failure that is already phrased for the user (no code to add).
class InputError extends Error {}

const FS_REASONS = {
  ENOENT: 'no such file or folder',
  EISDIR: 'is a folder, not a file',
  ENOTDIR: 'a part of the path is a file, not a folder',
  EACCES: 'permission denied',
  EPERM: 'operation not permitted',
  EROFS: 'read-only file system',
  ENOSPC: 'no space left on the device',
  EDQUOT: 'disk quota exceeded',
  ENAMETOOLONG: 'file name too long',
  EMFILE: 'too many open files',
  ELOOP: 'too many symbolic links',
  EXDEV: 'cannot rename across file systems',
  EBUSY: 'resource busy',
};

// One line, no stack: the library's PngError with its code and libpng's
// reason, a file-system error in plain words with its code, an argument error
// of the library as its message.
function reason(err) {
  if (err instanceof InputError) return err.message;
  if (err && err.name === 'PngError') {
    return `${err.message} [${err.code}]`;
  }
  if (err && typeof err.code === 'string' && err.syscall) return `${FS_REASONS[err.code] || err.message} [${err.code}]`;
  if (err && typeof err.code === 'string' && err.code.startsWith('ERR_')) {
    return `${String(err.message).split('\n')[0]} [${err.code}]`;
  }
  return String((err && err.message) || err).split('\n')[0];
}

const isPngName = (name) => /\.png$/i.test(name);

// What a file that is not a regular file is, for messages.
function kindOf(stat) {
  if (stat.isDirectory()) return 'a folder';
  if (stat.isSymbolicLink()) return 'a symbolic link';
  if (stat.isFIFO()) return 'a FIFO';
  if (stat.isCharacterDevice() || stat.isBlockDevice()) return 'a device';
  if (stat.isSocket()) return 'a socket';
  return 'not a regular file';
}

// The files named by `args`: a file as it is, a folder as every .png file in
// it and its subfolders (sorted, hidden entries skipped). Each entry is
// { file, rel, size } where `rel` is the file's path below the folder it was
// found in (its own name for a file given directly). Names that cannot be
// read come back in `missing` with their reason. Folders in `skip` (absolute
// paths: the output folder of a batch) are not entered.
//
// A name given on the command line is followed if it is a symbolic link
// (the user named it). Inside a folder no symbolic link is followed, to a
// folder or to a file: a link to `.` would make the walk endless, and a link
// out of the folder would take a batch (and --in-place) to files the folder
// does not hold. Such links, and .png names that are FIFOs, devices or
// sockets, come back in `skipped` with what they are.
function collect(args, { skip = [] } = {}) {
  const files = [];
  const missing = [];
  const skipped = [];
  const walk = (dir, rel) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch (err) {
      missing.push({ file: dir, reason: reason(err) });
      return;
    }
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const entry of entries) {
      if (entry.name.startsWith('.')) continue;
      const full = path.join(dir, entry.name);
      const below = path.join(rel, entry.name);
      // The entry itself, not what a link points to.
      let stat;
      try {
        stat = fs.lstatSync(full);
      } catch (err) {
        missing.push({ file: full, reason: reason(err) });
        continue;
      }
      if (stat.isDirectory()) {
        if (!skip.includes(path.resolve(full))) walk(full, below);
      } else if (stat.isSymbolicLink()) {
        skipped.push({ file: full, reason: 'skipped: a symbolic link (links inside a folder are not followed)' });
      } else if (isPngName(entry.name)) {
        if (stat.isFile()) files.push({ file: full, rel: below, size: stat.size });
        else skipped.push({ file: full, reason: `skipped: ${kindOf(stat)}, not a regular file` });
      }
    }
  };
  for (const arg of args) {
    let stat;
    try {
      stat = fs.statSync(arg);
    } catch (err) {
      missing.push({ file: arg, reason: reason(err) });
      continue;
    }
    if (stat.isDirectory()) walk(arg, '');
    else if (stat.isFile()) files.push({ file: arg, rel: path.basename(arg), size: stat.size });
    else missing.push({ file: arg, reason: `is ${kindOf(stat)}, not a regular file` });
  }
  return { files, missing, skipped };
}

// What a read is capped at: what fs.readFile itself reads at most.
const MAX_READ = 2 ** 31 - 1;

// Which file a name stood for when it was read, to tell before renaming over
// it that it is still that file (another program may have replaced or
// changed it meanwhile).
const identityOf = (stat) => ({ dev: stat.dev, ino: stat.ino, size: stat.size, mtimeMs: stat.mtimeMs });
const sameFile = (stat, identity) => stat.isFile() && stat.dev === identity.dev && stat.ino === identity.ino &&
  stat.size === identity.size && stat.mtimeMs === identity.mtimeMs;

// Reads a regular file whole: { bytes, identity }. It is opened without
// blocking (a FIFO would wait for a writer, deaf to Ctrl-C), checked to be a
// regular file of at most MAX_READ bytes, and read up to the size it had
// then (a file that grows meanwhile is not followed).
async function readInput(file) {
  const handle = await fs.promises.open(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    const stat = await handle.stat();
    if (stat.isDirectory()) throw new InputError('is a folder; give a PNG file');
    if (!stat.isFile()) throw new InputError(`is ${kindOf(stat)}, not a regular file`);
    if (stat.size > MAX_READ) throw new InputError(`is ${stat.size} bytes, more than the ${MAX_READ} read at most`);
    const bytes = Buffer.allocUnsafe(stat.size);
    let at = 0;
    while (at < bytes.length) {
      const { bytesRead } = await handle.read(bytes, at, bytes.length - at, at);
      if (bytesRead === 0) break;
      at += bytesRead;
    }
    return { bytes: at === bytes.length ? bytes : bytes.subarray(0, at), identity: identityOf(stat) };
  } finally {
    await handle.close();
  }
}

// Temporary files that exist, removed if the process is interrupted. Each is
// created synchronously and listed in the same turn, so that a signal
// handler (which runs between turns) never misses one.
const pending = new Set();

function removePending() {
  for (const file of pending) {
    try {
      fs.unlinkSync(file);
    } catch {
      // Already renamed.
    }
  }
  pending.clear();
}

// Any way out (process.exit on a closed pipe, an uncaught exception) runs
// the exit handlers, which may still unlink synchronously.
process.on('exit', removePending);

const write = promisify(fs.write);
const fsync = promisify(fs.fsync);
const close = promisify(fs.close);

// Writes `bytes` to a temporary file beside `target`, flushes it and renames
// it over `target`: a failure at any point leaves the old file (or none) in
// place, never a part of the new one. A replaced file keeps its permissions.
// Only a regular file is replaced (never a link, a FIFO, a device or a
// folder); with `expect` (the identity of the input read), only that very
// file, unchanged since it was read.
async function replaceFile(target, bytes, { expect } = {}) {
  const existing = fs.lstatSync(target, { throwIfNoEntry: false });
  if (existing && !existing.isFile()) throw new InputError(`is ${kindOf(existing)}; only a regular file is replaced`);
  const dir = path.dirname(target);
  const temporary = path.join(dir, `.${path.basename(target)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  let fd = fs.openSync(temporary, 'wx', existing ? existing.mode & 0o7777 : 0o666);
  pending.add(temporary);
  try {
    for (let at = 0; at < bytes.length;) at += (await write(fd, bytes, at, bytes.length - at)).bytesWritten;
    await fsync(fd);
    await close(fd);
    fd = -1;
    const now = expect && fs.lstatSync(target, { throwIfNoEntry: false });
    if (expect && !(now && sameFile(now, expect))) {
      throw new InputError('was changed or replaced by another program since it was read; left as it is');
    }
    await fs.promises.rename(temporary, target);
  } catch (err) {
    if (fd >= 0) await close(fd).catch(() => {});
    try {
      fs.unlinkSync(temporary);
    } catch {
      // Renamed after all, or removed by the interrupt handler.
    }
    throw err;
  } finally {
    pending.delete(temporary);
  }
}

module.exports = { InputError, reason, collect, readInput, replaceFile, removePending, MAX_READ };
