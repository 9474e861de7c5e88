/* The floor of the benchmark: the libpng calls pngmill makes, from plain C,
 * with no argument handling beyond what the benchmark passes. Whatever
 * pngmill spends on top of these calls (argument checks, result objects,
 * Buffers) shows as its ratio to this addon, measured in the same process.
 *
 *   decode(file, keep)  png_read_info + png_read_image into one malloc'd
 *                       block; keep falsy: the block is freed and its length
 *                       returned; keep truthy: a Buffer that owns the block.
 *   encode(pixels, width, height, colorType, bitDepth, level, interlace,
 *          palette)     the writes pngmill's libpng path makes: level, IHDR,
 *                       PLTE when given, png_write_info, every row (each
 *                       Adam7 pass), png_write_end; libpng's default filters
 *                       and strategy. Returns the file as a Buffer.
 *
 * Failures throw an Error with a fixed message; the benchmark only passes
 * inputs that it made itself. */
#include <node_api.h>
#include <png.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

struct reader {
  const unsigned char* bytes;
  size_t length;
  size_t position;
};

static void read_data(png_structp png, png_bytep out, size_t count) {
  struct reader* r = (struct reader*)png_get_io_ptr(png);
  if (count > r->length - r->position) png_error(png, "read past the end of the file");
  memcpy(out, r->bytes + r->position, count);
  r->position += count;
}

struct sink {
  unsigned char* bytes;
  size_t length;
  size_t capacity;
};

static void write_data(png_structp png, png_bytep data, size_t count) {
  struct sink* s = (struct sink*)png_get_io_ptr(png);
  if (count > s->capacity - s->length) {
    size_t capacity = s->capacity ? s->capacity : 64 * 1024;
    while (count > capacity - s->length) capacity *= 2;
    unsigned char* grown = (unsigned char*)realloc(s->bytes, capacity);
    if (grown == NULL) png_error(png, "out of memory");
    s->bytes = grown;
    s->capacity = capacity;
  }
  memcpy(s->bytes + s->length, data, count);
  s->length += count;
}

static void flush_data(png_structp png) { (void)png; }

/* Reads the whole image. libpng may longjmp back here: only pointers and
 * integers live in this frame. Returns the pixel block or NULL. */
static unsigned char* read_png(const unsigned char* bytes, size_t length, size_t* size) {
  struct reader r = {bytes, length, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (png == NULL) return NULL;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    return NULL;
  }
  unsigned char* volatile block = NULL;
  png_bytepp volatile rows = NULL;
  if (setjmp(png_jmpbuf(png))) {
    free(rows);
    free(block);
    png_destroy_read_struct(&png, &info, NULL);
    return NULL;
  }
  png_set_read_fn(png, &r, read_data);
  png_read_info(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  size_t row_bytes = png_get_rowbytes(png, info);
  block = (unsigned char*)malloc((size_t)height * row_bytes + 1);
  rows = (png_bytepp)malloc(sizeof(png_bytep) * height);
  if (block == NULL || rows == NULL) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < height; y++) rows[y] = block + (size_t)y * row_bytes;
  png_read_image(png, rows);
  free(rows);
  png_destroy_read_struct(&png, &info, NULL);
  *size = row_bytes * height;
  return block;
}

/* Writes the whole file into s. libpng may longjmp back here: only pointers
 * and integers live in this frame. Returns 0 on success. */
static int write_png(struct sink* s, const unsigned char* pixels, png_uint_32 width,
                     png_uint_32 height, int color_type, int bit_depth, int level, int interlace,
                     const unsigned char* palette, size_t palette_length) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (png == NULL) return 1;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_write_struct(&png, NULL);
    return 1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 1;
  }
  png_set_write_fn(png, s, write_data, flush_data);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, width, height, bit_depth, color_type,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (palette != NULL) png_set_PLTE(png, info, (png_const_colorp)palette, (int)(palette_length / 3));
  png_write_info(png, info);
  size_t row_bytes = png_get_rowbytes(png, info);
  int passes = interlace ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; pass++) {
    for (png_uint_32 y = 0; y < height; y++) png_write_row(png, pixels + (size_t)y * row_bytes);
  }
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  return 0;
}

