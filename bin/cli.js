'use strict';
// The command table, the parse, and the exit statuses: 0 when every file
// went through, 1 when any failed (each reported on standard error with its
// reason, the batch going on, the list of them at the end), 2 for a mistake
// in the command line (with the usage line).
const { UsageError, parse } = require('./args');
const { reason, removePending } = require('./files');

const COMMANDS = {
  info: () => require('./commands/info'),
  crop: () => require('./commands/edit').crop,
  canvas: () => require('./commands/edit').canvas,
  fill: () => require('./commands/edit').fill,
  convert: () => require('./commands/edit').convert,
  frames: () => require('./commands/frames'),
  recompress: () => require('./commands/recompress'),
  optimize: () => require('./commands/optimize'),
};

const SUMMARY = `usage: pngmill <command> [options]

commands:
  info <file|dir>...                      header, chunks, animation and size of each file
  crop <in> <out> --rect X,Y,W,H          cut out a rectangle
  canvas <in> <out> --size W,H [--at X,Y] [--background COLOR]
                                          place the image on a new canvas
  fill <in> <out> --rect X,Y,W,H --color COLOR
                                          paint a rectangle
  convert <in> <out> --to rgba8|rgba16    change the pixel format
  frames <in> <outdir> [--raw]            each frame of an animated PNG as a file
  recompress <file|dir>... (--out DIR | --in-place) [--level N] [--filter F]
             [--strategy S] [--engine E] [--jobs N] [--try-all] [--force]
                                          make files smaller, losslessly
  optimize <file|dir>... (--out DIR | --in-place) [-o 0-6|max] [--strip safe]
           [--alpha] [--jobs N]           make files as small as possible, losslessly

pngmill <command> --help shows the options of a command.`;

function version() {
  return require('../package.json').version;
}

async function main(argv, io = { stdout: process.stdout, stderr: process.stderr }) {
  const out = (line) => io.stdout.write(`${line}\n`);
  const err = (line) => io.stderr.write(`${line}\n`);
  // `pngmill info | head` closes the pipe early: stop quietly.
  io.stdout.on('error', (e) => {
    if (e.code === 'EPIPE') process.exit(process.exitCode || 0);
  });

  const [name, ...rest] = argv;
  if (name === undefined) {
    err(SUMMARY);
    return 2;
  }
  if (name === '--help' || name === '-h' || name === 'help') {
    out(SUMMARY);
    return 0;
  }
  if (name === '--version' || name === '-v') {
    out(version());
    return 0;
  }
  if (!COMMANDS[name]) {
    err(`pngmill: unknown command '${name}'`);
    err(SUMMARY.split('\n\n')[0]);
    err('pngmill --help lists the commands.');
    return 2;
  }

  const command = COMMANDS[name]();
  let parsed;
  let prepared;
  try {
    parsed = parse(rest, command.options, command.positionals);
    if (parsed.help) {
      out(`usage: ${command.usage}\n\n${command.help}`);
      return 0;
    }
    prepared = command.prepare ? command.prepare(parsed.values) : undefined;
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    err(`pngmill ${name}: ${e.message}`);
    err(`usage: ${command.usage}`);
    err(`pngmill ${name} --help shows the options.`);
    return 2;
  }

  const failed = [];
  // A file passed over (a symbolic link inside a folder): said, not failed.
  const note = (file, why) => err(`pngmill ${name}: ${file}: ${why}`);
  // A failed file: its line (unless the command printed it already) and its
  // place in the list at the end.
  const fail = (file, why) => {
    failed.push(file);
    if (why !== null) err(`pngmill ${name}: ${file}: ${why}`);
  };
  // Ctrl-C: no temporary file left behind.
  const onSignal = (signal) => {
    removePending();
    io.stderr.write(`\npngmill ${name}: interrupted\n`);
    process.exit({ SIGINT: 130, SIGHUP: 129 }[signal] || 143);
  };
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);
  process.once('SIGHUP', onSignal);
  let count;
  try {
    count = await command.run({ values: parsed.values, positionals: parsed.positionals, prepared, out, fail, note });
  } catch (e) {
    // Not a failure of one file: a fault of the tool itself. Still one line.
    err(`pngmill ${name}: ${reason(e)}`);
    if (process.env.PNGMILL_DEBUG) err(e.stack);
    return 1;
  }
  if (count === 0) {
    err(`pngmill ${name}: no .png files in ${parsed.positionals.join(', ')}`);
    return 1;
  }
  if (failed.length > 0) {
    if (count > 1) {
      err(`pngmill ${name}: ${failed.length} of ${count} file${count === 1 ? '' : 's'} failed:`);
      for (const file of failed) err(`  ${file}`);
    }
    return 1;
  }
  return 0;
}

module.exports = { main };
