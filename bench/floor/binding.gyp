{
  'targets': [
    {
      'target_name': 'floor',
      'sources': ['floor.c'],
      'cflags': ['<!@(pkg-config --cflags libpng zlib)', '-O2', '-Wall', '-Wextra'],
      'libraries': ['<!@(pkg-config --libs libpng zlib)'],
    },
  ],
}
