'use strict';
// A real photograph for the decode case: nature/RainDrops.jpg (1920x1200,
// GPL-2+, see the package's copyright file) from Debian's mate-backgrounds
// package, fetched with apt-get download and extracted into bench/.cache/ at
// set-up, never committed. Turned into an RGB PNG (libpng, level 6). Returns
// null, with a note, when the package cannot be had.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const CACHE = path.join(__dirname, '.cache');
const MEMBER = './usr/share/backgrounds/mate/nature/RainDrops.jpg';
const JPEG = path.join(CACHE, 'RainDrops.jpg');

function fetchPhoto() {
  if (fs.existsSync(JPEG)) return JPEG;
  fs.mkdirSync(CACHE, { recursive: true });
  try {
    execFileSync('apt-get', ['download', 'mate-backgrounds'], { cwd: CACHE, stdio: ['ignore', 'ignore', 'pipe'], timeout: 120000 });
    const deb = fs.readdirSync(CACHE).find((f) => /^mate-backgrounds_.*\.deb$/.test(f));
    const tar = execFileSync('dpkg-deb', ['--fsys-tarfile', path.join(CACHE, deb)], { maxBuffer: 1 << 30 });
    fs.writeFileSync(JPEG, execFileSync('tar', ['-xO', MEMBER], { input: tar, maxBuffer: 1 << 28 }));
    fs.unlinkSync(path.join(CACHE, deb));
    return JPEG;
  } catch (err) {
    console.log(`(no photograph: mate-backgrounds could not be fetched or read: ${String(err.message).split('\n')[0]})`);
    return null;
  }
}

async function photo() {
  const jpeg = fetchPhoto();
  if (jpeg === null) return null;
  const sharp = require('sharp');
  const { data, info } = await sharp(jpeg).removeAlpha().raw().toBuffer({ resolveWithObject: true });
  return { width: info.width, height: info.height, data };
}

module.exports = { photo };
