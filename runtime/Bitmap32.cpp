/*
 * Pixel storage for TBitmap32, and the process memory accounting that decoders consult before
 * sizing one. TPixelBuffer holds either a 64-byte-aligned heap block or, from 2 MiB up, an
 * anonymous mapping starting on a 2 MiB boundary. SetSize frees the old pixels, then checks
 * MaxPixelBytes and allocates. AvailableMemory reads the kernel's per-process counts and the
 * resource limits, so CheckMemoryFor can refuse a picture with its cost in MiB. Draw copies
 * same-size rectangles after ClipCopy and hands scaled ones to LanczosDraw, and SquaredDifference
 * sums per-channel errors.
 */
#include "runtime/Bitmap32.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "runtime/Canvas.h"
#include "runtime/Exceptions.h"
#include "runtime/Resample.h"

namespace mosaicer {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMaxPixelBytesCap = std::size_t{4} << 30;
// Zero means no override, so MaxPixelBytes falls back to the limit taken from physical memory.
std::size_t gMaxPixelBytesOverride = 0;

}  // namespace

// Releases first so an earlier block is never lost. Zero bytes succeed with no data, and a failed
// nothrow new returns false, which SetSize turns into its exception.
bool TPixelBuffer::Allocate(std::size_t bytes) {
  Release();
  if (bytes == 0) return true;
  if (bytes < kHugePage) {
    FData = ::operator new(bytes, std::align_val_t{64}, std::nothrow);
    return FData != nullptr;
  }
  // Over-map by one huge page so the block can start on a 2 MiB boundary, then hand back the
  // slack on both sides.
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t mapped = rounded + kHugePage;
  void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  auto* start = static_cast<char*>(mapping);
  auto* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > start) munmap(start, static_cast<std::size_t>(aligned - start));
  char* end = aligned + rounded;
  if (start + mapped > end) munmap(end, static_cast<std::size_t>(start + mapped - end));
  // Only a hint; its result is ignored, and without huge pages the block works with ordinary ones.
  madvise(aligned, rounded, MADV_HUGEPAGE);
  // A non-null FMapping tells Release to munmap FMappingBytes instead of calling operator delete.
  FMapping = aligned;
  FMappingBytes = rounded;
  FData = aligned;
  return true;
}

void TPixelBuffer::Release() {
  if (FMapping) {
    munmap(FMapping, FMappingBytes);
  } else if (FData) {
    ::operator delete(FData, std::align_val_t{64});
  }
  // Cleared so a second Release, or the one at the start of Allocate, does nothing.
  FData = nullptr;
  FMapping = nullptr;
  FMappingBytes = 0;
}

std::size_t TBitmap32::MaxPixelBytes() {
  if (gMaxPixelBytesOverride) return gMaxPixelBytesOverride;
  // Computed once, at the first call without an override.
  static const std::size_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // If sysconf cannot tell the memory size, the 4 GiB cap is used.
    if (pages <= 0 || pageSize <= 0) return kMaxPixelBytesCap;
    const std::size_t physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
    // Half of physical memory, capped: a 6 GiB machine gives 3 GiB, and 16 GiB gives 4 GiB.
    return std::min(physical / 2, kMaxPixelBytesCap);
  }();
  return limit;
}

void TBitmap32::SetMaxPixelBytes(std::size_t bytes) { gMaxPixelBytesOverride = bytes; }

