#include "jpeg/ColourProfile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include <lcms2.h>

namespace mosaicer {

namespace {

constexpr std::size_t kIccHeader = 14;  // "ICC_PROFILE\0", sequence number, count
constexpr double kHalfLevel = 0.5 / 255.0;
constexpr double kNamedSRGBLevels = 2.0 / 255.0;
// Below this many pixels a second thread costs more than it saves.
constexpr std::size_t kPixelsPerThread = std::size_t{1} << 18;

struct TProfile {
  cmsHPROFILE Handle = nullptr;
  explicit TProfile(std::span<const std::uint8_t> icc)
      : Handle(icc.empty() ? nullptr : cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()))) {}
  explicit TProfile(cmsHPROFILE handle) : Handle(handle) {}
  ~TProfile() {
    if (Handle) cmsCloseProfile(Handle);
  }
  TProfile(const TProfile&) = delete;
  TProfile& operator=(const TProfile&) = delete;
};

struct TTransform {
  cmsHTRANSFORM Handle = nullptr;
  ~TTransform() {
    if (Handle) cmsDeleteTransform(Handle);
  }
};

// The output is clamped as an 8-bit result would be: at the gamut's corners a profile's own
// rounding of the primaries otherwise counts as a difference no pixel can show.
bool Within(const float* got, const float* want, std::size_t n, double tolerance) {
  for (std::size_t i = 0; i < n; ++i) {
    const double g = std::clamp(static_cast<double>(got[i]), 0.0, 1.0);
    if (!(std::fabs(g - static_cast<double>(want[i])) <= tolerance)) return false;
  }
  return true;
}

std::string Description(cmsHPROFILE profile) {
  std::array<char, 256> text{};
  cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text.data(), text.size());
  std::string description;
  for (const char c : text) {
    if (c == 0) break;
    if (c >= 0x20 && c < 0x7F) description += c;
  }
  return description;
}

// A profile that calls itself sRGB ("sRGB IEC61966-2.1", "Artifex Software sRGB ICC Profile")
// is taken at its word when it is close: such profiles round the primaries in their own way and
// land a level or so off at the gamut's corners. Another name has to be within half a level.
bool NamedSRGB(cmsHPROFILE profile) {
  const std::string d = Description(profile);
  for (std::size_t at = d.find("sRGB"); at != std::string::npos; at = d.find("sRGB", at + 1)) {
    const bool startsWord = at == 0 || !std::isalnum(static_cast<unsigned char>(d[at - 1]));
    const bool endsWord = at + 4 == d.size() || !std::isalnum(static_cast<unsigned char>(d[at + 4]));
    if (startsWord && endsWord) return true;
  }
  return false;
}

bool SRGBEquivalent(cmsHPROFILE profile) {
  const cmsColorSpaceSignature space = cmsGetColorSpace(profile);
  if (space != cmsSigRgbData && space != cmsSigGrayData) return false;
  TProfile srgb(cmsCreate_sRGBProfile());
  const bool grey = space == cmsSigGrayData;
  TTransform t{cmsCreateTransform(profile, grey ? TYPE_GRAY_FLT : TYPE_RGB_FLT, srgb.Handle, TYPE_RGB_FLT,
                                  INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE)};
  if (!t.Handle) return false;
  if (grey) {
    for (int v = 0; v < 256; ++v) {
      const float in = static_cast<float>(v) / 255.0f;
      const float want[3] = {in, in, in};
      float out[3] = {};
      cmsDoTransform(t.Handle, &in, out, 1);
      if (!Within(out, want, 3, kHalfLevel)) return false;
    }
    return true;
  }
  constexpr int kGrid = 17;
  std::vector<float> in;
  in.reserve(kGrid * kGrid * kGrid * 3);
  for (int r = 0; r < kGrid; ++r)
    for (int g = 0; g < kGrid; ++g)
      for (int b = 0; b < kGrid; ++b)
        for (int c : {r, g, b}) in.push_back(static_cast<float>(c) / (kGrid - 1));
  std::vector<float> out(in.size());
  cmsDoTransform(t.Handle, in.data(), out.data(), kGrid * kGrid * kGrid);
  return Within(out.data(), in.data(), in.size(), NamedSRGB(profile) ? kNamedSRGBLevels : kHalfLevel);
}

}  // namespace

std::vector<std::uint8_t> AssembleICCProfile(const std::vector<std::span<const std::uint8_t>>& app2) {
  static constexpr char kTag[12] = "ICC_PROFILE";
  std::vector<std::span<const std::uint8_t>> parts;
  for (const auto& payload : app2) {
    if (payload.size() < kIccHeader || std::memcmp(payload.data(), kTag, sizeof kTag) != 0) continue;
    const unsigned sequence = payload[12];
    const unsigned count = payload[13];
    if (parts.empty()) parts.resize(count);
    if (count == 0 || count != parts.size() || sequence < 1 || sequence > count || !parts[sequence - 1].empty() ||
        payload.size() == kIccHeader)
      return {};
    parts[sequence - 1] = payload.subspan(kIccHeader);
  }
  std::vector<std::uint8_t> icc;
  for (const auto& part : parts) {
    if (part.empty()) return {};
    icc.insert(icc.end(), part.begin(), part.end());
  }
  return icc;
}

