{
  'variables': {
    # 1 for the AddressSanitizer + UBSan build that `npm run test:asan` uses.
    'pngmill_sanitize%': '<!(node -p "process.env.PNGMILL_SANITIZE === \'1\' ? 1 : 0")',
    # 1 for the prebuilt binaries (scripts/prebuild.js): libpng, zlib,
    # libdeflate and the C++ runtime linked in, none of their symbols exported.
    'pngmill_static%': '<!(node -p "process.env.PNGMILL_STATIC === \'1\' ? 1 : 0")',
  },
  'targets': [
    {
      'target_name': 'pngmill',
      # Every .cc file under src/: the engine-free cores and the NAN glue.
      'sources': ['<!@(node scripts/gyp-sources.js)'],
      'include_dirs': [
        '<!(node -e "require(\'nan\')")',
        'src',
      ],
      # Node.js 16's common.gypi asks for gnu++14 without exceptions; the core
      # reports failures as exceptions, so both are replaced.
      'cflags!': ['-fno-exceptions'],
      'cflags_cc!': ['-fno-exceptions', '-std=gnu++14', '-std=gnu++17'],
      'cflags': ['<!@(node scripts/pkg-config.js --cflags)', '-Wall', '-Wextra'],
      'cflags_cc': ['-std=c++17', '-fexceptions'],
      'libraries': ['<!@(node scripts/pkg-config.js --libs)'],
      'conditions': [
        ['pngmill_sanitize==1', {
          'cflags': ['-fsanitize=address,undefined', '-fno-sanitize=vptr',
                     '-fno-omit-frame-pointer', '-g', '-O1'],
          'ldflags': ['-fsanitize=address,undefined', '-fno-sanitize=vptr'],
        }],
        ['pngmill_static==1', {
          # libpng, zlib, libdeflate, zopfli and ISA-L come as archives built for the target
          # (PNGMILL_LIBS, see scripts/pkg-config.js), the C++ runtime from
          # the sysroot's GCC. --exclude-libs keeps their symbols out of the
          # dynamic table (Node.js carries a zlib of its own), and the version
          # script exports nothing but the module's registration function.
          # The wraps of the maths functions: see scripts/prebuild-glibc.c. The
          # headers of V8 and NAN leave many parameters unused, which clang
          # reports.
          'sources': ['scripts/prebuild-glibc.c'],
          'cflags': ['-Wno-unused-parameter'],
          'ldflags': ['-static-libstdc++', '-static-libgcc', '-Wl,--exclude-libs,ALL',
                      '-Wl,--gc-sections',
                      '-Wl,--wrap=exp,--wrap=exp2,--wrap=log,--wrap=log2,--wrap=pow',
                      '-Wl,--wrap=expf,--wrap=exp2f,--wrap=logf,--wrap=log2f,--wrap=powf',
                      '-Wl,--version-script=<(module_root_dir)/scripts/prebuild.map'],
        }],
        # The headers of Node.js 23 and later (module ABI 131 on) stop on
        # anything older than C++20.
        ['node_module_version>=131', {
          'cflags_cc/': [['exclude', '^-std=c\\+\\+17$']],
          'cflags_cc': ['-std=c++20'],
        }],
      ],
    },
  ],
}