namespace {

struct TProcessMemory {
  std::uint64_t Resident = 0;
  std::uint64_t AddressSpace = 0;
  std::uint64_t Data = 0;
};

// The kernel's own account of this process, in bytes.
TProcessMemory ProcessMemory() {
  TProcessMemory use;
  // Lines read like "VmRSS:  12345 kB". A missing file or missing key leaves its count at 0.
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kib = 0;
  while (status >> key) {
    if (key == "VmRSS:" || key == "VmSize:" || key == "VmData:") {
      // A key without a number stops the scan, keeping the counts read so far.
      if (!(status >> kib)) break;
      (key == "VmRSS:" ? use.Resident : key == "VmSize:" ? use.AddressSpace : use.Data) = kib * 1024;
    }
    // Skips the rest of the line, including the "kB" unit, so the next token read is the next key.
    status.ignore(1 << 16, '\n');
  }
  return use;
}

// Saturates at 0, so usage above a limit cannot wrap to a huge amount left.
std::uint64_t Left(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

}  // namespace

// The smallest of three allowances: half of physical memory minus resident size, RLIMIT_AS minus
// VmSize, and RLIMIT_DATA minus VmData. It is UINT64_MAX when none of them is known. With 8 GiB of
// memory and 1 GiB resident, the first gives 3 GiB.
std::uint64_t AvailableMemory() {
  const TProcessMemory use = ProcessMemory();
  std::uint64_t available = UINT64_MAX;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0)
    available = Left(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2, use.Resident);
  rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    available = std::min(available, Left(limit.rlim_cur, use.AddressSpace));
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    available = std::min(available, Left(limit.rlim_cur, use.Data));
  return available;
}

void CheckMemoryFor(std::uint64_t bytes, const char* step) {
  const std::uint64_t available = AvailableMemory();
  if (bytes <= available) return;
  constexpr std::uint64_t kMiB = 1 << 20;
  // The need is rounded up and what is free rounded down: 1.5 MiB needed with 0.9 MiB free reads
  // "2 MiB" and "0 MiB".
  throw EOutOfMemory(std::string("Not enough memory to ") + step + ": it needs " + std::to_string((bytes + kMiB - 1) / kMiB) +
                     " MiB, and only " + std::to_string(available / kMiB) + " MiB are free for it");
}

TBitmap32::TBitmap32() = default;
TBitmap32::~TBitmap32() = default;

TCanvas& TBitmap32::Canvas() {
  if (!FCanvas) FCanvas = std::make_unique<TCanvas>(*this);
  return *FCanvas;
}

void TBitmap32::SetSize(std::int32_t width, std::int32_t height) {
  // Negative sides count as 0. An unchanged size returns early, keeping the pixels and the change
  // stamp.
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == FWidth && height == FHeight) return;
  ++FChangeStamp;
  // The old pixels go before the new ones are allocated, so both are never held at once; a failure
  // below leaves the bitmap 0 by 0.
  FPixels.Release();
  FBits = nullptr;
  FWidth = 0;
  FHeight = 0;
  if (width == 0 || height == 0) return;
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * sizeof(TColor32);
  // New pixels are not filled here.
  if (bytes > MaxPixelBytes() || !FPixels.Allocate(bytes)) throw Exception(kAllocateDIBText);
  FBits = static_cast<TColor32*>(FPixels.Data());
  FWidth = width;
  FHeight = height;
}

void TBitmap32::Fill(TColor32 c) {
  std::fill_n(Bits(), static_cast<std::size_t>(FWidth) * static_cast<std::size_t>(FHeight), c);
}

TCopyClip ClipCopy(const TRect& dst, const TRect& src, std::int32_t targetWidth, std::int32_t targetHeight,
                   std::int32_t sourceWidth, std::int32_t sourceHeight) {
  // Clip the source rectangle to the source bitmap, carry that to the destination, then clip
  // the destination to the target and carry that back. Sums are 64-bit so that rectangles far
  // outside cannot overflow; what is left lies inside both bitmaps and fits 32 bits again.
  const std::int64_t dx = std::int64_t{dst.Left} - src.Left;
  const std::int64_t dy = std::int64_t{dst.Top} - src.Top;
  const std::int64_t left = std::max<std::int64_t>({src.Left, 0, -dx});
  const std::int64_t top = std::max<std::int64_t>({src.Top, 0, -dy});
  // Source rectangle {-3,0,7,4} drawn at destination left 10 gives dx 13. With a target 15 wide,
  // left is 0 and right is min(7, source width, 2) = 2, so source columns 0 to 1 land on 13 and
  // 14.
  const std::int64_t right = std::min<std::int64_t>({src.Right, sourceWidth, targetWidth - dx});
  const std::int64_t bottom = std::min<std::int64_t>({src.Bottom, sourceHeight, targetHeight - dy});
  TCopyClip clip;
  // The default TCopyClip is the empty one that Draw checks.
  if (left >= right || top >= bottom) return clip;
  clip.Source = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right),
                 static_cast<std::int32_t>(bottom)};
  clip.Dx = static_cast<std::int32_t>(dx);
  clip.Dy = static_cast<std::int32_t>(dy);
  return clip;
}

