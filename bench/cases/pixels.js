'use strict';
// crop and extend against the row copy a JavaScript user would write
// (target: at most 1.0x of it), and a rectangle fill against Buffer#fill
// per row. The JavaScript line comes first and is the base of the ratios.
const sharp = require('sharp');
const c = require('../common');

const { png } = c;
const versus = (base) => ({ columns: c.timeColumns({ base }) });

async function check(contenders, want, what) {
  for (const ct of contenders) {
    const out = await ct.run();
    c.sameBytes(out.data || out, want, `${ct.name} ${what}`);
    if ((out.data || out).length !== want.length) throw new Error(`${ct.name} ${what}: wrong size`);
  }
}

async function cropCase(image) {
  const { width, height, data } = image;
  const B = 4;
  const [x, y, w, h] = [width >> 2, height >> 2, width >> 1, height >> 1];
  const jsCrop = () => {
    const out = Buffer.allocUnsafe(w * h * B);
    for (let r = 0; r < h; r++) data.copy(out, r * w * B, ((y + r) * width + x) * B, ((y + r) * width + x + w) * B);
    return out;
  };
  const contenders = [
    { name: 'JS row copy', note: 'Buffer.allocUnsafe, Buffer#copy per row', run: jsCrop },
    { name: 'pngmill crop', run: () => png.crop(image, { x, y, width: w, height: h }) },
    { name: 'pngmill __native_resize', run: () => png.__native_resize(data, width, height, w, h, 0, 0, x, y, w, h, [0, 0, 0, 0], 8) },
    { name: 'sharp', note: 'extract, raw', run: () => sharp(data, { raw: { width, height, channels: B } }).extract({ left: x, top: y, width: w, height: h }).raw().toBuffer() },
  ];
  await check(contenders, jsCrop(), 'crops');
  c.report('pixels', `crop ${w}×${h} out of ${image.name}`, await c.measure(contenders, { collect: true }), versus('JS row copy'));
}

async function extendCase(image, background) {
  const { width, height, data } = image;
  const B = 4;
  const m = 64;
  const W = width + 2 * m;
  const H = height + 2 * m;
  const zero = background.every((v) => v === 0);
  const pattern = Buffer.from(background);
  const jsExtend = () => {
    let out;
    if (zero) {
      out = Buffer.alloc(W * H * B);
    } else {
      out = Buffer.allocUnsafe(W * H * B);
      out.fill(pattern, 0, m * W * B);
      out.fill(pattern, (m + height) * W * B);
    }
    for (let r = 0; r < height; r++) {
      const row = (m + r) * W * B;
      if (!zero) {
        out.fill(pattern, row, row + m * B);
        out.fill(pattern, row + (m + width) * B, row + W * B);
      }
      data.copy(out, row + m * B, r * width * B, (r + 1) * width * B);
    }
    return out;
  };
  const contenders = [
    { name: 'JS row copy', note: zero ? 'Buffer.alloc, Buffer#copy per row' : 'Buffer.allocUnsafe, Buffer#fill margins, Buffer#copy per row', run: jsExtend },
    { name: 'pngmill extend', run: () => png.extend(image, { top: m, right: m, bottom: m, left: m, background }) },
    { name: 'pngmill __native_resize', run: () => png.__native_resize(data, width, height, W, H, m, m, 0, 0, width, height, background, 8) },
    {
      name: 'sharp',
      note: 'extend, raw',
      run: () => sharp(data, { raw: { width, height, channels: B } })
        .extend({ top: m, bottom: m, left: m, right: m, background: { r: background[0], g: background[1], b: background[2], alpha: background[3] / 255 } })
        .raw().toBuffer(),
    },
  ];
  await check(contenders, jsExtend(), 'extends');
  c.report('pixels', `extend ${image.name} by ${m} pixels on each side, background [${background}]`, await c.measure(contenders, { collect: true }), versus('JS row copy'));
}

async function fillCase(image) {
  const { width, height } = image;
  const B = 4;
  const target = Buffer.from(image.data);
  const colour = [10, 20, 30, 255];
  const pattern = Buffer.from(colour);
  const [x, y, w, h] = [100, 100, width - 200, height - 200];
  const jsFill = (buf) => {
    for (let r = y; r < y + h; r++) buf.fill(pattern, (r * width + x) * B, (r * width + x + w) * B);
    return buf;
  };
  const contenders = [
    { name: 'JS row fill', note: 'Buffer#fill per row', run: () => jsFill(target) },
    { name: 'pngmill fill', run: () => png.fill({ ...image, data: target }, { x, y, width: w, height: h, color: colour }) },
    { name: 'pngmill __native_fill', run: () => png.__native_fill(target, width, height, x, y, w, h, colour, 8) },
  ];
  const want = jsFill(Buffer.from(image.data));
  for (const ct of contenders) {
    image.data.copy(target);
    await ct.run();
    c.sameBytes(target, want, `${ct.name} fills`);
  }
  c.report('pixels', `fill a ${w}×${h} rectangle of ${image.name}`, await c.measure(contenders, { collect: true }), versus('JS row fill'));
}

module.exports = { cropCase, extendCase, fillCase };
