'use strict';
// Loads the addon built for the running Node.js (module ABI) and exports its
// native keys unchanged. PNGMILL_BUILD=asan selects the sanitizer build that
// `npm run test:asan` makes.
const path = require('path');

function bindingPath() {
  const folder =
    process.env.PNGMILL_BUILD === 'asan' ? 'build-asan' : `build-v${process.versions.modules}`;
  return path.join(__dirname, folder, 'Release', 'pngmill.node');
}

let binding;
try {
  binding = require(bindingPath());
} catch (err) {
  if (err.code !== 'MODULE_NOT_FOUND') throw err;
  throw new Error(
    `pngmill: no build for Node.js ${process.version} (module ABI ${process.versions.modules}) ` +
      `at ${bindingPath()}; run \`npm install\` or \`node scripts/build.js\` in ${__dirname}`,
  );
}

module.exports = binding;