void TBitmap32::Draw(const TRect& dst, const TRect& src, const TBitmap32& source) {
  if (Empty() || source.Empty()) return;
  // Any size difference goes to the stretching path, even a copy that would be clipped.
  if (dst.Width() != src.Width() || dst.Height() != src.Height()) {
    DrawStretched(dst, src, source);
    return;
  }
  const TCopyClip clip = ClipCopy(dst, src, Width(), Height(), source.Width(), source.Height());
  if (clip.Empty()) return;
  const auto count = static_cast<std::size_t>(clip.Source.Width());
  // Copied one row at a time because the two bitmaps' rows have different widths.
  for (std::int32_t y = clip.Source.Top; y < clip.Source.Bottom; ++y) {
    const TColor32* from = source.ScanLine(y) + clip.Source.Left;
    TColor32* to = ScanLine(y + clip.Dy) + (clip.Source.Left + clip.Dx);
    std::memmove(to, from, count * sizeof(TColor32));
  }
}

void TBitmap32::DrawStretched(const TRect& dst, const TRect& src, const TBitmap32& source) {
  if (dst.Width() <= 0 || dst.Height() <= 0 || src.Width() <= 0 || src.Height() <= 0) return;
  // Cut the source rectangle to the source bitmap and move the destination's edges by the same
  // share of its size, so that what is drawn stays where the whole rectangle would put it.
  const TRect cut{std::max(src.Left, 0), std::max(src.Top, 0), std::min(src.Right, source.Width()),
                  std::min(src.Bottom, source.Height())};
  if (cut.Left >= cut.Right || cut.Top >= cut.Bottom) return;
  // Moves an edge by the same share of the destination size, with a 64-bit product and division
  // truncating toward zero. For src Left -10, width 20, onto dst Left 0, width 40, the cut edge 0
  // maps to 0 + 10 * 40 / 20 = 20.
  auto carry = [](std::int32_t edge, std::int32_t from, std::int32_t fromSize, std::int32_t to, std::int32_t toSize) {
    return static_cast<std::int32_t>(to + (std::int64_t{edge} - from) * toSize / fromSize);
  };
  TRect to = dst;
  if (cut != src) {
    to.Left = carry(cut.Left, src.Left, src.Width(), dst.Left, dst.Width());
    to.Right = carry(cut.Right, src.Left, src.Width(), dst.Left, dst.Width());
    to.Top = carry(cut.Top, src.Top, src.Height(), dst.Top, dst.Height());
    to.Bottom = carry(cut.Bottom, src.Top, src.Height(), dst.Top, dst.Height());
    // A cut that maps to less than one destination pixel draws nothing.
    if (to.Left >= to.Right || to.Top >= to.Bottom) return;
  }
  LanczosDraw(*this, to, source, cut);
}

// The copy is area-sized, so its rows start at 0 while the picture's are offset by the area. Alpha
// is ignored, and the result is a total, not a mean: a pixel off by 2 in red and 1 in blue adds 5.
double SquaredDifference(const TBitmap32& picture, const TRect& area, const TBitmap32& copy) {
  double squares = 0;
  for (std::int32_t y = 0; y < area.Height(); ++y) {
    const TColor32* p = picture.ScanLine(area.Top + y) + area.Left;
    const TColor32* q = copy.ScanLine(y);
    for (std::int32_t x = 0; x < area.Width(); ++x) {
      const int dr = RedOf(p[x]) - RedOf(q[x]), dg = GreenOf(p[x]) - GreenOf(q[x]), db = BlueOf(p[x]) - BlueOf(q[x]);
      squares += dr * dr + dg * dg + db * db;
    }
  }
  return squares;
}

}  // namespace mosaicer
