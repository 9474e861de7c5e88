'use strict';
// Lists the addon's C++ sources (every .cc file below src/) for binding.gyp.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const found = [];
(function walk(dir) {
  for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true })) {
    const rel = path.posix.join(dir, entry.name);
    if (entry.isDirectory()) walk(rel);
    else if (entry.name.endsWith('.cc')) found.push(rel);
  }
})('src');
process.stdout.write(found.sort().join(' ') + '\n');
