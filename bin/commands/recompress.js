'use strict';
// `pngmill recompress`: writes each file again with other zlib settings and
// keeps the result only when it is smaller and, decoded again, gives exactly
// the same pixels, format and chunks. Files run --jobs at a time, their
// decodes and encodes on the thread pool.
const fs = require('fs');
const path = require('path');
const { isDeepStrictEqual } = require('util');
const png = require('../..');
const args = require('../args');
const { chunkTypes } = require('../chunks');
const { InputError, collect, readInput, reason, replaceFile } = require('../files');
const { OPTIONS, settingsFrom, encodeOptions, tryAllSettings, describe } = require('../encode-options');
const { cores, parseJobs, MAX_JOBS } = require('../jobs');
const { Progress } = require('../progress');
const { bytes, seconds, percent } = require('../table');

const usage = 'pngmill recompress <file|dir>... (--out DIR | --in-place) [--level 0-9] [--filter F[,F...]] ' +
  '[--strategy S] [--engine E] [--jobs N] [--try-all] [--force]';
const help = `Compresses PNG files again without changing them: the pixels, the format,
the interlacing and every chunk stay as they are, each on its side of PLTE
and the image data (an animated file is left alone). Each new file is
decoded and compared with the original before it is written, and it is
written only if it is smaller (or with --force), through a temporary file
renamed into place. A folder stands for every .png file in it and below it.

  --out DIR         write the results into DIR (the folders below a folder
                    given are made again there); a file that is not made
                    smaller is copied there as it is
  --in-place        replace the files themselves
  --level N         zlib level 0-9 (default 6; 9 with --try-all)
  --filter F        adaptive (default), none, sub, up, average, paeth, or a
                    list such as sub,up for libpng to choose among per row
  --strategy S      zlib strategy: default, filtered, huffman, rle (default:
                    libpng's choice); writes with libpng
  --engine E        fast (the default: the module's own filters and
                    libdeflate, on several threads) or libpng
  --try-all         encode with every filter on both engines and every
                    strategy, and keep the smallest result
  --force           write the result even when it is not smaller
  -j, --jobs N      files in flight at once (default: the number of cores,
                    here ${cores()})`;

const options = {
  ...OPTIONS,
  out: { type: 'string', short: 'o' },
  'in-place': { type: 'boolean' },
  jobs: { type: 'string', short: 'j' },
  'try-all': { type: 'boolean' },
  force: { type: 'boolean' },
};

// acTL, fcTL and fdAT: an animated file is kept whole. Written again as a
// still image it would lose every frame after the first.
const ANIMATION_CHUNKS = ['acTL', 'fcTL', 'fdAT'];

function prepare(values) {
  if (values.out !== undefined && values['in-place']) throw new args.UsageError('give either --out DIR or --in-place, not both');
  if (values.out === undefined && !values['in-place']) throw new args.UsageError('give --out DIR or --in-place');
  let jobs = cores();
  if (values.jobs !== undefined) {
    jobs = parseJobs(values.jobs);
    if (jobs === null) throw new args.UsageError(`--jobs takes a whole number from 1 to ${MAX_JOBS}, got '${values.jobs}'`);
  }
  const settings = settingsFrom(values);
  return {
    outDir: values.out,
    jobs,
    settings,
    candidates: values['try-all'] ? tryAllSettings(settings) : [settings],
    force: Boolean(values.force),
  };
}

// At most `n` tasks at once, started in the order asked.
function limiter(n) {
  let active = 0;
  const waiting = [];
  const next = () => {
    if (active >= n || waiting.length === 0) return;
    active++;
    const { task, resolve, reject } = waiting.shift();
    task().then(resolve, reject).finally(() => {
      active--;
      next();
    });
  };
  return (task) => new Promise((resolve, reject) => {
    waiting.push({ task, resolve, reject });
    next();
  });
}

// What must survive: everything decode reports but libpng's warnings, the
// chunks it keeps as bytes too.
function sameImage(a, b) {
  if (!a.data.equals(b.data)) return 'the pixels differ';
  for (const key of Object.keys(a)) {
    if (key === 'data' || key === 'warnings') continue;
    if (!isDeepStrictEqual(a[key], b[key])) return `${key} differs`;
  }
  return null;
}

