'use strict';
// Builds the libpng the fuzzers link: Debian's own source of the installed
// libpng-dev, compiled with clang for libFuzzer's coverage and with ASan and
// UBSan, as a static library. A harness linked with the system's libpng sees
// only the module's own edges; linked with this one, it sees libpng's too.
//
//   node scripts/libpng-fuzz.js      builds it (or finds it built) and prints
//                                    where it is
//
// The build lives in .cache/libpng-fuzz/<version>-<key>/, where the key
// hashes the compiler flags and the compiler's version, so that a new libpng
// package or new flags build afresh. zlib is the system's: the decoder's
// branches live in libpng, and an instrumented zlib would only make every
// inflate slower.
//
// Needs `apt-get source` to find the package: a deb-src entry for the
// distribution's archive (.ci/run adds one) and dpkg-dev for dpkg-source.
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { cores } = require('../bin/jobs');

const root = path.join(__dirname, '..');
const cacheDir = path.join(root, '.cache', 'libpng-fuzz');

const CFLAGS = [
  '-g', '-O1', '-fno-omit-frame-pointer',
  '-fsanitize=fuzzer-no-link,address,undefined', '-fno-sanitize-recover=all',
];

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
  if (result.error && result.error.code === 'ENOENT') return { status: 127, stdout: '', stderr: `${command}: not found` };
  return result;
}

function installedLibpng() {
  const result = run('dpkg-query', ['-W', '-f', '${Version}\t${source:Package}\t${source:Upstream-Version}', 'libpng-dev']);
  if (result.status !== 0) {
    throw new Error('libpng-dev is not installed (dpkg-query could not find it): apt-get install libpng-dev');
  }
  const [version, source, upstream] = result.stdout.trim().split('\t');
  return { version, source, upstream };
}

// The source versions the configured deb-src entries offer, newest first.
function sourceVersions(source) {
  const result = run('apt-cache', ['showsrc', '--only-source', source]);
  if (result.status !== 0) return [];
  return [...new Set([...result.stdout.matchAll(/^Version: (\S+)$/gm)].map((m) => m[1]))]
    .sort((a, b) => (run('dpkg', ['--compare-versions', a, 'gt', b]).status === 0 ? -1 : 1));
}

function noSourcesMessage(source) {
  return [
    `apt-get source cannot find ${source}: the apt sources list has no deb-src entry for it.`,
    'Add the deb-src twin of your distribution\'s deb entries, as root, then run apt-get update; on Debian 12:',
    '',
    '  cat > /etc/apt/sources.list.d/pngmill-deb-src.sources <<EOF',
    '  Types: deb-src',
    '  URIs: http://deb.debian.org/debian',
    '  Suites: bookworm bookworm-updates',
    '  Components: main',
    '  Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg',
    '',
    '  Types: deb-src',
    '  URIs: http://deb.debian.org/debian-security',
    '  Suites: bookworm-security',
    '  Components: main',
    '  Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg',
    '  EOF',
    '  apt-get update',
    '',
    'Elsewhere, add a deb-src line beside each deb line of /etc/apt/sources.list.',
    '(.ci/run does this by itself.)',
  ].join('\n');
}

// Fetches and unpacks the source into `dir`; returns the version unpacked.
// The installed version when the archive still has it. Security updates
// replace a revision in the archive, so an installed revision that has left
// it is built from the nearest revision of the same upstream release that can
// be fetched (the same headers and ABI, a few patches apart), and that is
// said loudly.
function fetchSource(pkg, dir) {
  if (run('dpkg-source', ['--version']).status !== 0) {
    throw new Error('dpkg-source is missing: apt-get install dpkg-dev');
  }
  const versions = sourceVersions(pkg.source);
  if (versions.length === 0) throw new Error(noSourcesMessage(pkg.source));
  const upstreamOf = (v) => v.replace(/^\d+:/, '').replace(/-[^-]*$/, '');
  const distance = (v) => (v === pkg.version ? 0 : run('dpkg', ['--compare-versions', v, 'gt', pkg.version]).status === 0 ? 1 : 2);
  const candidates = versions
    .filter((v) => upstreamOf(v) === pkg.upstream)
    .map((v, i) => ({ v, i }))
    // Exact first, then newer revisions oldest first, then older newest first.
    .sort((a, b) => distance(a.v) - distance(b.v) || (distance(a.v) === 1 ? b.i - a.i : a.i - b.i))
    .map(({ v }) => v);
  for (const version of candidates) {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    const result = run('apt-get', ['source', '-q', `${pkg.source}=${version}`], { cwd: dir });
    if (result.status === 0) {
      if (version !== pkg.version) {
        console.log(`libpng-fuzz: NOTE: the installed ${pkg.source} ${pkg.version} is no longer in the archive; ` +
          `building ${version}, the nearest revision of ${pkg.upstream} that apt-get source could fetch`);
      }
      return version;
    }
    console.log(`libpng-fuzz: apt-get source ${pkg.source}=${version} failed: ` +
      `${(result.stderr || '').trim().split('\n').filter((l) => /^E:/.test(l)).join(' ')}`);
  }
  throw new Error(`no source of ${pkg.source} ${pkg.upstream} could be fetched ` +
    `(the archive offers ${versions.join(', ')}; installed: ${pkg.version})`);
}

