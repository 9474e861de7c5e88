'use strict';
// Runs the pngmill command-line tool the way a user would (its own process,
// from the package folder) and shows the command line, its output and its
// exit status.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..', '..', '..');
const bin = path.join(root, 'bin', 'pngmill.js');

// `live`: on a terminal, the tool writes to it directly (its progress bar
// shows); otherwise, and for every other command, its output is collected
// (standard output and error through one file, so their lines stay in
// order) and passed to `say`, which also puts it in the report.
function pngmill(say, args, { live = false } = {}) {
  say(`$ pngmill ${args.map((a) => (/[\s#]/.test(a) ? `'${a}'` : a)).join(' ')}`);
  let status;
  if (live && process.stdout.isTTY) {
    status = spawnSync(process.execPath, [bin, ...args], { cwd: root, stdio: 'inherit' }).status;
  } else {
    // A folder of its own (mkdtemp), so that no one can have made the name first.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pngmill-demo-'));
    const file = path.join(folder, 'output.txt');
    const fd = fs.openSync(file, 'wx+');
    try {
      status = spawnSync(process.execPath, [bin, ...args], { cwd: root, stdio: ['ignore', fd, fd] }).status;
      for (const line of fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)) say(`  ${line}`);
    } finally {
      fs.closeSync(fd);
      fs.rmSync(folder, { recursive: true, force: true });
    }
  }
  return status;
}

module.exports = { pngmill, root };
