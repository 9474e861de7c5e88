'use strict';
// Every ```js, ```mjs and ```sh block of the README and of docs/*.md runs as
// written, on the Node.js running the tests, in a fresh folder holding the
// small files the examples name and `pngmill` installed as a package (and as
// a command). A block that is not meant to run says so in its info string:
// ```js no-run.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const png = require('..');

const root = path.join(__dirname, '..');
const DOCUMENTS = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((n) => n.endsWith('.md')).sort()
  .map((n) => `docs/${n}`)];
const RUNNERS = { js: 'js', mjs: 'mjs', sh: 'sh' };

// [{ file, line, lang, source }] of every block that is meant to run.
function blocks(file) {
  const out = [];
  const lines = fs.readFileSync(path.join(root, file), 'utf8').split('\n');
  for (let i = 0; i < lines.length; i++) {
    const open = /^```(\S*)(.*)$/.exec(lines[i]);
    if (!open) continue;
    const end = lines.indexOf('```', i + 1);
    assert.ok(end > i, `${file}:${i + 1}: a block that does not end`);
    const [lang, info] = [open[1], open[2].trim().split(/\s+/)];
    if (RUNNERS[lang] && !info.includes('no-run')) {
      out.push({ file, line: i + 1, lang, source: lines.slice(i + 1, end).join('\n') + '\n' });
    }
    i = end;
  }
  return out;
}

// The files the examples name, made small: photos, a palette icon with
// transparency, a damaged file, an animation, and a folder of them.
function fixtures(dir) {
  const rgb = (width, height, seed) => {
    const data = Buffer.alloc(width * height * 3);
    for (let i = 0; i < data.length; i++) data[i] = (i * 7 + seed * 31 + (i >> 8)) & 255;
    return png.encode({ width, height, data, colorType: 'rgb' });
  };
  const palette = png.encode({
    width: 16, height: 16, colorType: 'palette', bitDepth: 8, data: Buffer.alloc(256, 1).fill(2, 0, 64),
    palette: [[0, 0, 0], [255, 0, 0], [0, 0, 255]], transparency: [0, 200, 255],
  });
  const frames = [0, 1, 2].map((i) => ({ data: Buffer.alloc(32 * 32 * 4, 60 * i + 40), delay: 100 }));
  const animation = png.encodeAnimation({ width: 32, height: 32, frames });
  // A wrong CRC on the image data.
  const damaged = Buffer.from(rgb(40, 30, 1));
  const idat = damaged.indexOf('IDAT') - 4;
  damaged[idat + 8 + damaged.readUInt32BE(idat)] ^= 0xff;
  const files = {
    'photo.png': rgb(200, 150, 0),
    'huge.png': rgb(400, 300, 2),
    'in.png': rgb(300, 200, 3),
    'a.png': rgb(20, 20, 4),
    'b.png': rgb(30, 10, 5),
    'icon.png': palette,
    'palette.png': palette,
    'damaged.png': damaged,
    'spinner.png': animation,
    'animation.png': animation,
    'photos/one.png': rgb(64, 48, 6),
    'photos/two.png': palette,
    'photos/sub/three.png': rgb(30, 30, 7),
    'icons/a.png': palette,
    'icons/b.png': rgb(16, 16, 8),
  };
  for (const [name, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), bytes);
  }
  // The package as an application installs it, and its command.
  fs.mkdirSync(path.join(dir, 'node_modules', '.bin'), { recursive: true });
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'pngmill'), 'dir');
  const bin = path.join(dir, 'node_modules', '.bin', 'pngmill');
  fs.writeFileSync(bin, `#!/bin/sh\nexec "${process.execPath}" "${path.join(root, 'bin', 'pngmill.js')}" "$@"\n`, { mode: 0o755 });
}

const template = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-docs-'));
fixtures(path.join(template, 'base'));
test.after(() => fs.rmSync(template, { recursive: true, force: true }));

function run(block, dir) {
  const name = `block.${block.lang}`;
  fs.writeFileSync(path.join(dir, name), block.source);
  const command = block.lang === 'sh' ? ['bash', ['-e', name]] : [process.execPath, [name]];
  return spawnSync(command[0], command[1], {
    cwd: dir,
    encoding: 'utf8',
    timeout: 60000,
    env: {
      ...process.env,
      // `node` and `pngmill` in a block are the Node.js under test and the command.
      PATH: [path.join(dir, 'node_modules', '.bin'), path.dirname(process.execPath), process.env.PATH].join(path.delimiter),
    },
  });
}

for (const file of DOCUMENTS) {
  const list = blocks(file);
  test(`${file}: every block runs as written (${list.length} blocks)`, () => {
    const failures = [];
    list.forEach((block, i) => {
      const dir = path.join(template, `${file.replace(/\W/g, '_')}-${i}`);
      fs.cpSync(path.join(template, 'base'), dir, { recursive: true, verbatimSymlinks: true });
      const result = run(block, dir);
      if (result.status !== 0) {
        // The error's message and where it arose, not the runtime's frames.
        const output = `${result.stderr}${result.stdout}`.trim().split('\n')
          .filter((l) => !/^\s+at (node:|Module\.|Function\.|Object\.<anonymous>)|^Node\.js v/.test(l)).slice(0, 8).join('\n    ');
        failures.push(`${file}:${block.line} (${block.lang}) exited ${result.status}${result.signal ? ` (${result.signal})` : ''}:\n    ${output}`);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    });
    if (failures.length > 0) assert.fail(`${failures.length} of ${list.length} blocks failed:\n${failures.join('\n')}`);
  });
}

// GitHub's anchor for a heading: lower case, punctuation dropped, each space a
// hyphen; a repeated heading gets -1, -2, ...
function anchors(file) {
  const seen = new Map();
  const out = new Set();
  let fenced = false;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.startsWith('```')) fenced = !fenced;
    const heading = !fenced && /^#{1,6} (.*)$/.exec(line);
    if (!heading) continue;
    const slug = heading[1].trim().toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-');
    const n = seen.get(slug) || 0;
    seen.set(slug, n + 1);
    out.add(n === 0 ? slug : `${slug}-${n}`);
  }
  return out;
}

test('every relative link of the README, CONTRIBUTING.md and docs/ reaches a file and a heading', () => {
  const broken = [];
  for (const file of [...DOCUMENTS, 'CONTRIBUTING.md']) {
    const text = fs.readFileSync(path.join(root, file), 'utf8').replace(/^```[\s\S]*?^```/gm, '');
    for (const [, target] of text.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z]+:/.test(target)) continue;
      const [where, anchor] = target.split('#');
      const resolved = where === '' ? path.join(root, file) : path.join(root, path.dirname(file), where);
      if (!fs.existsSync(resolved)) broken.push(`${file}: ${target}: no such file`);
      else if (anchor && !(resolved.endsWith('.md') && anchors(resolved).has(anchor))) broken.push(`${file}: ${target}: no such heading`);
    }
  }
  assert.deepStrictEqual(broken, []);
});
