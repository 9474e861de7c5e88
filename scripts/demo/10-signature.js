'use strict';
// Sorts the samples into PNG files and others by their signature.
module.exports = function signature({ png, samples, say }) {
  say('signature test of every sample:');
  for (const { name, bytes } of samples) {
    say(`  ${name.padEnd(24)} ${png.__native_isPng(bytes) ? 'PNG' : 'not a PNG'}`);
  }
};
