'use strict';
// Files for the commands: the inputs a list of files and folders stands for,
// the one-line reason for any failure, and a write that replaces a file only
// once the new one is complete.
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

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

// The files named by `args`: a file as it is, a folder as every .png file in
// it and its subfolders (sorted, hidden entries skipped). Each entry is
// { file, rel, size } where `rel` is the file's path below the folder it was
// found in (its own name for a file given directly). Names that cannot be
// read come back in `missing` with their reason. Folders in `skip` (absolute
// paths: the output folder of a batch) are not entered.
function collect(args, { skip = [] } = {}) {
  const files = [];
  const missing = [];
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
      let stat;
      try {
        stat = fs.statSync(full);
      } catch (err) {
        missing.push({ file: full, reason: reason(err) });
        continue;
      }
      if (stat.isDirectory()) {
        if (!skip.includes(path.resolve(full))) walk(full, below);
      }
      else if (stat.isFile() && isPngName(entry.name)) files.push({ file: full, rel: below, size: stat.size });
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
    else files.push({ file: arg, rel: path.basename(arg), size: stat.size });
  }
  return { files, missing };
}

// Reads a file that must be a regular file (a folder gets a clear reason
// instead of EISDIR from deep inside).
function readInput(file) {
  const stat = fs.statSync(file);
  if (stat.isDirectory()) throw new InputError('is a folder; give a PNG file');
  return fs.readFileSync(file);
}

// Temporary files being written, removed if the process is interrupted.
const pending = new Set();

function removePending() {
  for (const file of pending) {
    try {
      fs.unlinkSync(file);
    } catch {
      // Already renamed or never created.
    }
  }
  pending.clear();
}

// Writes `bytes` to a temporary file beside `target`, flushes it and renames
// it over `target`: a failure at any point leaves the old file (or none) in
// place, never a part of the new one. A replaced file keeps its permissions.
async function replaceFile(target, bytes) {
  const dir = path.dirname(target);
  const temporary = path.join(dir, `.${path.basename(target)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  const mode = await fs.promises.stat(target).then((s) => s.mode & 0o7777, () => 0o666);
  let handle;
  pending.add(temporary);
  try {
    handle = await fs.promises.open(temporary, 'wx', mode);
    await handle.writeFile(bytes);
    await handle.sync();
    await handle.close();
    handle = undefined;
    await fs.promises.rename(temporary, target);
  } catch (err) {
    if (handle) await handle.close().catch(() => {});
    await fs.promises.unlink(temporary).catch(() => {});
    throw err;
  } finally {
    pending.delete(temporary);
  }
}

module.exports = { InputError, reason, collect, readInput, replaceFile, removePending };
