'use strict';
// Set-up shared by `npm test` and `npm start`: the dependencies, then the
// builds they need. Each step does nothing when its result is already there.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');

function ensureDependencies() {
  const needed = ['nan/nan.h', 'typescript/package.json', 'pngjs/package.json', 'eslint/package.json',
    '@eslint/js/package.json', 'globals/package.json'];
  if (needed.every((file) => fs.existsSync(path.join(root, 'node_modules', file)))) return;
  console.log('installing dependencies');
  // --ignore-scripts: the package's own install script is the build, which the
  // callers run themselves for the runtimes they need.
  execFileSync('npm', ['install', '--ignore-scripts', '--no-audit', '--no-fund'], {
    cwd: root,
    stdio: ['ignore', 'inherit', 'inherit'],
  });
}

// Builds for each target: 'current', 'node16' or 'asan'. Returns nothing;
// throws when a build fails.
function ensureBuilds(targets) {
  ensureDependencies();
  const { main } = require('./build');
  for (const target of targets) {
    const flag = { current: [], node16: ['--node16'], asan: ['--asan'] }[target];
    console.log(`building for ${target}: ${path.relative(root, main(flag))}`);
  }
}

module.exports = { ensureDependencies, ensureBuilds, root };
