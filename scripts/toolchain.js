'use strict';
// What the prebuilt binaries are built with, for each target (linux-x64,
// linux-arm64): a sysroot unpacked from Debian 11's packages (glibc 2.31 and
// GCC 10's C++ runtime, whose static libstdc++ asks nothing newer of glibc),
// and libpng, zlib, libdeflate, zopfli and ISA-L's inflater compiled from
// Debian's source for that target with the machine's clang (ISA-L's assembly
// with nasm on x64, with GNU as for aarch64), as static position-independent
// archives whose symbols are hidden. The machine's own libraries never enter a
// prebuilt binary, so what it needs of glibc depends on the sysroot alone.
//
// Everything comes from Debian's archive through apt with a configuration of
// its own under .cache/apt/ (the system's sources list is left alone), and
// lands in .cache/, keyed by the pinned package versions, the flags and the
// compiler's version: a later run with the same inputs does nothing.
//
//   node scripts/toolchain.js [linux-x64|linux-arm64 ...]   makes them
const { spawn, spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { cores } = require('../bin/jobs');

const root = path.join(__dirname, '..');
const cache = path.join(root, '.cache');
const aptDir = path.join(cache, 'apt');

const TARGETS = {
  'linux-x64': { deb: 'amd64', triple: 'x86_64-linux-gnu', gyp: 'x64', loader: 'ld-linux-x86-64.so.2' },
  'linux-arm64': { deb: 'arm64', triple: 'aarch64-linux-gnu', gyp: 'arm64', loader: 'ld-linux-aarch64.so.1' },
};

// Debian 11's final point release: the archive no longer changes it, so the
// pins stay fetchable. libstdc++6 is not linked: it lets the Node.js
// binaries run on the sysroot's glibc in the tests; libgtest-dev is the
// native tests' GoogleTest for their run on arm64 (scripts/native-tests.js).
const SYSROOT_SUITE = 'bullseye';
const SYSROOT_PACKAGES = {
  libc6: '2.31-13+deb11u11',
  'libc6-dev': '2.31-13+deb11u11',
  'linux-libc-dev': '5.10.223-1',
  'libgcc-s1': '10.2.1-6',
  'libgcc-10-dev': '10.2.1-6',
  'libstdc++-10-dev': '10.2.1-6',
  'libstdc++6': '10.2.1-6',
  'libgtest-dev': '1.10.0.20201025-1.1',
};

// The libraries linked in: Debian 12's, the libpng the fuzzers build.
const SOURCE_SUITE = 'bookworm';
const SOURCE_PACKAGES = {
  'libpng1.6': '1.6.39-2+deb12u5',
  zlib: '1:1.2.13.dfsg-1',
  libdeflate: '1.14-1',
  zopfli: '1.0.3-1',
  libisal: '2.30.0-5',
};

// ISA-L's inflater and what it links: igzip (its inflate reaches the gzip
// header code, which reaches the deflate and its CPU dispatch) and the CRCs,
// with the assembly for the target, as the library's own Makefile.am files
// list them; the linker's --gc-sections drops what the decode never calls.
const ISAL_LISTS = {
  'linux-x64': [['igzip/Makefile.am', 'lsrc', 'lsrc_x86_64'], ['crc/Makefile.am', 'lsrc', 'lsrc_x86_64']],
  'linux-arm64': [['igzip/Makefile.am', 'lsrc', 'lsrc_aarch64'], ['crc/Makefile.am', 'lsrc'], ['crc/aarch64/Makefile.am', 'lsrc_aarch64']],
};
// What its own build finds out about nasm: 2.16 knows every instruction
// set the x64 code is written for (AVX-512 with VBMI2 included).
const ISAL_NASM = ['-f', 'elf64', '-DAS_FEATURE_LEVEL=10', '-DHAVE_AS_KNOWS_AVX512', '-DNDEBUG'];

const CFLAGS = ['-O2', '-fPIC', '-fvisibility=hidden', '-ffunction-sections', '-fdata-sections'];

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 64 * 2 ** 20, ...options });
  if (result.error && result.error.code === 'ENOENT') return { status: 127, stdout: '', stderr: `${command}: not found` };
  return result;
}

