'use strict';
// The PngSuite fixtures: every valid file (the x* files are damaged on
// purpose), and an independent decoder's RGBA view of a file (pngjs: palette
// and tRNS applied, grey expanded, 16-bit scaled to 8 with rounding).
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { PNG } = require('pngjs');

const dir = path.join(__dirname, '..', 'fixtures', 'pngsuite');
const names = fs.readdirSync(dir).filter((name) => name.endsWith('.png')).sort();
const valid = names.filter((name) => !name.startsWith('x'));
const read = (name) => fs.readFileSync(path.join(dir, name));

// pngjs clears the colour of pixels that a grey or RGB tRNS key makes
// transparent, where libpng keeps it; with `like`, such pixels take the
// colour `like` has there, so only the alpha of them is compared.
function referenceRgba(file, like) {
  const rgba = PNG.sync.read(file).data;
  if (like) {
    for (let i = 0; i < rgba.length; i += 4) {
      if (rgba[i + 3] === 0 && like[i + 3] === 0) like.copy(rgba, i, i, i + 3);
    }
  }
  return rgba;
}

// The text chunks of a file as written, read straight from its chunks.
function textChunks(chunks) {
  const out = [];
  for (const { type, data } of chunks) {
    const nul = data.indexOf(0);
    const keyword = data.subarray(0, nul).toString('latin1');
    if (type === 'tEXt') {
      out.push({ keyword, text: data.subarray(nul + 1).toString('latin1'), language: '', translatedKeyword: '', compressed: false });
    } else if (type === 'zTXt') {
      out.push({ keyword, text: zlib.inflateSync(data.subarray(nul + 2)).toString('latin1'), language: '', translatedKeyword: '', compressed: true });
    } else if (type === 'iTXt') {
      const compressed = data[nul + 1] === 1;
      let at = nul + 3;
      const languageEnd = data.indexOf(0, at);
      const language = data.subarray(at, languageEnd).toString('latin1');
      at = languageEnd + 1;
      const keyEnd = data.indexOf(0, at);
      const translatedKeyword = data.subarray(at, keyEnd).toString('utf8');
      const body = data.subarray(keyEnd + 1);
      const text = (compressed ? zlib.inflateSync(body) : body).toString('utf8');
      out.push({ keyword, text, language, translatedKeyword, compressed });
    }
  }
  return out;
}

module.exports = { dir, names, valid, read, referenceRgba, textChunks };
