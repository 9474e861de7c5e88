'use strict';
// Builds the floor addon (floor.c) for the running Node.js into
// bench/floor/build/, with node-gyp pointed at the headers of the running
// Node.js (--nodedir: nothing is downloaded). Does nothing when the build is
// newer than its sources. Returns the path of floor.node.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const here = __dirname;
const root = path.join(here, '..', '..');

function nodeGyp() {
  const candidates = [];
  try {
    candidates.push(require.resolve('node-gyp/bin/node-gyp.js', { paths: [root] }));
  } catch (_) {
    // not installed in the project: npm's own copy below
  }
  const prefix = path.dirname(path.dirname(process.execPath));
  candidates.push(path.join(prefix, 'lib/node_modules/npm/node_modules/node-gyp/bin/node-gyp.js'));
  const found = candidates.find((file) => fs.existsSync(file));
  if (!found) throw new Error('node-gyp not found: run `npm install` in the project root first');
  return found;
}

function ensureFloor() {
  const out = path.join(here, 'build', 'Release', 'floor.node');
  const abiFile = path.join(here, 'build', 'abi');
  const newest = Math.max(...['floor.c', 'binding.gyp'].map((f) => fs.statSync(path.join(here, f)).mtimeMs));
  if (fs.existsSync(out) && fs.statSync(out).mtimeMs > newest &&
      fs.existsSync(abiFile) && fs.readFileSync(abiFile, 'utf8') === process.versions.modules) {
    return out;
  }
  const nodeDir = path.dirname(path.dirname(process.execPath));
  const env = { ...process.env };
  for (const key of Object.keys(env)) if (/^npm_config_(nodedir|target|runtime|disturl|dist_url|arch)$/i.test(key)) delete env[key];
  const result = spawnSync(process.execPath, [nodeGyp(), 'rebuild', `--nodedir=${nodeDir}`, '--loglevel=warn'], {
    cwd: here,
    env,
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  if (result.status !== 0) throw new Error('building the floor addon failed');
  fs.writeFileSync(abiFile, process.versions.modules);
  return out;
}

module.exports = { ensureFloor };
if (require.main === module) console.log(ensureFloor());
