/*
 * Decodes an icon or cursor file from fd's current position. It checks the 6-byte header, reads
 * the whole entry directory, picks the entry with the most pixels (ties go to more bits per pixel,
 * then to the earlier entry), and seeks to that entry's data. It reads that data whole and hands
 * it to the PNG decoder or the icon bitmap decoder, depending on its signature.
 */
#include "jpeg/IcoDecoder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "jpeg/BmpDecoder.h"
#include "jpeg/PictureInput.h"
#include "jpeg/PngDecoder.h"
#include "runtime/Exceptions.h"

namespace mosaicer {

namespace {

constexpr std::size_t kEntryBytes = 16;

}  // namespace

void DecodeICO(int fd, TBitmap32& bitmap) {
  // Entry offsets count from this position, not from byte 0 of fd.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  const std::uint64_t left = BytesLeftIn(fd);
  std::vector<std::uint8_t> head = ReadAtMost(fd, 6);
  if (head.size() < 6) FailPicture("ICO", "it is cut short");
  const std::uint16_t type = Le16(&head[2]);
  const std::uint16_t count = Le16(&head[4]);
  // The first word must be zero, and the type is 1 (icon) or 2 (cursor).
  if (Le16(&head[0]) != 0 || (type != 1 && type != 2)) FailPicture("ICO", "it is not an icon file");
  if (count == 0) FailPicture("ICO", "it holds no picture");
  const std::vector<std::uint8_t> entries = ReadAtMost(fd, std::uint64_t{count} * kEntryBytes);
  if (entries.size() < std::size_t{count} * kEntryBytes) FailPicture("ICO", "it is cut short");
  // The directory's sizes (0 meaning 256) choose the picture; its own header gives its size.
  std::size_t best = 0;
  std::uint64_t bestPixels = 0;
  unsigned bestBits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &entries[i * kEntryBytes];
    const std::uint64_t pixels = std::uint64_t{e[0] ? e[0] : 256u} * (e[1] ? e[1] : 256u);
    // For type 2 the bit count is left at 0, so only the pixel count decides.
    const unsigned bits = type == 1 ? Le16(e + 6) : 0;
    // Example: a 32x32 entry (1024 pixels) loses to a later entry with size bytes 0,0 (256x256,
    // 65536 pixels).
    if (i == 0 || pixels > bestPixels || (pixels == bestPixels && bits > bestBits)) {
      best = i;
      bestPixels = pixels;
      bestBits = bits;
    }
  }
  const std::uint8_t* e = &entries[best * kEntryBytes];
  const std::uint32_t bytes = Le32(e + 8);
  const std::uint32_t offset = Le32(e + 12);
  // The sum is taken in 64 bits so it cannot wrap.
  if (std::uint64_t{offset} + bytes > left) FailPicture("ICO", "it is cut short");
  // The picture's bytes are held while it decodes.
  CheckMemoryFor(bytes, "load the picture");
  if (::lseek(fd, start + static_cast<off_t>(offset), SEEK_SET) < 0) FailPicture("ICO", SysErrorMessage(errno));
  const std::vector<std::uint8_t> picture = ReadAtMost(fd, bytes);
  if (picture.size() < bytes) FailPicture("ICO", "it is cut short");
  if (IsPNGSignature(picture.data(), picture.size()))
    DecodePNGBytes(picture.data(), picture.size(), bitmap);
  else
    DecodeIconBitmap(picture.data(), picture.size(), bitmap);
}

}  // namespace mosaicer
