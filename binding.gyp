{
  'variables': {
    # 1 for the AddressSanitizer + UBSan build that `npm run test:asan` uses.
    'pngmill_sanitize%': '<!(node -p "process.env.PNGMILL_SANITIZE === \'1\' ? 1 : 0")',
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
      ],
    },
  ],
}
