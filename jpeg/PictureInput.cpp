/*
 * Helpers the decoders share around their own parsing. ReadAtMost gives a bounded read of a file's
 * bytes, and BytesLeftIn gives the bytes left after the current position. SizeBitmapFor weighs a
 * picture's cost before SetSize allocates it. PutOverWhite flattens transparency, and FailPicture
 * raises the common failure text.
 */
#include "jpeg/PictureInput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "jpeg/PictureErrors.h"
#include "runtime/Files.h"

namespace mosaicer {

// Grows in blocks of at most 64 KiB, so memory follows what is actually read rather than limit.
// With limit 100 KiB and a 70 KiB file, it reads 64 KiB, then 6 of a wanted 36 KiB, then 0, and
// returns 70 KiB.
std::vector<std::uint8_t> ReadAtMost(int fd, std::uint64_t limit) {
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t kBlock = 64 * 1024;
  while (bytes.size() < limit) {
    const std::size_t have = bytes.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, limit - have));
    bytes.resize(have + want);
    const ssize_t got = ReadRetrying(fd, bytes.data() + have, want);
    // A read error ends the data just as the end of the file does: nothing is reported, and the
    // unread tail is dropped.
    if (got <= 0) {
      bytes.resize(have);
      break;
    }
    bytes.resize(have + static_cast<std::size_t>(got));
  }
  return bytes;
}

std::uint64_t BytesLeftIn(int fd) {
  struct stat st {};
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  // A failed lseek (as on a pipe) or fstat, and a position at or past the end, all give 0.
  if (::fstat(fd, &st) != 0 || at < 0 || st.st_size <= at) return 0;
  return static_cast<std::uint64_t>(st.st_size - at);
}

void SizeBitmapFor(TBitmap32& bitmap, std::uint64_t width, std::uint64_t height, std::uint64_t extraBytes) {
  // The limit is in pixels. With 4 GiB of pixel bytes it is 1 Gi pixels; sides under 2^30 keep the
  // product under 2^60.
  const std::uint64_t limit = TBitmap32::MaxPixelBytes() / sizeof(TColor32);
  // Each side is checked alone first, so that the product cannot wrap.
  if (width > limit || height > limit || width * height > limit) {
    // Emptied before the throw, so the previous picture does not stay behind a refused one.
    bitmap.SetSize(0, 0);
    throw Exception(kAllocateDIBText);
  }
  CheckMemoryFor(width * height * sizeof(TColor32) + extraBytes, "load the picture");
  bitmap.SetSize(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
}

void PutOverWhite(TBitmap32& bitmap) {
  const std::size_t count = static_cast<std::size_t>(bitmap.Width()) * static_cast<std::size_t>(bitmap.Height());
  TColor32* p = bitmap.Bits();
  for (std::size_t i = 0; i < count; ++i) {
    const TColor32 c = p[i];
    // Opaque pixels are left exactly as they are.
    if (AlphaOf(c) != 255) p[i] = OverWhite(RedOf(c), GreenOf(c), BlueOf(c), AlphaOf(c));
  }
}

void FailPicture(const std::string& kind, const std::string& reason) {
  throw EInvalidGraphic("The " + kind + " file cannot be read: " + reason);
}

}  // namespace mosaicer