function step(what, command, args, cwd, env) {
  const result = run(command, args, { cwd, env });
  if (result.status !== 0) {
    throw new Error(`libpng-fuzz: ${what} failed:\n${(result.stdout + result.stderr).split('\n').slice(-40).join('\n')}`);
  }
}

// Returns { include, lib, version, built }: the include directory to put
// first on the path, the static library, the source version it was built
// from. Builds it when the cache has no build for this libpng and these flags.
function instrumentedLibpng() {
  const pkg = installedLibpng();
  const clang = run('clang', ['--version']);
  if (clang.status !== 0) throw new Error('clang is missing: apt-get install clang libclang-rt-dev');
  const key = crypto.createHash('sha256').update(JSON.stringify([pkg.version, CFLAGS, clang.stdout])).digest('hex');
  const dir = path.join(cacheDir, `${pkg.version.replace(/[^\w.+-]/g, '_')}-${key.slice(0, 12)}`);
  const include = path.join(dir, 'include');
  const lib = path.join(dir, 'lib', 'libpng16.a');
  const stamp = path.join(dir, 'built.json');
  if (fs.existsSync(stamp) && fs.existsSync(lib)) {
    return { include, lib, ...JSON.parse(fs.readFileSync(stamp, 'utf8')), fresh: false };
  }

  console.log(`libpng-fuzz: building ${pkg.source} ${pkg.version} with ${CFLAGS.join(' ')} in ${path.relative(root, dir)}/`);
  // Whatever an interrupted build left goes first.
  fs.rmSync(dir, { recursive: true, force: true });
  const srcDir = path.join(dir, 'src');
  const version = fetchSource(pkg, srcDir);
  const tree = fs.readdirSync(srcDir).map((n) => path.join(srcDir, n)).find((p) => fs.statSync(p).isDirectory());
  if (!tree) throw new Error(`libpng-fuzz: apt-get source unpacked nothing in ${srcDir}`);
  const env = { ...process.env, CC: 'clang', CFLAGS: CFLAGS.join(' ') };
  // Debian configures with the defaults; so does this, apart from the static
  // library. Only the library is built: the tools would need the sanitizer
  // runtimes at link time and nothing here runs them.
  step('configure', './configure', ['--disable-shared', '--enable-static', '--disable-maintainer-mode'], tree, env);
  step('make', 'make', [`-j${cores()}`, 'pnglibconf.h', 'libpng16.la'], tree, env);
  fs.mkdirSync(include, { recursive: true });
  fs.mkdirSync(path.dirname(lib), { recursive: true });
  for (const header of ['png.h', 'pngconf.h', 'pnglibconf.h']) {
    fs.copyFileSync(path.join(tree, header), path.join(include, header));
  }
  // The harnesses include <png.h>; some code asks for <libpng16/png.h>.
  fs.symlinkSync('.', path.join(include, 'libpng16'));
  fs.copyFileSync(path.join(tree, '.libs', 'libpng16.a'), lib);
  const info = { version, installed: pkg.version, cflags: CFLAGS };
  fs.writeFileSync(stamp, `${JSON.stringify(info, null, 2)}\n`);
  fs.rmSync(srcDir, { recursive: true, force: true });
  return { include, lib, ...info, fresh: true };
}

module.exports = { instrumentedLibpng };

if (require.main === module) {
  try {
    const built = instrumentedLibpng();
    console.log(`libpng ${built.version} (installed: ${built.installed}), ${built.cflags.join(' ')}`);
    console.log(`  headers: ${path.relative(root, built.include)}/`);
    console.log(`  library: ${path.relative(root, built.lib)}`);
  } catch (err) {
    console.error(err.message);
    process.exit(1);
  }
}
