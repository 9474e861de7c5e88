'use strict';
// `pngmill optimize`: makes each file as small as the library's optimizer
// can, losslessly, and keeps the result only when it is smaller and, decoded
// again, gives exactly the input's pixels. Files run --jobs at a time; every
// trial of every file is a job on the thread pool.
const fs = require('fs');
const path = require('path');
const png = require('../..');
const args = require('../args');
const { InputError, collect, reason, replaceFile } = require('../files');
const { cores, parseJobs, MAX_JOBS } = require('../jobs');
const { Progress } = require('../progress');
const { bytes, seconds, percent } = require('../table');

const usage = 'pngmill optimize <file|dir>... (--out DIR | --in-place) [-o 0-6|max] [--strip safe] ' +
  '[--alpha] [--no-reduce] [--interlace keep|on|off] [--jobs N]';
const help = `Makes PNG files smaller without changing their pixels: the lossless
reductions (16 to 8 bits, colour to grey, alpha dropped or turned into one
transparent colour, a palette, smaller palettes and depths), several row
filter strategies and deflate efforts are tried and the smallest result is
kept. Every chunk stays, as it is and in its place (bKGD and sBIT follow the
new format). Each new file is decoded and compared with the original before
it is written, and written only if it is smaller, through a temporary file
renamed into place: an interrupted run leaves every file whole. An animated
file is left as it is. A folder stands for every .png file in it and below it.

  --out DIR          write the results into DIR (the folders below a folder
                     given are made again there); a file that is not made
                     smaller is copied there as it is
  --in-place         replace the files themselves
  -o, --level L      0 (fastest) to 6, or max (zopfli on the best trials);
                     default 2
  --strip safe       also drop the chunks that do not change how the image
                     looks: text, tIME and private chunks
  --alpha            let the colour of fully transparent pixels change
  --no-reduce        keep each file's format: filters and deflate only
  --interlace M      keep (default), on or off (Adam7)
  -j, --jobs N       files in flight at once (default: the number of cores,
                     here ${cores()})

pngmill recompress stays for what it does differently: zlib and libpng
settings of the encoder, for files whose chunks it can write.`;

const options = {
  out: { type: 'string' },
  'in-place': { type: 'boolean' },
  level: { type: 'string', short: 'o' },
  strip: { type: 'string' },
  alpha: { type: 'boolean' },
  'no-reduce': { type: 'boolean' },
  interlace: { type: 'string' },
  jobs: { type: 'string', short: 'j' },
};

const INTERLACE = { keep: 'keep', on: true, off: false };

function prepare(values) {
  if (values.out !== undefined && values['in-place']) throw new args.UsageError('give either --out DIR or --in-place, not both');
  if (values.out === undefined && !values['in-place']) throw new args.UsageError('give --out DIR or --in-place');
  let jobs = cores();
  if (values.jobs !== undefined) {
    jobs = parseJobs(values.jobs);
    if (jobs === null) throw new args.UsageError(`--jobs takes a whole number from 1 to ${MAX_JOBS}, got '${values.jobs}'`);
  }
  let level = 2;
  if (values.level !== undefined) {
    if (values.level === 'max') level = 'max';
    else if (/^[0-6]$/.test(values.level)) level = Number(values.level);
    else throw new args.UsageError(`-o takes 0 to 6 or max, got '${values.level}'`);
  }
  if (values.strip !== undefined && values.strip !== 'safe' && values.strip !== 'none') {
    throw new args.UsageError(`--strip takes safe or none, got '${values.strip}'`);
  }
  const interlace = values.interlace === undefined ? 'keep' : INTERLACE[values.interlace];
  if (interlace === undefined) throw new args.UsageError(`--interlace takes keep, on or off, got '${values.interlace}'`);
  return {
    outDir: values.out,
    jobs,
    settings: {
      level,
      strip: values.strip || 'none',
      alpha: Boolean(values.alpha),
      reduce: !values['no-reduce'],
      interlace,
    },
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

// The same 16-bit RGBA, the colour under alpha 0 aside when it may change.
function samePixels(a, b, alpha) {
  if (a.width !== b.width || a.height !== b.height) return false;
  if (!alpha) return a.data.equals(b.data);
  for (let i = 0; i < a.data.length; i += 8) {
    const transparent = a.data[i + 6] === 0 && a.data[i + 7] === 0;
    if (transparent ? b.data[i + 6] !== 0 || b.data[i + 7] !== 0 : a.data.compare(b.data, i, i + 8, i, i + 8) !== 0) {
      return false;
    }
  }
  return true;
}

const describe = (h) => `${h.colorType} ${h.bitDepth}-bit${h.interlaced ? ' interlaced' : ''}`;

async function optimizeOne(entry, target, plan) {
  const original = await fs.promises.readFile(entry.file);
  const kept = (why) => ({ before: original.length, after: original.length, outcome: `kept (${why})`, original });
  const result = await png.optimizeAsync(original, plan.settings);
  if (result === original) return kept('not smaller');
  const [before, after] = await Promise.all([
    png.decodeAsync(original, { format: 'rgba16' }),
    png.decodeAsync(result, { format: 'rgba16' }),
  ]);
  if (!samePixels(before, after, plan.settings.alpha)) {
    throw new InputError('the new file does not decode to the same pixels; the original is kept');
  }
  await replaceFile(target, result);
  const [from, to] = [png.readHeader(original), png.readHeader(result)];
  const how = describe(from) === describe(to) ? describe(to) : `${describe(from)} -> ${describe(to)}`;
  return { before: original.length, after: result.length, outcome: `written (${how})` };
}

async function run({ prepared: plan, positionals, out, fail }) {
  const skip = plan.outDir === undefined ? [] : [path.resolve(plan.outDir)];
  const { files, missing } = collect(positionals, { skip });
  for (const { file, reason: why } of missing) fail(file, why);
  const started = Date.now();

  const targets = new Map();
  const work = [];
  for (const entry of files) {
    let target;
    try {
      target = plan.outDir === undefined ? fs.realpathSync(entry.file) : path.resolve(plan.outDir, entry.rel);
    } catch (err) {
      fail(entry.file, reason(err));
      continue;
    }
    if (targets.has(target)) {
      fail(entry.file, `would be written to the same file as ${targets.get(target)}`);
      continue;
    }
    targets.set(target, entry.file);
    work.push({ entry, target });
  }

  const progress = new Progress({ total: work.length, totalBytes: work.reduce((n, w) => n + w.entry.size, 0) });
  const inFlight = limiter(plan.jobs);
  const totals = { files: 0, written: 0, kept: 0, before: 0, after: 0 };
  const failed = [];
  await Promise.all(work.map(({ entry, target }) => inFlight(async () => {
    try {
      const sameFile = plan.outDir === undefined || target === fs.realpathSync(entry.file);
      if (plan.outDir !== undefined) await fs.promises.mkdir(path.dirname(target), { recursive: true });
      const result = await optimizeOne(entry, target, plan);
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
      progress.fail(entry.file, entry.size, `pngmill optimize: ${entry.file}: ${reason(err)}`);
    }
  })));
  progress.finish();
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
