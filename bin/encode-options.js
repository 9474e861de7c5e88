'use strict';
// Every encode option the tool passes to the library, in one place: a setting
// added to the library (another encoder engine, say) is read and handed on
// here only.
const { integerIn, oneOf } = require('./args');

const FILTERS = ['adaptive', 'none', 'sub', 'up', 'average', 'paeth'];
const STRATEGIES = ['default', 'filtered', 'huffman', 'rle'];
const ENGINES = ['fast', 'libpng'];

// The command-line options that choose how files are written.
const OPTIONS = {
  level: { type: 'string', short: 'l' },
  filter: { type: 'string' },
  strategy: { type: 'string' },
  engine: { type: 'string' },
};

// The settings the user gave, checked: { level, filter, strategy }, each
// undefined when not given.
function settingsFrom(values) {
  const settings = {};
  if (values.level !== undefined) settings.level = integerIn(values.level, '--level', 0, 9);
  if (values.filter !== undefined) {
    // One filter, or a list for libpng to choose among row by row.
    const list = values.filter.split(',').map((f) => oneOf(f.trim(), '--filter', FILTERS));
    settings.filter = list.length === 1 ? list[0] : list;
  }
  if (values.strategy !== undefined) settings.strategy = oneOf(values.strategy, '--strategy', STRATEGIES);
  if (values.engine !== undefined) settings.engine = oneOf(values.engine, '--engine', ENGINES);
  return settings;
}

// The options for writing `image`: the user's settings over the library's
// defaults, with the image's own interlacing kept.
function encodeOptions(image, settings = {}) {
  const options = { interlace: Boolean(image.interlaced) };
  if (settings.level !== undefined) options.level = settings.level;
  if (settings.filter !== undefined) options.filter = settings.filter;
  if (settings.strategy !== undefined) options.strategy = settings.strategy;
  if (settings.engine !== undefined) options.engine = settings.engine;
  return options;
}

// The combinations --try-all encodes: every filter choice with the fast
// engine and with libpng under every zlib strategy, at the given level
// (default 9, since the point is the smallest file). A filter, strategy or
// engine given as well narrows the set to it.
function tryAllSettings(settings) {
  const level = settings.level === undefined ? 9 : settings.level;
  const filters = settings.filter === undefined ? FILTERS : [settings.filter];
  const strategies = settings.strategy === undefined ? STRATEGIES : [settings.strategy];
  const out = [];
  for (const filter of filters) {
    if (settings.engine !== 'libpng' && settings.strategy === undefined) out.push({ level, filter, engine: 'fast' });
    if (settings.engine !== 'fast') {
      for (const strategy of strategies) out.push({ level, filter, strategy, engine: 'libpng' });
    }
  }
  return out;
}

function describe(settings) {
  const parts = [];
  if (settings.level !== undefined) parts.push(`level ${settings.level}`);
  if (settings.filter !== undefined) parts.push(`filter ${[].concat(settings.filter).join(',')}`);
  if (settings.strategy !== undefined) parts.push(`strategy ${settings.strategy}`);
  if (settings.engine !== undefined) parts.push(`engine ${settings.engine}`);
  return parts.join(', ') || 'defaults';
}

module.exports = { OPTIONS, FILTERS, STRATEGIES, settingsFrom, encodeOptions, tryAllSettings, describe };