function must(result, what) {
  if (result.status !== 0) {
    throw new Error(`${what} failed:\n${`${result.stdout || ''}${result.stderr || ''}`.split('\n').slice(-30).join('\n')}`);
  }
  return result;
}

function hash(value) {
  return crypto.createHash('sha256').update(JSON.stringify(value)).digest('hex').slice(0, 12);
}

// ---- apt, with a state of its own ----

function aptOptions() {
  const o = (key, value) => ['-o', `${key}=${value}`];
  return [
    ...o('Dir::State', path.join(aptDir, 'state')),
    ...o('Dir::State::status', path.join(aptDir, 'state', 'status')),
    ...o('Dir::Cache', path.join(aptDir, 'cache')),
    ...o('Dir::Etc::SourceList', path.join(aptDir, 'sources.list')),
    ...o('Dir::Etc::SourceParts', path.join(aptDir, 'sources.list.d')),
    ...o('Dir::Etc::Preferences', path.join(aptDir, 'preferences')),
    ...o('Dir::Etc::PreferencesParts', path.join(aptDir, 'preferences.d')),
    ...o('APT::Architecture', 'amd64'),
    ...o('APT::Architectures::', 'amd64'),
    ...o('APT::Architectures::', 'arm64'),
    ...o('Acquire::Languages', 'none'),
    ...o('Debug::NoLocking', '1'),
  ];
}

let aptReady = false;
function aptUpdate() {
  if (aptReady) return;
  for (const dir of ['state/lists/partial', 'cache/archives/partial', 'sources.list.d', 'preferences.d']) {
    fs.mkdirSync(path.join(aptDir, dir), { recursive: true });
  }
  fs.writeFileSync(path.join(aptDir, 'state', 'status'), '');
  const keyring = '/usr/share/keyrings/debian-archive-keyring.gpg';
  if (!fs.existsSync(keyring)) throw new Error(`${keyring} is missing: apt-get install debian-archive-keyring`);
  fs.writeFileSync(
    path.join(aptDir, 'sources.list'),
    `deb [arch=amd64,arm64 signed-by=${keyring}] http://deb.debian.org/debian ${SYSROOT_SUITE} main\n` +
      `deb-src [signed-by=${keyring}] http://deb.debian.org/debian ${SOURCE_SUITE} main\n`,
  );
  console.log(`toolchain: apt-get update (${SYSROOT_SUITE} amd64/arm64 packages, ${SOURCE_SUITE} sources) in ${path.relative(root, aptDir)}/`);
  must(run('apt-get', [...aptOptions(), '-q', 'update']), 'apt-get update');
  aptReady = true;
}

function upstreamOf(version) {
  return version.replace(/^\d+:/, '').replace(/-[^-]*$/, '');
}

// The versions apt's lists offer for a binary package (arch given) or a
// source package, same upstream release as `pinned` first, newest first.
function versionsLike(name, pinned, arch) {
  const result = arch
    ? run('apt-cache', [...aptOptions(), 'show', `${name}:${arch}`])
    : run('apt-cache', [...aptOptions(), 'showsrc', '--only-source', name]);
  const found = [...new Set([...(result.stdout || '').matchAll(/^Version: (\S+)$/gm)].map((m) => m[1]))];
  return found
    .filter((v) => v !== pinned && upstreamOf(v) === upstreamOf(pinned))
    .sort((a, b) => (run('dpkg', ['--compare-versions', a, 'gt', b]).status === 0 ? -1 : 1));
}

// Runs fetch(version) for the pinned version, then, when the archive has
// replaced that revision, for the others of the same upstream release; says
// so when it is not the pin. Returns the version fetched.
function fetchPinned(name, pinned, arch, fetch) {
  aptUpdate();
  const errors = [];
  for (const version of [pinned, ...versionsLike(name, pinned, arch)]) {
    const result = fetch(version);
    if (result.status === 0) {
      if (version !== pinned) console.log(`toolchain: NOTE: ${name} ${pinned} has left the archive; using ${version}`);
      return version;
    }
    errors.push(`${version}: ${(result.stderr || '').trim().split('\n').filter((l) => /^E:/.test(l)).join(' ')}`);
  }
  throw new Error(`cannot fetch ${name}${arch ? `:${arch}` : ''} ${upstreamOf(pinned)}:\n  ${errors.join('\n  ')}`);
}