static void free_block(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
  free(data);
}

static napi_value fail(napi_env env, const char* message) {
  napi_throw_error(env, NULL, message);
  return NULL;
}

static int bytes_of(napi_env env, napi_value value, void** data, size_t* length) {
  bool is_view = false;
  napi_is_typedarray(env, value, &is_view);
  if (is_view) {
    napi_typedarray_type type;
    size_t count = 0;
    napi_value buffer;
    size_t offset = 0;
    if (napi_get_typedarray_info(env, value, &type, &count, data, &buffer, &offset) != napi_ok) {
      return 0;
    }
    size_t element = 1;
    if (type == napi_uint16_array || type == napi_int16_array) element = 2;
    if (type == napi_uint32_array || type == napi_int32_array || type == napi_float32_array) {
      element = 4;
    }
    if (type == napi_float64_array || type == napi_bigint64_array ||
        type == napi_biguint64_array) {
      element = 8;
    }
    *length = count * element;
    return 1;
  }
  return napi_get_buffer_info(env, value, data, length) == napi_ok;
}

static napi_value decode(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  void* bytes = NULL;
  size_t length = 0;
  if (argc < 1 || !bytes_of(env, argv[0], &bytes, &length)) return fail(env, "file: a Buffer");
  bool keep = false;
  if (argc > 1) napi_get_value_bool(env, argv[1], &keep);
  size_t size = 0;
  unsigned char* block = read_png((const unsigned char*)bytes, length, &size);
  if (block == NULL) return fail(env, "floor: decode failed");
  napi_value result;
  if (!keep) {
    free(block);
    napi_create_double(env, (double)size, &result);
    return result;
  }
  if (napi_create_external_buffer(env, size, block, free_block, NULL, &result) != napi_ok) {
    free(block);
    return NULL;
  }
  return result;
}

static napi_value encode(napi_env env, napi_callback_info info) {
  size_t argc = 8;
  napi_value argv[8];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  if (argc < 7) return fail(env, "encode(pixels, width, height, colorType, bitDepth, level, interlace[, palette])");
  void* pixels = NULL;
  size_t length = 0;
  if (!bytes_of(env, argv[0], &pixels, &length)) return fail(env, "pixels: a Buffer");
  uint32_t width = 0, height = 0, color_type = 0, bit_depth = 0;
  int32_t level = 0;
  bool interlace = false;
  napi_get_value_uint32(env, argv[1], &width);
  napi_get_value_uint32(env, argv[2], &height);
  napi_get_value_uint32(env, argv[3], &color_type);
  napi_get_value_uint32(env, argv[4], &bit_depth);
  napi_get_value_int32(env, argv[5], &level);
  napi_get_value_bool(env, argv[6], &interlace);
  void* palette = NULL;
  size_t palette_length = 0;
  if (argc > 7 && !bytes_of(env, argv[7], &palette, &palette_length)) palette = NULL;
  static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
  if (color_type > 6 || channels[color_type] == 0 || bit_depth == 0 || width == 0 ||
      height == 0 ||
      ((uint64_t)width * channels[color_type] * bit_depth + 7) / 8 * height > length) {
    return fail(env, "floor: pixels do not match the image");
  }
  struct sink s = {NULL, 0, 0};
  if (write_png(&s, (const unsigned char*)pixels, width, height, (int)color_type, (int)bit_depth,
                level, interlace, (const unsigned char*)palette, palette_length) != 0) {
    free(s.bytes);
    return fail(env, "floor: encode failed");
  }
  napi_value result;
  if (napi_create_external_buffer(env, s.length, s.bytes, free_block, NULL, &result) != napi_ok) {
    free(s.bytes);
    return NULL;
  }
  return result;
}

static napi_value init(napi_env env, napi_value exports) {
  napi_property_descriptor properties[] = {
      {"decode", NULL, decode, NULL, NULL, NULL, napi_default, NULL},
      {"encode", NULL, encode, NULL, NULL, NULL, napi_default, NULL},
  };
  napi_define_properties(env, exports, 2, properties);
  return exports;
}

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