std::string ProfileDescription(std::span<const std::uint8_t> icc) {
  TProfile profile(icc);
  return profile.Handle ? Description(profile.Handle) : std::string();
}

bool IsSRGBEquivalent(std::span<const std::uint8_t> icc) {
  TProfile profile(icc);
  return profile.Handle && SRGBEquivalent(profile.Handle);
}

std::unique_ptr<TSRGBTransform> TSRGBTransform::For(std::span<const std::uint8_t> icc, TColourSource source) {
  TProfile profile(icc);
  if (!profile.Handle) return nullptr;
  const cmsColorSpaceSignature space = cmsGetColorSpace(profile.Handle);
  cmsUInt32Number format = 0;
  switch (source) {
    case TColourSource::Bgra:
      if (space != cmsSigRgbData) return nullptr;
      format = TYPE_BGRA_8;
      break;
    case TColourSource::Grey:
      if (space != cmsSigGrayData) return nullptr;
      format = TYPE_GRAY_8;
      break;
    case TColourSource::Cmyk:
      if (space != cmsSigCmykData) return nullptr;
      format = TYPE_CMYK_8;
      break;
    case TColourSource::InvertedCmyk:
      if (space != cmsSigCmykData) return nullptr;
      format = TYPE_CMYK_8_REV;
      break;
  }
  if ((source == TColourSource::Bgra || source == TColourSource::Grey) && SRGBEquivalent(profile.Handle)) return nullptr;
  TProfile srgb(cmsCreate_sRGBProfile());
  // The transform may run on several threads at once, which LittleCMS allows without its cache.
  cmsHTRANSFORM transform =
      cmsCreateTransform(profile.Handle, format, srgb.Handle, TYPE_BGRA_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  if (!transform) return nullptr;
  return std::unique_ptr<TSRGBTransform>(new TSRGBTransform(transform, source));
}

namespace {

std::atomic<std::uint64_t> NextTransformId{1};

// The colours one thread converted last, so that a colour met again is not handed to
// LittleCMS again: photos repeat colours (a real 20-megapixel photo three times in four, a
// smooth one nearly always), and one look-up costs a tenth of a conversion. The result is
// LittleCMS's own for that colour, so the pixels are exactly what converting every one gives.
// One table per thread, direct-mapped by a hash of the colour: an entry is the colour with a
// mark bit, then its sRGB value, so a zero entry is empty.
struct TColourMemo {
  static constexpr unsigned kBits = 16;
  std::uint64_t Owner = 0;
  std::unique_ptr<std::uint64_t[]> Entries{new std::uint64_t[std::size_t{1} << kBits]()};
  static std::size_t Slot(std::uint32_t rgb) { return (rgb * 2654435761u) >> (32 - kBits); }
};

thread_local std::unique_ptr<TColourMemo> Memo;

}  // namespace

TSRGBTransform::TSRGBTransform(void* transform, TColourSource source)
    : FTransform(transform), FSource(source), FId(NextTransformId.fetch_add(1)) {}

TSRGBTransform::~TSRGBTransform() { cmsDeleteTransform(FTransform); }

void TSRGBTransform::ConvertBgra(const TColor32* in, TColor32* out, std::size_t pixels) const {
  if (!Memo) Memo = std::make_unique<TColourMemo>();
  TColourMemo& memo = *Memo;
  std::uint64_t* entries = memo.Entries.get();
  if (memo.Owner != FId) {
    std::fill_n(entries, std::size_t{1} << TColourMemo::kBits, std::uint64_t{0});
    memo.Owner = FId;
  }
  constexpr std::uint32_t kRgb = 0xFFFFFF, kMark = 0x1000000;
  constexpr std::size_t kChunk = 1024;
  std::array<TColor32, kChunk> misses;
  std::array<std::uint32_t, kChunk> at;
  for (std::size_t done = 0; done < pixels; done += kChunk) {
    const std::size_t n = std::min(kChunk, pixels - done);
    std::size_t missed = 0;
    for (std::size_t i = done; i < done + n; ++i) {
      const std::uint32_t rgb = in[i] & kRgb;
      const std::uint64_t entry = entries[TColourMemo::Slot(rgb)];
      // As LittleCMS does for this layout, the alpha byte of the output is left alone.
      if (entry >> 32 == (rgb | kMark)) {
        out[i] = (out[i] & ~kRgb) | static_cast<std::uint32_t>(entry & kRgb);
      } else {
        misses[missed] = in[i];
        at[missed++] = static_cast<std::uint32_t>(i - done);
      }
    }
    if (missed == 0) continue;
    cmsDoTransform(FTransform, misses.data(), misses.data(), static_cast<cmsUInt32Number>(missed));
    for (std::size_t k = 0; k < missed; ++k) {
      const std::size_t i = done + at[k];
      const std::uint32_t rgb = in[i] & kRgb, shown = misses[k] & kRgb;
      entries[TColourMemo::Slot(rgb)] = std::uint64_t{rgb | kMark} << 32 | shown;
      out[i] = (out[i] & ~kRgb) | shown;
    }
  }
}

void TSRGBTransform::Convert(const void* in, TColor32* out, std::size_t pixels) const {
  if (FSource == TColourSource::Bgra) {
    ConvertBgra(static_cast<const TColor32*>(in), out, pixels);
    return;
  }
  // In blocks, so the count fits LittleCMS's 32-bit one whatever the picture's size.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const std::size_t inBytes = FSource == TColourSource::Grey ? 1 : 4;
  for (std::size_t done = 0; done < pixels; done += kBlock) {
    const std::size_t n = std::min(kBlock, pixels - done);
    cmsDoTransform(FTransform, static_cast<const std::uint8_t*>(in) + done * inBytes, out + done,
                   static_cast<cmsUInt32Number>(n));
    // Without an alpha channel in the source, LittleCMS leaves the output's alpha byte alone.
    for (std::size_t i = done; i < done + n; ++i) out[i] |= 0xFF000000u;
  }
}

namespace {
constexpr std::int32_t kConvertRows = 64;
}  // namespace

TRowConverter::TRowConverter(const TSRGBTransform& transform, TBitmap32& bitmap)
    : FTransform(transform), FPixels(bitmap.Bits()), FWidth(static_cast<std::size_t>(bitmap.Width())),
      FHeight(bitmap.Height()) {
  const std::size_t pixels = FWidth * static_cast<std::size_t>(FHeight);
  if (pixels < kPixelsPerThread) return;
  const std::size_t helpers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4) - 1;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      FHelpers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; Finish does the rest
    }
  }
}

