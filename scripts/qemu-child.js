'use strict';
// Preloaded (--require) into the Node.js that scripts/qemu-tests.js runs
// under qemu-user: this machine has no binfmt handler for arm64 programs, so
// a test's child process of process.execPath would not start. Each such
// spawn goes through the same emulator and sysroot instead (PNGMILL_QEMU:
// the emulator's command line, as JSON), and the child preloads this file in
// turn. Only spawns of process.execPath are changed.
const childProcess = require('child_process');

const prefix = JSON.parse(process.env.PNGMILL_QEMU || 'null');
if (prefix) {
  const self = __filename;
  const wrap = (original) => function wrapped(file, args, ...rest) {
    if (file !== process.execPath) return original.call(this, file, args, ...rest);
    const list = Array.isArray(args) ? args : [];
    const tail = Array.isArray(args) ? rest : [args, ...rest].filter((v) => v !== undefined);
    return original.call(this, prefix[0], [...prefix.slice(1), process.execPath, '--require', self, ...list], ...tail);
  };
  for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) childProcess[name] = wrap(childProcess[name]);
}
