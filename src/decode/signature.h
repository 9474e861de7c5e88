// The 8-byte PNG signature that opens every PNG file: 0x89, "PNG", CR LF, the
// DOS end-of-file byte and LF. The CR LF and LF catch line-end conversions,
// the high first byte a 7-bit channel.
#ifndef PNGMILL_DECODE_SIGNATURE_H_
#define PNGMILL_DECODE_SIGNATURE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pngmill {

constexpr size_t kPngSignatureSize = 8;
constexpr uint8_t kPngSignature[kPngSignatureSize] = {0x89, 0x50, 0x4E, 0x47,
                                                      0x0D, 0x0A, 0x1A, 0x0A};

// Whether `bytes` begins with the signature; reads at most its first 8 bytes.
inline bool HasPngSignature(const uint8_t* bytes, size_t length) {
  return length >= kPngSignatureSize && std::memcmp(bytes, kPngSignature, kPngSignatureSize) == 0;
}

}  // namespace pngmill

#endif  // PNGMILL_DECODE_SIGNATURE_H_