// ---- the sysroot ----

// Absolute links in the packages (libc.so.6 in /lib64, libm.so's target)
// would point into this machine's own root: each becomes relative.
function relativeLinks(dir) {
  const walk = (sub) => {
    for (const entry of fs.readdirSync(sub, { withFileTypes: true })) {
      const file = path.join(sub, entry.name);
      if (entry.isSymbolicLink()) {
        const target = fs.readlinkSync(file);
        if (target.startsWith('/')) {
          fs.unlinkSync(file);
          fs.symlinkSync(path.relative(sub, path.join(dir, target)) || '.', file);
        }
      } else if (entry.isDirectory()) {
        walk(file);
      }
    }
  };
  walk(dir);
}

function sysroot(target) {
  const { deb } = TARGETS[target];
  const dir = path.join(cache, 'sysroot', `${SYSROOT_SUITE}-${deb}-${hash(SYSROOT_PACKAGES)}`);
  const stamp = path.join(dir, '.packages.json');
  if (fs.existsSync(stamp)) return { dir, packages: JSON.parse(fs.readFileSync(stamp, 'utf8')) };

  console.log(`toolchain: sysroot of ${SYSROOT_SUITE} ${deb} in ${path.relative(root, dir)}/`);
  fs.rmSync(dir, { recursive: true, force: true });
  const debs = path.join(aptDir, 'debs');
  fs.mkdirSync(debs, { recursive: true });
  fs.mkdirSync(dir, { recursive: true });
  const packages = {};
  for (const [name, pinned] of Object.entries(SYSROOT_PACKAGES)) {
    const fileOf = (version) => path.join(debs, `${name}_${version.replace(/^\d+:/, '')}_${deb}.deb`);
    const version = fs.existsSync(fileOf(pinned))
      ? pinned
      : fetchPinned(name, pinned, deb, (v) => run('apt-get', [...aptOptions(), '-q', 'download', `${name}:${deb}=${v}`], { cwd: debs }));
    must(run('dpkg-deb', ['-x', fileOf(version), dir]), `dpkg-deb -x ${path.basename(fileOf(version))}`);
    packages[name] = version;
  }
  relativeLinks(dir);
  // What nothing here uses: documentation and the sanitizer and OpenMP
  // runtimes of GCC's package.
  fs.rmSync(path.join(dir, 'usr', 'share'), { recursive: true, force: true });
  const gccDir = path.join(dir, 'usr', 'lib', 'gcc', TARGETS[target].triple, '10');
  for (const name of fs.readdirSync(gccDir)) {
    if (/^lib(asan|tsan|lsan|ubsan|hwasan|gomp|itm|atomic|quadmath)/.test(name)) fs.rmSync(path.join(gccDir, name), { force: true });
  }
  fs.writeFileSync(stamp, `${JSON.stringify(packages, null, 2)}\n`);
  return { dir, packages };
}

// ---- the libraries ----

// The archives, in link order, and the defines a build against them takes.
const ARCHIVES = ['libpng16.a', 'libz.a', 'libdeflate.a', 'libzopfli.a', 'libisal.a'];
const DEFINES = ['-DPNGMILL_ISAL'];

// The assemblers of ISA-L's code, for the inputs' key.
function assemblerVersions() {
  return [['nasm', '-v'], ['aarch64-linux-gnu-as', '--version']].map(([command, flag]) => {
    const result = run(command, [flag]);
    return result.status === 0 ? result.stdout.split('\n')[0] : `${command}: none`;
  });
}

function clangVersion() {
  const result = run('clang', ['--version']);
  if (result.status !== 0) throw new Error('clang is missing: apt-get install clang lld');
  if (run('ld.lld', ['--version']).status !== 0) throw new Error('ld.lld is missing: apt-get install lld');
  return result.stdout.split('\n')[0];
}

