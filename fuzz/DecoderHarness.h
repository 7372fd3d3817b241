// What every decoder harness shares: a small pixel limit, the input as an in-memory file, and
// the decoders' two promises checked on each run.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "runtime/Bitmap32.h"
#include "runtime/Exceptions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // 64 MiB of pixels keeps every input fast; the limit itself is tested elsewhere.
  mosaicer::TBitmap32::SetMaxPixelBytes(std::size_t{64} << 20);
  return 0;
}

namespace mosaicer::fuzz {

// Runs decode(fd, bitmap) from the file's start: a refusal leaves no half-decoded picture behind,
// and a picture that must be opaque has no other pixel.
template <typename Decode>
void DecodeFrom(int fd, Decode decode, bool opaque) {
  if (lseek(fd, 0, SEEK_SET) != 0) return;
  TBitmap32 bitmap;
  try {
    decode(fd, bitmap);
    if (!opaque) return;
    const std::size_t count = static_cast<std::size_t>(bitmap.Width()) * static_cast<std::size_t>(bitmap.Height());
    for (std::size_t i = 0; i < count; ++i)
      if (AlphaOf(bitmap.Bits()[i]) != 255) __builtin_trap();
  } catch (const Exception&) {
    if (!bitmap.Empty()) __builtin_trap();
  }
}

// Hands the input to use(fd) as a file of that name.
template <typename Use>
int WithInputFile(const std::uint8_t* data, std::size_t size, const char* name, Use use) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) use(fd);
  close(fd);
  return 0;
}

}  // namespace mosaicer::fuzz
