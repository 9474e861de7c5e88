'use strict';
// The CLI and readFile/writeFile on hostile file systems: folders with a link
// loop, a dangling link and a link to a file outside; FIFOs and devices as
// inputs and outputs; a file replaced while recompress --in-place works on
// it; Ctrl-C in the middle of a batch. Each command runs as a child process.
const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const png = require('..');
const { readInput, replaceFile } = require('../bin/files');

const bin = path.join(__dirname, '..', 'bin', 'pngmill.js');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-cli-files-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));

function pngmill(args, { env = {}, node = [] } = {}) {
  const r = spawnSync(process.execPath, [...node, bin, ...args], {
    cwd: dir, encoding: 'utf8', env: { ...process.env, ...env }, timeout: 60000,
  });
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

// Written without compression, so that recompress always makes it smaller.
function image(seed) {
  const data = Buffer.alloc(24 * 16 * 3);
  for (let i = 0; i < data.length; i++) data[i] = (i * seed) & 0xf0;
  return png.encode({ width: 24, height: 16, colorType: 'rgb', data }, { level: 0 });
}

// Every file below `root` (links as links, not followed), as relative paths.
function listing(root) {
  const out = [];
  const walk = (at, rel) => {
    for (const name of fs.readdirSync(at).sort()) {
      const full = path.join(at, name);
      const stat = fs.lstatSync(full);
      out.push(path.join(rel, name) + (stat.isSymbolicLink() ? ' -> link' : stat.isDirectory() ? '/' : ''));
      if (stat.isDirectory()) walk(full, path.join(rel, name));
    }
  };
  walk(root, '');
  return out;
}

const mkfifo = (file) => spawnSync('mkfifo', [file]).status === 0;

// tree/a.png, tree/sub/b.png, and the links: loop -> . , sub/up -> .. ,
// dangling.png -> a missing file, outside.png -> a file outside the tree.
const tree = path.join(dir, 'tree');
const outsideFile = path.join(dir, 'outside', 'o.png');
fs.mkdirSync(path.join(tree, 'sub'), { recursive: true });
fs.mkdirSync(path.dirname(outsideFile));
fs.writeFileSync(path.join(tree, 'a.png'), image(3));
fs.writeFileSync(path.join(tree, 'sub', 'b.png'), image(5));
fs.writeFileSync(outsideFile, image(7));
fs.symlinkSync('.', path.join(tree, 'loop'));
fs.symlinkSync('..', path.join(tree, 'sub', 'up'));
fs.symlinkSync('missing.png', path.join(tree, 'dangling.png'));
fs.symlinkSync(outsideFile, path.join(tree, 'outside.png'));
const hasFifo = mkfifo(path.join(tree, 'pipe.png'));
const outsideBytes = fs.readFileSync(outsideFile);
const treeBefore = listing(tree);

test('a folder walk follows no link: each file once, links and FIFOs noted, nothing written through a link', () => {
  const info = pngmill(['info', '--json', 'tree']);
  assert.strictEqual(info.status, 0, info.stderr);
  assert.deepStrictEqual(info.stdout.trim().split('\n').map((l) => JSON.parse(l).file),
    [path.join('tree', 'a.png'), path.join('tree', 'sub', 'b.png')]);
  for (const name of ['loop', 'dangling.png', 'outside.png', path.join('sub', 'up'), ...(hasFifo ? ['pipe.png'] : [])]) {
    assert.match(info.stderr, new RegExp(`tree/${name.replace('.', '\\.')}: skipped`), name);
  }
  assert.doesNotMatch(info.stderr, /ELOOP|too many symbolic links/);

  const out = pngmill(['recompress', 'tree', '--out', 'out']);
  assert.strictEqual(out.status, 0, out.stderr);
  assert.deepStrictEqual(listing(path.join(dir, 'out')), ['a.png', 'sub/', path.join('sub', 'b.png')]);

  const inPlace = pngmill(['recompress', 'tree', '--in-place']);
  assert.strictEqual(inPlace.status, 0, inPlace.stderr);
  assert.match(inPlace.stdout, /2 files: 2 written/);
  assert.deepStrictEqual(fs.readFileSync(outsideFile), outsideBytes, 'the file outside is untouched');
  assert.deepStrictEqual(listing(tree), treeBefore, 'the links are still links, no temporary file left');
});

test('a link named on the command line is read, but --in-place does not write through it', () => {
  const r = pngmill(['recompress', path.join('tree', 'outside.png'), '--in-place']);
  assert.strictEqual(r.status, 1);
  assert.match(r.stderr, /outside\.png: is a symbolic link; only a regular file is replaced/);
  assert.deepStrictEqual(fs.readFileSync(outsideFile), outsideBytes);
  assert.ok(fs.lstatSync(path.join(tree, 'outside.png')).isSymbolicLink());
});

test('recompress --out writes nothing through a link inside DIR', () => {
  const out = path.join(dir, 'linked-out');
  const elsewhere = path.join(dir, 'elsewhere');
  fs.mkdirSync(out);
  fs.mkdirSync(elsewhere);
  fs.symlinkSync(elsewhere, path.join(out, 'sub'));
  const r = pngmill(['recompress', 'tree', '--out', 'linked-out']);
  assert.strictEqual(r.status, 1);
  assert.match(r.stderr, /sub is or passes through a symbolic link/);
  assert.deepStrictEqual(fs.readdirSync(elsewhere), []);
  assert.deepStrictEqual(listing(out), ['a.png', 'sub -> link']);
});

test('FIFOs and devices: refused as inputs at once, never replaced as outputs', { skip: !hasFifo && 'mkfifo is needed' }, async () => {
  const fifo = path.join(dir, 'fifo.png');
  mkfifo(fifo);
  // A FIFO without a writer would block a plain read for good.
  for (const args of [['info', fifo], ['crop', fifo, 'x.png', '--rect', '0,0,1,1'], ['frames', fifo, 'frames'], ['recompress', fifo, '--out', 'o2']]) {
    const r = pngmill(args);
    assert.strictEqual(r.status, 1, args.join(' '));
    assert.match(r.stderr, /is a FIFO, not a regular file/, args.join(' '));
  }
  const zero = pngmill(['info', '/dev/zero']);
  assert.strictEqual(zero.status, 1);
  assert.match(zero.stderr, /\/dev\/zero: is a device, not a regular file/);

  fs.writeFileSync(path.join(dir, 'in.png'), image(9));
  const link = path.join(dir, 'link-out.png');
  fs.symlinkSync(outsideFile, link);
  const outputs = [fifo, link];
  // A device node of our own (as /dev/null is), where the test may make one.
  const device = path.join(dir, 'null.png');
  if (spawnSync('mknod', [device, 'c', '1', '3']).status === 0) outputs.push(device);
  for (const target of outputs) {
    const before = fs.lstatSync(target);
    const r = pngmill(['crop', 'in.png', target, '--rect', '0,0,4,4']);
    assert.strictEqual(r.status, 1, target);
    assert.match(r.stderr, /cannot write: .*(a FIFO|a symbolic link|a device); writeFile replaces only a regular file/, target);
    const after = fs.lstatSync(target);
    assert.strictEqual(after.ino, before.ino, `${target} is still what it was`);
  }
  assert.deepStrictEqual(fs.readFileSync(outsideFile), outsideBytes);
  // The library refuses the same, with a coded error.
  await assert.rejects(png.readFile(fifo), { code: 'ERR_INVALID_ARG_VALUE', message: /regular file, not a FIFO/ });
  await assert.rejects(png.readFile('/dev/zero'), { code: 'ERR_INVALID_ARG_VALUE', message: /not a device/ });
  await assert.rejects(png.writeFile(fifo, png.decode(image(2))), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.ok(fs.lstatSync(fifo).isFIFO());
  assert.deepStrictEqual(fs.readdirSync(dir).filter((n) => n.endsWith('.tmp')), []);
});

test('--in-place does not rename over a file that changed after it was read', async () => {
  const file = path.join(dir, 'changing.png');
  fs.writeFileSync(file, image(11));
  const { identity } = await readInput(file);
  // Another program writes its own version meanwhile.
  const theirs = image(13);
  fs.writeFileSync(`${file}.new`, theirs);
  fs.renameSync(`${file}.new`, file);
  await assert.rejects(replaceFile(file, Buffer.from('ours'), { expect: identity }), /changed or replaced by another program/);
  assert.deepStrictEqual(fs.readFileSync(file), theirs);
  assert.deepStrictEqual(fs.readdirSync(dir).filter((n) => n.endsWith('.tmp')), []);
});

test('Ctrl-C (or SIGTERM, SIGHUP) in the middle of a batch leaves no temporary file', async () => {
  const batch = path.join(dir, 'batch');
  fs.mkdirSync(batch);
  for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(batch, `f${i}.png`), image(i + 1));
  // Delays from the first writes to the end of the batch.
  const signals = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGINT', 'SIGINT'];
  for (const [i, delay] of [120, 160, 200, 240, 280].entries()) {
    const child = spawn(process.execPath, [bin, 'recompress', 'batch', '--out', `out-${delay}`, '--try-all', '-j', '4'], { cwd: dir, stdio: 'ignore' });
    const exited = new Promise((resolve) => child.on('exit', (c, signal) => resolve(c ?? signal)));
    await new Promise((resolve) => setTimeout(resolve, delay));
    child.kill(signals[i]);
    const code = await exited;
    const out = path.join(dir, `out-${delay}`);
    const left = fs.existsSync(out) ? fs.readdirSync(out).filter((n) => n.endsWith('.tmp')) : [];
    assert.deepStrictEqual(left, [], `${signals[i]} after ${delay} ms (exit ${code})`);
  }
});

test('bin/pngmill.js keeps a UV_THREADPOOL_SIZE the user set', () => {
  const show = path.join(dir, 'show-pool.js');
  fs.writeFileSync(show, "process.on('exit', () => process.stderr.write(`pool=${process.env.UV_THREADPOOL_SIZE}\\n`));\n");
  const theirs = pngmill(['recompress', 'tree/a.png', '--out', 'pool', '-j', '2'], { env: { UV_THREADPOOL_SIZE: '7' }, node: ['-r', show] });
  assert.match(theirs.stderr, /pool=7$/m);
  const env = { ...process.env };
  delete env.UV_THREADPOOL_SIZE;
  const r = spawnSync(process.execPath, ['-r', show, bin, 'recompress', 'tree/a.png', '--out', 'pool', '-j', '2'], { cwd: dir, encoding: 'utf8', env });
  assert.match(r.stderr, /pool=3$/m);
});
