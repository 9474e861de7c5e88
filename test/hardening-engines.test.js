'use strict';
// The two decode engines on the PNG files this system has installed (icons,
// backgrounds, documentation images under /usr/share): the same verdict, the
// same pixels and the same warnings, file by file. Real files carry what
// the PngSuite does not: the sRGB profiles libpng knows to be wrong or out
// of date ("known incorrect sRGB profile" on some 40 Debian icons), damaged
// ancillary chunks, text after the image data.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('child_process');
const fs = require('fs');
const png = require('..');

function installedPngs() {
  try {
    return execFileSync('find', ['/usr/share', '-name', '*.png', '-type', 'f', '-size', '-512k'], {
      encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 64 << 20,
    }).split('\n').filter(Boolean).sort();
  } catch (err) {
    return (err.stdout || '').split('\n').filter(Boolean).sort();
  }
}

function outcome(bytes, engine) {
  try {
    const { data, warnings, iccProfile, srgb, gamma } = png.decode(bytes, { engine });
    return { data, warnings, iccProfile, srgb, gamma };
  } catch (err) {
    return { error: `${err.code}: ${err.message}` };
  }
}

const files = installedPngs();
test(`both engines agree on the ${files.length} PNG files under /usr/share`, { skip: files.length === 0 && 'none installed' }, () => {
  const differences = [];
  for (const file of files) {
    let bytes;
    try {
      bytes = fs.readFileSync(file);
    } catch (_) {
      continue;
    }
    const fast = outcome(bytes, 'fast');
    const libpng = outcome(bytes, 'libpng');
    try {
      assert.deepStrictEqual(fast, libpng);
    } catch (_) {
      differences.push(`${file}: ${JSON.stringify(fast.warnings || fast.error)} vs ${JSON.stringify(libpng.warnings || libpng.error)}`);
    }
  }
  assert.deepStrictEqual(differences.slice(0, 10), []);
});