// `sameFile`: the result replaces the input, which must then still be the
// file that was read.
async function recompressOne(entry, target, plan, pool, sameFile) {
  const { bytes: original, identity } = await readInput(entry.file);
  const kept = (why) => ({ before: original.length, after: original.length, outcome: `kept (${why})`, original });

  const types = chunkTypes(original);
  const image = await pool(() => png.decodeAsync(original));
  if (ANIMATION_CHUNKS.some((t) => types.has(t))) return kept('animated: recompress writes still images only');

  // Only the smallest result so far is held: --try-all on a large file makes
  // many encodes, and each one as large as the file.
  let best = null;
  await Promise.all(plan.candidates.map((settings, order) => pool(async () => {
    const bytes = await png.encodeAsync(image, encodeOptions(image, settings));
    // Ties go to the earlier combination, so the choice does not depend on
    // which encode finished first.
    if (!best || bytes.length < best.bytes.length || (bytes.length === best.bytes.length && order < best.order)) {
      best = { settings, bytes, order };
    }
  })));
  if (best.bytes.length >= original.length && !plan.force) {
    return kept(`not smaller: ${best.bytes.length} bytes`);
  }
  const again = await pool(() => png.decodeAsync(best.bytes));
  // A chunk libpng only warns about is written back as it was and warned
  // about again; other warnings (a damaged ancillary chunk skipped, data
  // after the image) would not come back, and the file is kept as it is.
  if (!isDeepStrictEqual(again.warnings, image.warnings)) {
    const lost = image.warnings.find((w) => !again.warnings.includes(w));
    return kept(lost ? `libpng: ${lost}` : `libpng on the new file: ${again.warnings.find((w) => !image.warnings.includes(w))}`);
  }
  const mismatch = sameImage(image, again);
  if (mismatch) throw new InputError(`the new file does not decode to the same image (${mismatch}); the original is kept`);
  await replaceFile(target, best.bytes, { expect: sameFile ? identity : undefined });
  const how = plan.candidates.length > 1 ? ` with ${describe(best.settings)}` : '';
  return { before: original.length, after: best.bytes.length, outcome: `written${how}` };
}

async function run({ prepared: plan, positionals, out, fail, note }) {
  const skip = plan.outDir === undefined ? [] : [path.resolve(plan.outDir)];
  const { files, missing, skipped } = collect(positionals, { skip });
  for (const { file, reason: why } of missing) fail(file, why);
  for (const { file, reason: why } of skipped) note(file, why);
  const started = Date.now();

  // Where each file goes; two inputs must not land on the same output.
  // --in-place writes to the name given, never through a link to the file
  // it points to (replaceFile refuses a link); two names of one file are
  // told apart by the file's real path.
  const targets = new Map();
  const work = [];
  for (const entry of files) {
    let target;
    let key;
    try {
      target = plan.outDir === undefined ? path.resolve(entry.file) : path.resolve(plan.outDir, entry.rel);
      key = plan.outDir === undefined ? fs.realpathSync(entry.file) : target;
    } catch (err) {
      fail(entry.file, reason(err));
      continue;
    }
    if (targets.has(key)) {
      fail(entry.file, `would be written to the same file as ${targets.get(key)}`);
      continue;
    }
    targets.set(key, entry.file);
    work.push({ entry, target });
  }

  const progress = new Progress({ total: work.length, totalBytes: work.reduce((n, w) => n + w.entry.size, 0) });
  // One pool of native jobs for every file's decodes and encodes, and as
  // many files in flight, so that --try-all on a few large files still fills
  // every thread.
  const pool = limiter(plan.jobs);
  const inFlight = limiter(plan.jobs);
  const totals = { files: 0, written: 0, kept: 0, before: 0, after: 0 };
  const failed = [];
  await Promise.all(work.map(({ entry, target }) => inFlight(async () => {
    try {
      const sameFile = plan.outDir === undefined || target === fs.realpathSync(entry.file);
      if (plan.outDir !== undefined) {
        await fs.promises.mkdir(path.dirname(target), { recursive: true });
        // A folder below DIR that is a symbolic link would take the write
        // out of DIR.
        const folder = path.join(fs.realpathSync(plan.outDir), path.dirname(entry.rel));
        if (fs.realpathSync(path.dirname(target)) !== folder) {
          throw new InputError(`${path.dirname(target)} is or passes through a symbolic link; nothing is written through one`);
        }
      }
      const result = await recompressOne(entry, target, plan, pool, sameFile);
      // In --out mode a file that was not made smaller goes there as it is,
      // so that the folder holds the whole set.
      if (result.original && !sameFile) await replaceFile(target, result.original);
      totals.files++;
      totals.before += result.before;
      totals.after += result.after;
      if (result.original) totals.kept++;
      else totals.written++;
      const where = sameFile || result.original ? '' : ` -> ${path.relative(process.cwd(), target) || target}`;
      progress.file({ name: entry.file, before: result.before, after: result.after, outcome: result.outcome + where });
    } catch (err) {
      failed.push(entry.file);
      progress.fail(entry.file, entry.size, `pngmill recompress: ${entry.file}: ${reason(err)}`);
    }
  })));
  progress.finish();
  // Already reported above, clear of the live line; counted for the list at the end.
  for (const file of failed) fail(file, null);

  const ms = Date.now() - started;
  const jobs = `${plan.jobs} job${plan.jobs === 1 ? '' : 's'}`;
  const all = files.length + missing.length;
  const failures = all > totals.files ? `, ${all - totals.files} failed` : '';
  out(`${all} file${all === 1 ? '' : 's'}: ${totals.written} written, ${totals.kept} kept as they were${failures}; ` +
    `${bytes(totals.before)} -> ${bytes(totals.after)} (${totals.before} -> ${totals.after} bytes), ` +
    `saved ${percent(totals.before, totals.after)}, in ${seconds(ms)} on ${jobs}`);
  if (plan.outDir !== undefined && totals.files > 0) out(`results in ${plan.outDir}`);
  return all;
}

module.exports = { usage, help, options, positionals: [1, Infinity], prepare, run };
