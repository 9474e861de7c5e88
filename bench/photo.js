'use strict';
// Real photographs for the decode and encode cases, from Debian's
// mate-backgrounds package (GPL-2+, see the package's copyright file),
// fetched with apt-get download and extracted into bench/.cache/ at set-up,
// never committed:
//   - nature/RainDrops.jpg, 1920x1200, as RGB;
//   - nature/LadyBird.jpg, 2560x1600, as RGB;
//   - a 4000x3000 RGBA picture: four 2000x1500 crops (no scaling) of
//     Garden, LadyBird, Wood and YellowFlower side by side, with an alpha
//     channel taken from the luminance of a 4000x3000 crop of the scanned
//     painting abstract/Elephants_5640x3172.jpg, so that every channel has a
//     photograph's noise.
// Returns [] with a note when the package cannot be had.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const CACHE = path.join(__dirname, '.cache');
const ROOT = './usr/share/backgrounds/mate/';
const MEMBERS = ['nature/RainDrops.jpg', 'nature/LadyBird.jpg', 'nature/Garden.jpg', 'nature/Wood.jpg',
  'nature/YellowFlower.jpg', 'abstract/Elephants_5640x3172.jpg'];
const cached = (member) => path.join(CACHE, path.basename(member));

function fetchPhotos() {
  if (MEMBERS.every((m) => fs.existsSync(cached(m)))) return true;
  fs.mkdirSync(CACHE, { recursive: true });
  try {
    execFileSync('apt-get', ['download', 'mate-backgrounds'], { cwd: CACHE, stdio: ['ignore', 'ignore', 'pipe'], timeout: 120000 });
    const deb = fs.readdirSync(CACHE).find((f) => /^mate-backgrounds_.*\.deb$/.test(f));
    const tar = execFileSync('dpkg-deb', ['--fsys-tarfile', path.join(CACHE, deb)], { maxBuffer: 1 << 30 });
    for (const m of MEMBERS) fs.writeFileSync(cached(m), execFileSync('tar', ['-xO', ROOT + m], { input: tar, maxBuffer: 1 << 28 }));
    fs.unlinkSync(path.join(CACHE, deb));
    return true;
  } catch (err) {
    console.log(`(no photographs: mate-backgrounds could not be fetched or read: ${String(err.message).split('\n')[0]})`);
    return false;
  }
}

async function rgb(member, crop) {
  const sharp = require('sharp');
  let pipeline = sharp(cached(member)).removeAlpha();
  if (crop) pipeline = pipeline.extract(crop);
  const { data, info } = await pipeline.raw().toBuffer({ resolveWithObject: true });
  return { width: info.width, height: info.height, data };
}

async function mosaicRgba() {
  const width = 4000;
  const height = 3000;
  const tiles = ['nature/Garden.jpg', 'nature/LadyBird.jpg', 'nature/Wood.jpg', 'nature/YellowFlower.jpg'];
  const parts = await Promise.all(tiles.map((m) => rgb(m, { left: 0, top: 0, width: 2000, height: 1500 })));
  const matte = await rgb('abstract/Elephants_5640x3172.jpg', { left: 0, top: 0, width, height });
  const data = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const tile = parts[(y >= 1500 ? 2 : 0) + (x >= 2000 ? 1 : 0)];
      const s = ((y % 1500) * 2000 + (x % 2000)) * 3;
      const m = (y * width + x) * 3;
      const o = (y * width + x) * 4;
      data[o] = tile.data[s];
      data[o + 1] = tile.data[s + 1];
      data[o + 2] = tile.data[s + 2];
      data[o + 3] = (matte.data[m] * 77 + matte.data[m + 1] * 150 + matte.data[m + 2] * 29) >> 8;
    }
  }
  return { width, height, data };
}

// [{ name, width, height, colorType, data }], or [] without the package.
async function photos() {
  if (!fetchPhotos()) return [];
  return [
    { name: 'photo 1920×1200 RGB8 (RainDrops)', colorType: 'rgb', ...(await rgb('nature/RainDrops.jpg')) },
    { name: 'photo 2560×1600 RGB8 (LadyBird)', colorType: 'rgb', ...(await rgb('nature/LadyBird.jpg')) },
    { name: 'photo 4000×3000 RGBA8 (mosaic)', colorType: 'rgba', ...(await mosaicRgba()) },
  ];
}

module.exports = { photos };
