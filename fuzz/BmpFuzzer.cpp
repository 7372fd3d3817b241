// Feeds whole files to our own parsers: the BMP decoder and the icon decoder (whose bitmaps it
// shares), each input to both.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "jpeg/BmpDecoder.h"
#include "jpeg/IcoDecoder.h"
#include "runtime/Exceptions.h"

using namespace mosaicer;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // 64 MiB of pixels keeps every input fast; the limit itself is tested elsewhere.
  TBitmap32::SetMaxPixelBytes(std::size_t{64} << 20);
  return 0;
}

namespace {

void Decode(int fd, bool icon) {
  if (lseek(fd, 0, SEEK_SET) != 0) return;
  TBitmap32 bitmap;
  try {
    if (icon) {
      DecodeICO(fd, bitmap);
      // An icon is put over white: every pixel is opaque.
      const std::size_t count = static_cast<std::size_t>(bitmap.Width()) * static_cast<std::size_t>(bitmap.Height());
      for (std::size_t i = 0; i < count; ++i)
        if (AlphaOf(bitmap.Bits()[i]) != 255) __builtin_trap();
    } else {
      DecodeBMP(fd, bitmap);
    }
  } catch (const Exception&) {
    // A refusal leaves no half-decoded picture behind.
    if (!bitmap.Empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("picture.bmp", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    Decode(fd, false);
    Decode(fd, true);
  }
  close(fd);
  return 0;
}