// The unpacked Debian source of a package (patches applied), shared by the
// targets.
function source(name) {
  const pinned = SOURCE_PACKAGES[name];
  const base = path.join(aptDir, 'src');
  const existing = fs.existsSync(base) && fs.readdirSync(base).find((entry) => entry.startsWith(`${name}_${upstreamOf(pinned)}-`));
  if (existing) {
    const dir = path.join(base, existing);
    const stamp = path.join(dir, '.version');
    if (fs.existsSync(stamp)) return { dir, tree: fs.readFileSync(path.join(dir, '.tree'), 'utf8'), version: fs.readFileSync(stamp, 'utf8') };
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (run('dpkg-source', ['--version']).status !== 0) throw new Error('dpkg-source is missing: apt-get install dpkg-dev');
  let dir;
  const version = fetchPinned(name, pinned, null, (v) => {
    dir = path.join(base, `${name}_${v.replace(/^\d+:/, '')}`);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    return run('apt-get', [...aptOptions(), '-q', 'source', '--only-source', `${name}=${v}`], { cwd: dir });
  });
  const tree = fs.readdirSync(dir).map((n) => path.join(dir, n)).find((p) => fs.statSync(p).isDirectory());
  if (!tree) throw new Error(`apt-get source ${name} unpacked nothing in ${dir}`);
  fs.writeFileSync(path.join(dir, '.tree'), tree);
  fs.writeFileSync(path.join(dir, '.version'), version);
  return { dir, tree, version };
}

// Runs the commands (each [command, args]) with as many at once as there
// are CPUs to use.
async function runAll(commands, cwd) {
  let next = 0;
  const failures = [];
  const worker = async () => {
    while (next < commands.length) {
      const [command, args] = commands[next++];
      await new Promise((resolve) => {
        const child = spawn(command, args, { cwd, stdio: ['ignore', 'inherit', 'pipe'] });
        let stderr = '';
        child.stderr.on('data', (chunk) => { stderr += chunk; });
        child.on('close', (code) => {
          if (code !== 0) failures.push(`${command} ${args.join(' ')}\n${stderr}`);
          resolve();
        });
      });
    }
  };
  await Promise.all(Array.from({ length: Math.min(cores(), commands.length) }, worker));
  if (failures.length > 0) throw new Error(`compile failed:\n${failures[0]}`);
}

function clangFor(target, sysrootDir) {
  return ['--target=' + TARGETS[target].triple, `--sysroot=${sysrootDir}`];
}

// Compiles `files` (relative to tree) into objDir and archives them as lib.
async function archive(target, sysrootDir, tree, files, flags, objDir, lib) {
  fs.mkdirSync(objDir, { recursive: true });
  const objects = files.map((file) => path.join(objDir, file.replace(/[/\\]/g, '_').replace(/\.c$/, '.o')));
  await runAll(
    files.map((file, i) => ['clang', [...clangFor(target, sysrootDir), ...CFLAGS, ...flags, '-c', file, '-o', objects[i]]]),
    tree,
  );
  fs.rmSync(lib, { force: true });
  must(run('llvm-ar', ['rcs', lib, ...objects]), `llvm-ar ${path.basename(lib)}`);
}

// The files a Makefile.am assigns to `variables` (`name += a.c \` lines).
function makefileList(tree, file, variables) {
  const text = fs.readFileSync(path.join(tree, file), 'utf8').replace(/\\\n/g, ' ');
  return [...text.matchAll(/^(\w+)\s*\+?=(.*)$/gm)]
    .filter((m) => variables.includes(m[1]))
    .flatMap((m) => m[2].trim().split(/\s+/).filter(Boolean));
}

// Gives every symbol an object file defines hidden visibility, as
// -fvisibility=hidden does for C: the assembly declares its functions global
// with default visibility. With `unmerge`, constant sections marked for
// merging lose the mark: the aarch64 assembly puts tables of several 16-byte
// entries in .rodata.cst16 and loads them whole (adler32_neon's factors),
// while lld's merge may place the entries apart (the Adler-32 then comes out
// wrong). ELF64, little-endian: both targets.
function prepareObject(file, unmerge) {
  const elf = fs.readFileSync(file);
  if (elf.readUInt32BE(0) !== 0x7f454c46 || elf[4] !== 2 || elf[5] !== 1) throw new Error(`${file}: not a 64-bit little-endian ELF file`);
  const shoff = Number(elf.readBigUInt64LE(0x28));
  const shentsize = elf.readUInt16LE(0x3a);
  for (let i = 0; i < elf.readUInt16LE(0x3c); i++) {
    const sh = shoff + i * shentsize;
    const flags = elf.readBigUInt64LE(sh + 8);
    if (unmerge && (flags & 0x30n) === 0x10n) elf.writeBigUInt64LE(flags & ~0x10n, sh + 8); // SHF_MERGE without SHF_STRINGS
    if (elf.readUInt32LE(sh + 4) !== 2) continue; // SHT_SYMTAB
    const offset = Number(elf.readBigUInt64LE(sh + 0x18));
    const size = Number(elf.readBigUInt64LE(sh + 0x20));
    for (let at = offset; at < offset + size; at += 24) {
      const bind = elf[at + 4] >> 4;
      if ((bind === 1 || bind === 2) && elf.readUInt16LE(at + 6) !== 0) elf[at + 5] = (elf[at + 5] & ~3) | 2; // STV_HIDDEN
    }
  }
  fs.writeFileSync(file, elf);
}

// ISA-L for `target` as one archive, `lib`: C with clang, x64 assembly with
// nasm, aarch64 assembly (GNU syntax, which clang's own assembler does not
// take everywhere) with clang driving binutils' aarch64 assembler.
async function isalArchive(target, sysrootDir, tree, objDir, lib) {
  const arm = target === 'linux-arm64';
  if (arm ? run('aarch64-linux-gnu-as', ['--version']).status !== 0 : run('nasm', ['-v']).status !== 0) {
    throw new Error(arm ? 'aarch64-linux-gnu-as is missing: apt-get install binutils-aarch64-linux-gnu' : 'nasm is missing: apt-get install nasm');
  }
  const files = [...new Set(ISAL_LISTS[target].flatMap(([file, ...variables]) => makefileList(tree, file, variables)))];
  fs.mkdirSync(objDir, { recursive: true });
  const objects = files.map((file) => path.join(objDir, `${file.replace(/[/\\]/g, '_')}.o`));
  const include = ['include', 'igzip', 'crc', ...(arm ? ['igzip/aarch64', 'crc/aarch64'] : [])].map((dir) => `-I${dir}/`);
  await runAll(files.map((file, i) => {
    if (file.endsWith('.asm')) return ['nasm', [...ISAL_NASM, ...include, '-o', objects[i], file]];
    const kind = file.endsWith('.S') ? ['-fno-integrated-as', '-D__ASSEMBLY__'] : ['-DNDEBUG'];
    return ['clang', [...clangFor(target, sysrootDir), ...CFLAGS, ...kind, ...include, '-c', file, '-o', objects[i]]];
  }), tree);
  objects.forEach((object, i) => prepareObject(object, !files[i].endsWith('.c')));
  fs.rmSync(lib, { force: true });
  must(run('llvm-ar', ['rcs', lib, ...objects]), `llvm-ar ${path.basename(lib)}`);
}

const ZLIB_FILES = ['adler32', 'compress', 'crc32', 'deflate', 'infback', 'inffast', 'inflate', 'inftrees', 'trees', 'uncompr', 'zutil'];
const ZOPFLI_FILES = ['blocksplitter', 'cache', 'deflate', 'gzip_container', 'hash', 'katajainen', 'lz77', 'squeeze', 'tree', 'util', 'zlib_container', 'zopfli_lib'];
const LIBPNG_FILES = ['png', 'pngerror', 'pngget', 'pngmem', 'pngpread', 'pngread', 'pngrio', 'pngrtran', 'pngrutil', 'pngset', 'pngtrans', 'pngwio', 'pngwrite', 'pngwtran', 'pngwutil'];

// Names everything the libraries for `target` are made from: the pinned
// packages, the flags, the file lists and the compiler.
function inputsKey(target) {
  return `${target}-${hash([SYSROOT_PACKAGES, SOURCE_PACKAGES, CFLAGS, clangVersion(), ZLIB_FILES, LIBPNG_FILES, ZOPFLI_FILES, ISAL_LISTS, ISAL_NASM, assemblerVersions(), prepareObject.toString(), 3])}`;
}

// libpng, zlib, libdeflate, zopfli and ISA-L for `target`: { include, lib:
// [archives], defines, versions, sysroot }. Built when the cache has none for
// these inputs.
async function libraries(target) {
  if (!TARGETS[target]) throw new Error(`unknown target ${target} (known: ${Object.keys(TARGETS).join(', ')})`);
  const compiler = clangVersion();
  const root_ = sysroot(target);
  const dir = path.join(cache, 'prebuild-libs', inputsKey(target));
  const include = path.join(dir, 'include');
  const libDir = path.join(dir, 'lib');
  const archives = ARCHIVES.map((name) => path.join(libDir, name));
  const stamp = path.join(dir, 'built.json');
  const done = (info) => ({ dir, include, lib: archives, defines: DEFINES, sysroot: root_.dir, ...info });
  if (fs.existsSync(stamp)) return done(JSON.parse(fs.readFileSync(stamp, 'utf8')));

  console.log(`toolchain: libpng, zlib, libdeflate, zopfli and ISA-L for ${target} in ${path.relative(root, dir)}/`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(include, { recursive: true });
  fs.mkdirSync(libDir, { recursive: true });
  const obj = path.join(dir, 'obj');
  const arm = target === 'linux-arm64';

  const zlib = source('zlib');
  await archive(target, root_.dir, zlib.tree, ZLIB_FILES.map((f) => `${f}.c`),
    ['-DHAVE_UNISTD_H', '-DHAVE_STDARG_H', '-D_LARGEFILE64_SOURCE=1', '-DHAVE_HIDDEN'], path.join(obj, 'zlib'), archives[1]);
  for (const header of ['zlib.h', 'zconf.h']) fs.copyFileSync(path.join(zlib.tree, header), path.join(include, header));

  // libpng's configure turns on its SSE2 or Neon filter code on these
  // machines by default; the same here.
  const png = source('libpng1.6');
  fs.copyFileSync(path.join(png.tree, 'scripts', 'pnglibconf.h.prebuilt'), path.join(png.tree, 'pnglibconf.h'));
  const pngFiles = LIBPNG_FILES.map((f) => `${f}.c`).concat(
    arm ? ['arm/arm_init.c', 'arm/filter_neon_intrinsics.c', 'arm/palette_neon_intrinsics.c']
      : ['intel/intel_init.c', 'intel/filter_sse2_intrinsics.c'],
  );
  await archive(target, root_.dir, png.tree, pngFiles,
    [`-I${include}`, arm ? '-DPNG_ARM_NEON_OPT=2' : '-DPNG_INTEL_SSE_OPT=1'], path.join(obj, 'libpng'), archives[0]);
  for (const header of ['png.h', 'pngconf.h', 'pnglibconf.h']) fs.copyFileSync(path.join(png.tree, header), path.join(include, header));
  fs.symlinkSync('.', path.join(include, 'libpng16'));

  const deflate = source('libdeflate');
  const deflateFiles = ['lib', 'lib/x86', 'lib/arm']
    .flatMap((sub) => fs.readdirSync(path.join(deflate.tree, sub)).filter((n) => n.endsWith('.c')).map((n) => `${sub}/${n}`));
  await archive(target, root_.dir, deflate.tree, deflateFiles, ['-I.'], path.join(obj, 'libdeflate'), archives[2]);
  fs.copyFileSync(path.join(deflate.tree, 'libdeflate.h'), path.join(include, 'libdeflate.h'));

  const zopfli = source('zopfli');
  const zopfliDir = path.join(zopfli.tree, 'src', 'zopfli');
  await archive(target, root_.dir, zopfliDir, ZOPFLI_FILES.map((f) => `${f}.c`), [], path.join(obj, 'zopfli'), archives[3]);
  fs.mkdirSync(path.join(include, 'zopfli'));
  for (const header of fs.readdirSync(zopfliDir).filter((n) => n.endsWith('.h'))) {
    fs.copyFileSync(path.join(zopfliDir, header), path.join(include, 'zopfli', header));
  }

  const isal = source('libisal');
  await isalArchive(target, root_.dir, isal.tree, path.join(obj, 'isal'), archives[4]);
  fs.mkdirSync(path.join(include, 'isa-l'));
  fs.copyFileSync(path.join(isal.tree, 'include', 'igzip_lib.h'), path.join(include, 'isa-l', 'igzip_lib.h'));

  fs.rmSync(obj, { recursive: true, force: true });
  const info = {
    target,
    compiler,
    cflags: CFLAGS,
    sysrootPackages: root_.packages,
    versions: { libpng: upstreamOf(png.version), zlib: upstreamOf(zlib.version).replace(/\.dfsg$/, ''), libdeflate: upstreamOf(deflate.version), zopfli: upstreamOf(zopfli.version), isal: upstreamOf(isal.version) },
    sources: { 'libpng1.6': png.version, zlib: zlib.version, libdeflate: deflate.version, zopfli: zopfli.version, libisal: isal.version },
  };
  fs.writeFileSync(stamp, `${JSON.stringify(info, null, 2)}\n`);
  return done(info);
}

// The compiler and linker settings a build for `target` uses: C and C++
// compilers with target and sysroot, and the libraries' headers (`include`)
// ahead of every other folder: node-gyp puts the Node.js headers' folders,
// deps/zlib among them, before a target's own flags, and the zlib.h the code
// is compiled with must be the one of the zlib linked in. With ccache there
// (CI installs it), compiles go through it, its cache in .cache/ccache: the
// engine-free cores are the same for the Node.js lines that share a C++
// standard, and ccache's preprocessor mode finds them whatever the Node.js
// headers' folder.
function compilers(target, sysrootDir, include) {
  const flags = [...clangFor(target, sysrootDir), ...(include ? [`-I${include}`] : [])].join(' ');
  const env = { LDFLAGS: '-fuse-ld=lld' };
  let prefix = '';
  if (run('ccache', ['--version']).status === 0) {
    prefix = 'ccache ';
    Object.assign(env, { CCACHE_DIR: path.join(cache, 'ccache'), CCACHE_BASEDIR: root, CCACHE_NODIRECT: '1', CCACHE_MAXSIZE: '1G' });
  }
  return { CC: `${prefix}clang ${flags}`, CXX: `${prefix}clang++ ${flags}`, ...env };
}

// How a program built for `target` runs here: [command, ...args] before the
// program, on the sysroot's glibc. Emulated with qemu-user off x64.
function runner(target, sysrootDir) {
  if (target === 'linux-arm64') return ['qemu-aarch64', '-L', sysrootDir];
  const libs = ['lib/x86_64-linux-gnu', 'usr/lib/x86_64-linux-gnu'].map((d) => path.join(sysrootDir, d)).join(':');
  return [path.join(sysrootDir, 'lib64', TARGETS[target].loader), '--library-path', libs];
}

module.exports = { TARGETS, SYSROOT_PACKAGES, SOURCE_PACKAGES, ARCHIVES, DEFINES, inputsKey, libraries, sysroot, compilers, runner };

if (require.main === module) {
  (async () => {
    for (const target of process.argv.slice(2).length > 0 ? process.argv.slice(2) : Object.keys(TARGETS)) {
      const built = await libraries(target);
      console.log(`${target}: ${JSON.stringify(built.versions)}; sysroot ${path.relative(root, built.sysroot)}/`);
    }
  })().catch((err) => {
    console.error(`pngmill toolchain: ${process.env.PNGMILL_DEBUG ? err.stack : err.message}`);
    process.exit(1);
  });
}
