'use strict';
// Builds the addon with node-gyp against the headers of one Node.js runtime.
//
//   node scripts/build.js            the running Node.js   -> build-v<ABI>/
//   node scripts/build.js --node16   Node.js 16.20.2       -> build-v93/
//   node scripts/build.js --asan     the running Node.js, with AddressSanitizer
//                                    and UBSan             -> build-asan/
//   --nodedir=DIR (or npm's nodedir setting) gives the headers for the builds
//   of the running Node.js; by default they come from its install prefix.
//
// Headers always come from a local directory (--nodedir): nothing is downloaded.
// node-gyp only ever builds into ./build, so each output folder is moved there
// for the build and back afterwards; builds stay incremental.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { cores } = require('../bin/jobs');
const runtimes = require('./runtimes');

const root = path.join(__dirname, '..');

function nodeGypScript() {
  const candidates = [];
  try {
    candidates.push(require.resolve('node-gyp/bin/node-gyp.js', { paths: [root] }));
  } catch (_) {
    // not installed as a dependency: fall back to the copy npm ships with
  }
  if (process.env.npm_config_node_gyp) candidates.push(process.env.npm_config_node_gyp);
  const prefix = path.dirname(path.dirname(process.execPath));
  candidates.push(path.join(prefix, 'lib/node_modules/npm/node_modules/node-gyp/bin/node-gyp.js'));
  const found = candidates.find((file) => fs.existsSync(file));
  if (!found) throw new Error('node-gyp not found: run `npm install` first');
  return found;
}

function run(args, env) {
  const result = spawnSync(process.execPath, [nodeGypScript(), ...args, '--loglevel=warn'], {
    cwd: root,
    env,
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  if (result.status !== 0) throw new Error(`node-gyp ${args[0]} failed`);
}

// Builds for the runtime whose headers are in nodeDir; returns the .node path.
// arch (node-gyp's --arch) and env (compilers, PNGMILL_STATIC, PNGMILL_LIBS)
// are for the prebuilt binaries.
function build({ nodeDir, outName, sanitize = false, arch, env: extra = {} }) {
  const outDir = path.join(root, outName);
  const scratch = path.join(root, 'build');
  fs.rmSync(scratch, { recursive: true, force: true }); // left by an interrupted build
  if (fs.existsSync(outDir)) fs.renameSync(outDir, scratch);
  const env = { ...process.env, PNGMILL_SANITIZE: sanitize ? '1' : '0', ...extra };
  // Under npm, settings such as nodedir (this machine's npmrc sets one) arrive
  // as npm_config_* variables, and node-gyp lets them override its command
  // line: every target would be built against that one runtime's headers.
  for (const key of ['nodedir', 'target', 'runtime', 'disturl', 'dist_url', 'arch']) {
    delete env[`npm_config_${key}`];
    delete env[`npm_config_${key.toUpperCase()}`];
  }
  try {
    // The generated makefiles hold the source list, the headers' folder, the
    // architecture and the libraries' flags: configure again whenever one of
    // them changes.
    const sources = spawnSync(process.execPath, [path.join(__dirname, 'gyp-sources.js')], {
      encoding: 'utf8',
    }).stdout;
    const inputs = JSON.stringify({ nodeDir, arch, extra, sources });
    const stampFile = path.join(scratch, 'configured.json');
    const stale =
      !fs.existsSync(stampFile) ||
      fs.statSync(stampFile).mtimeMs < fs.statSync(path.join(root, 'binding.gyp')).mtimeMs ||
      fs.readFileSync(stampFile, 'utf8') !== inputs;
    if (stale) {
      run(['configure', `--nodedir=${nodeDir}`, ...(arch ? [`--arch=${arch}`] : [])], env);
      fs.writeFileSync(stampFile, inputs);
    }
    run(['build', `--jobs=${cores()}`], env);
  } finally {
    if (fs.existsSync(scratch)) fs.renameSync(scratch, outDir);
  }
  return path.join(outDir, 'Release', 'pngmill.node');
}

function main(argv) {
  if (argv.includes('--node16')) {
    const node16 = runtimes.node16();
    return build({ nodeDir: node16.dir, outName: `build-v${node16.abi}` });
  }
  const current = runtimes.givenNodeDir(argv) || runtimes.current();
  if (argv.includes('--asan')) {
    return build({ nodeDir: current.dir, outName: 'build-asan', sanitize: true });
  }
  return build({ nodeDir: current.dir, outName: `build-v${current.abi}` });
}

module.exports = { build, main };

if (require.main === module) {
  try {
    console.log(`built ${path.relative(root, main(process.argv.slice(2)))}`);
  } catch (err) {
    console.error(`pngmill: ${err.message}`);
    process.exit(1);
  }
}