TRowConverter::~TRowConverter() { Abort(); }

void TRowConverter::RowsDone(std::int32_t rows) {
  // Published only when a band is complete: a waiting helper that saw the count change every
  // few rows would wake, find no work and spin again, taking the core the decoder needs.
  if (rows / kConvertRows == FPublished / kConvertRows && rows != FHeight) return;
  FPublished = rows;
  FDone.store(rows);
  FDone.notify_all();
}

void TRowConverter::Finish() {
  FDone.store(FHeight);
  FDone.notify_all();
  Work();
  for (std::thread& t : FHelpers) t.join();
  FHelpers.clear();
}

void TRowConverter::Abort() {
  FDone.store(-1);
  FDone.notify_all();
  for (std::thread& t : FHelpers) t.join();
  FHelpers.clear();
}

void TRowConverter::Work() {
  for (;;) {
    const std::int32_t first = FNext.fetch_add(1) * kConvertRows;
    if (first >= FHeight) return;
    const std::int32_t last = std::min(FHeight, first + kConvertRows);
    std::int32_t done = FDone.load();
    // A changed value wakes the wait, so neither new rows nor an abort can be missed.
    while (done >= 0 && done < last) {
      FDone.wait(done);
      done = FDone.load();
    }
    if (done < 0) return;
    TColor32* rows = FPixels + static_cast<std::size_t>(first) * FWidth;
    FTransform.Convert(rows, rows, static_cast<std::size_t>(last - first) * FWidth);
  }
}

bool ConvertToSRGB(TBitmap32& bitmap, std::span<const std::uint8_t> icc) {
  if (bitmap.Empty()) return false;
  const std::unique_ptr<TSRGBTransform> transform = TSRGBTransform::For(icc, TColourSource::Bgra);
  if (!transform) return false;
  TColor32* pixels = bitmap.Bits();
  const std::size_t width = static_cast<std::size_t>(bitmap.Width());
  const std::size_t rows = static_cast<std::size_t>(bitmap.Height());
  const std::size_t total = width * rows;
  const std::size_t threads =
      std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), total / kPixelsPerThread), 1, 4);
  const std::size_t band = (rows + threads - 1) / threads;
  std::vector<std::thread> workers;
  auto convertBand = [&](std::size_t first) {
    const std::size_t last = std::min(rows, first + band);
    if (first < last) transform->Convert(pixels + first * width, pixels + first * width, (last - first) * width);
  };
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(convertBand, t * band);
    } catch (const std::system_error&) {
      convertBand(t * band);  // no thread to be had: this one does the band
    }
  }
  convertBand(0);
  for (std::thread& w : workers) w.join();
  return true;
}

}  // namespace mosaicer
