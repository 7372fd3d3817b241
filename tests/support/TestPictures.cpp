/*
 * Makes test pictures as interleaved samples, turns them into JPEG bytes through libjpeg, and
 * decodes them back with libjpeg's defaults as the reference a loader is checked against. Helpers
 * then change those bytes: they rewrite the frame size, repeat the last scan, or put comment,
 * APPn, Exif and ICC segments right after the start marker. Encoding and decoding each use the
 * same pattern. The caller owns the libjpeg struct and the error manager. An inner function holds
 * the setjmp and does the libjpeg calls. The caller destroys the struct on both outcomes and
 * throws with err.Message on failure.
 */
#include "tests/support/TestPictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "jpeg/JpegError.h"

namespace mosaicer::testing {

namespace {

// The setjmp sits in its own function and all state is reached through pointers. A jump back to
// err->Jump therefore only makes this function return false, and no local of the caller is left
// indeterminate after the jump.
bool Compress(jpeg_compress_struct* info, TJpegErrorManager* err, const TSamples* samples, const TJpegOptions* options,
              unsigned char** out, unsigned long* outSize) {
  if (setjmp(err->Jump)) return false;
  jpeg_create_compress(info);
  jpeg_mem_dest(info, out, outSize);
  info->image_width = static_cast<JDIMENSION>(samples->Width);
  info->image_height = static_cast<JDIMENSION>(samples->Height);
  info->input_components = samples->Components;
  // libjpeg needs in_color_space set before jpeg_set_defaults, because the defaults are chosen
  // from it.
  switch (options->Layout) {
    case TJpegLayout::Rgb: info->in_color_space = JCS_RGB; break;
    case TJpegLayout::Grey: info->in_color_space = JCS_GRAYSCALE; break;
    case TJpegLayout::Cmyk: info->in_color_space = JCS_CMYK; break;
  }
  jpeg_set_defaults(info);
  // jpeg_set_colorspace picks what the file stores, after the defaults have picked it for the
  // input. YCCK is a transform of CMYK, which the Adobe marker has to announce.
  if (options->Layout == TJpegLayout::Cmyk) {
    jpeg_set_colorspace(info, options->Ycck ? JCS_YCCK : JCS_CMYK);
    // Without the marker a reader takes the four components as plain CMYK.
    info->write_Adobe_marker = options->AdobeMarker;
  }
  // TRUE forces baseline tables, keeping quantisation values within 8 bits even at low quality.
  jpeg_set_quality(info, options->Quality, TRUE);
  if (options->Progressive) jpeg_simple_progression(info);
  info->arith_code = options->Arithmetic;
  jpeg_start_compress(info, TRUE);
  // Rows are Width × Components bytes, top to bottom. libjpeg's row type is non-const, hence the
  // const_cast.
  const auto stride = static_cast<std::size_t>(samples->Width) * static_cast<std::size_t>(samples->Components);
  while (info->next_scanline < info->image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(samples->Data.data()) + stride * info->next_scanline;
    jpeg_write_scanlines(info, &row, 1);
  }
  jpeg_finish_compress(info);
  return true;
}

}  // namespace

// The result is deterministic for a given size and seed. A seed of 1 gives noise 2654435762 before
// the first step.
TSamples PhotoLike(int width, int height, std::uint32_t seed) {
  TSamples s{width, height, 3, {}};
  s.Data.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::uint32_t noise = seed * 2654435761u + 1u;
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    const double fy = static_cast<double>(y) / std::max(height, 1);
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / std::max(width, 1);
      // This is a linear congruential step. The top 4 bits minus 8 give grain from −8 to 7, for
      // example a top nibble of 15 gives +7.
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 28) - 8;
      // Sky-like gradient above, a textured "ground" below, a disc as an object with an edge.
      const double dx = fx - 0.6, dy = fy - 0.4;
      // The disc is centred at 60% across and 40% down, with a radius of about 0.141 of each
      // dimension. Because each axis is scaled by its own size, it is an ellipse on non-square
      // pictures.
      const bool disc = dx * dx + dy * dy < 0.02;
      const double ripple = 20.0 * std::sin(fx * 37.0 + fy * 11.0) * std::sin(fy * 23.0);
      double r, g, b;
      if (disc) {
        r = 200 + 30 * fx; g = 80 + ripple; b = 40;
      } else if (fy < 0.55) {
        r = 90 + 80 * fy; g = 140 + 60 * fy; b = 230 - 40 * fx;
      } else {
        r = 70 + ripple + 40 * fx; g = 110 + ripple; b = 50 + 30 * fy;
      }
      auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); };
      s.Data[i++] = clamp(r + grain);
      s.Data[i++] = clamp(g + grain);
      s.Data[i++] = clamp(b + grain);
    }
  }
  return s;
}

// Rgb returns a copy unchanged. Other layouts convert each whole pixel and ignore any trailing
// partial pixel.
TSamples InLayout(const TSamples& rgb, TJpegLayout layout) {
  if (layout == TJpegLayout::Rgb) return rgb;
  const int components = layout == TJpegLayout::Grey ? 1 : 4;
  TSamples out{rgb.Width, rgb.Height, components, {}};
  for (std::size_t i = 0; i + 2 < rgb.Data.size(); i += 3) {
    const std::uint8_t r = rgb.Data[i], g = rgb.Data[i + 1], b = rgb.Data[i + 2];
    if (components == 1) {
      out.Data.push_back(g);
      continue;
    }
    // K is 255 minus the brightest channel, and each ink is that maximum minus the channel, so no
    // ink goes negative. For r=200, g=100, b=50: k=55, and c, m, y are 0, 100 and 150.
    const std::uint8_t k = static_cast<std::uint8_t>(255 - std::max({r, g, b}));
    out.Data.insert(out.Data.end(), {static_cast<std::uint8_t>(255 - r - k), static_cast<std::uint8_t>(255 - g - k),
                                     static_cast<std::uint8_t>(255 - b - k), k});
  }
  return out;
}

TSamples Uniform(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  TSamples s{width, height, 3, {}};
  s.Data.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int p = 0; p < width * height; ++p) {
    s.Data.push_back(r);
    s.Data.push_back(g);
    s.Data.push_back(b);
  }
  return s;
}

// The warning mode is Raise here and Ignore in the reference decode.
std::vector<std::uint8_t> EncodeJPEG(const TSamples& samples, const TJpegOptions& options) {
  jpeg_compress_struct info {};
  TJpegErrorManager err {};
  info.err = SetUpErrorManager(err, TJpegWarnings::Raise);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const bool ok = Compress(&info, &err, &samples, &options, &out, &outSize);
  // The struct is destroyed on both paths before the bytes are copied. The mem-destination buffer
  // is the caller's, and it is freed with std::free whether or not encoding succeeded. The throw
  // comes last, so nothing is left allocated.
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes;
  if (ok) bytes.assign(out, out + outSize);
  std::free(out);
  if (!ok) throw std::runtime_error(std::string("test JPEG: ") + err.Message);
  return bytes;
}

void WriteJPEG(const std::string& path, const TSamples& samples, const TJpegOptions& options) {
  WriteBytes(path, EncodeJPEG(samples, options));
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The truncate flag replaces any earlier file. A single stream check after the write catches
  // both a failed open and a failed write.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace mosaicer::testing

namespace mosaicer::testing {

// mkdtemp replaces the XXXXXX in place in the writable string and creates the folder, which only
// this process's name points to.
TTempDir::TTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mosaicer-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  FPath = pattern;
}

// The error_code overload keeps the destructor from throwing when removal fails.
TTempDir::~TTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

}  // namespace mosaicer::testing

namespace mosaicer::testing {

namespace {

// The output colour space may only be changed after the header is read and before decompression
// starts. Each row goes straight into out->Data at output_scanline × Width × 3.
bool Decompress(jpeg_decompress_struct* info, TJpegErrorManager* err, const std::vector<std::uint8_t>* jpeg, TSamples* out) {
  if (setjmp(err->Jump)) return false;
  jpeg_create_decompress(info);
  jpeg_mem_src(info, jpeg->data(), static_cast<unsigned long>(jpeg->size()));
  jpeg_read_header(info, TRUE);
  info->out_color_space = JCS_RGB;
  jpeg_start_decompress(info);
  out->Width = static_cast<int>(info->output_width);
  out->Height = static_cast<int>(info->output_height);
  out->Components = 3;
  out->Data.resize(static_cast<std::size_t>(out->Width) * static_cast<std::size_t>(out->Height) * 3);
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = out->Data.data() + static_cast<std::size_t>(info->output_scanline) * static_cast<std::size_t>(out->Width) * 3;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

}  // namespace

TSamples DecodeReferenceRGB(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct info {};
  TJpegErrorManager err {};
  info.err = SetUpErrorManager(err, TJpegWarnings::Ignore);
  TSamples out;
  const bool ok = Decompress(&info, &err, &jpeg, &out);
  jpeg_destroy_decompress(&info);
  if (!ok) throw std::runtime_error(std::string("reference decode: ") + err.Message);
  return out;
}

// The SOF fields are big-endian: length at i+2, precision at i+4, height at i+5, width at i+7.
// Only the first SOF0 or SOF2 marker is changed. For example, a width of 300 is written as 0x01,
// 0x2C. Values above 65535 keep only their low 16 bits.
std::vector<std::uint8_t> WithClaimedSize(std::vector<std::uint8_t> jpeg, int width, int height) {
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    // Start of frame, baseline or progressive: FF C0/C2, length, precision, height, width.
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header");
}

// Stuffing puts 00 after any FF in entropy-coded data, so FF DA only appears as a marker. The last
// match found is therefore the start of the last scan.
std::vector<std::uint8_t> WithRepeatedLastScan(const std::vector<std::uint8_t>& jpeg, int extra) {
  std::size_t sos = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) sos = i;
  // The input must end with the FF D9 end marker. With extra 2, the last scan appears three times
  // in a row before it.
  const std::size_t eoi = jpeg.size() - 2;
  if (sos == 0 || jpeg[eoi] != 0xFF || jpeg[eoi + 1] != 0xD9) throw std::runtime_error("no scan before the end marker");
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(eoi));
  for (int i = 0; i < extra; ++i)
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(sos), jpeg.begin() + static_cast<std::ptrdiff_t>(eoi));
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// A length of 2 counts only the length field itself, so each comment is 4 bytes with no text. A
// count of zero or less returns the input unchanged.
std::vector<std::uint8_t> WithComments(const std::vector<std::uint8_t>& jpeg, int count) {
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.reserve(jpeg.size() + 4 * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.insert(out.end(), {0xFF, 0xFE, 0x00, 0x02});
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// The length counts its own two bytes, so a payload may hold at most 65533 bytes. For example, app
// 2 gives marker FF E2. Each call inserts right after the start marker, so a later call's segment
// comes first.
std::vector<std::uint8_t> WithSegment(const std::vector<std::uint8_t>& jpeg, int app, const std::vector<std::uint8_t>& payload) {
  const std::size_t length = payload.size() + 2;
  if (length > 0xFFFF) throw std::runtime_error("segment too long");
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(0xE0 + app), static_cast<std::uint8_t>(length >> 8),
                         static_cast<std::uint8_t>(length & 0xFF)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// The payload is 32 bytes: the 6-byte Exif prefix, an 8-byte TIFF header, the entry count, one
// 12-byte entry and the next-IFD offset.
std::vector<std::uint8_t> ExifPayload(int value, bool bigEndian) {
  std::vector<std::uint8_t> p = {'E', 'x', 'i', 'f', 0, 0};
  auto u16 = [&](unsigned v) {
    if (bigEndian) p.insert(p.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    else p.insert(p.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  };
  auto u32 = [&](std::uint32_t v) {
    if (bigEndian) { u16(v >> 16); u16(v & 0xFFFF); }
    else { u16(v & 0xFFFF); u16(v >> 16); }
  };
  p.push_back(bigEndian ? 'M' : 'I');
  p.push_back(bigEndian ? 'M' : 'I');
  u16(42);
  // Offsets count from the byte-order mark, not from "Exif".
  u32(8);       // IFD0 right after the header
  u16(1);       // one entry
  u16(0x0112);  // Orientation
  u16(3);       // SHORT
  u32(1);
  // A SHORT with a count of 1 fills the first half of the 4-byte value field, then 0 pads it, in
  // both byte orders.
  u16(static_cast<unsigned>(value));
  u16(0);
  u32(0);  // no next IFD
  return p;
}

// The default chunk of 65519 is the largest APP2 payload, 65533, minus the 14-byte chunk header.
std::vector<std::uint8_t> WithICCProfile(const std::vector<std::uint8_t>& jpeg, const std::vector<std::uint8_t>& icc,
                                         std::size_t chunk, const std::vector<int>& order) {
  // The chunk count rounds up: 100000 bytes in chunks of 65519 gives 2 chunks, the second holding
  // 34481 bytes.
  const std::size_t count = (icc.size() + chunk - 1) / chunk;
  std::vector<int> sequence = order;
  if (sequence.empty())
    for (std::size_t i = 1; i <= count; ++i) sequence.push_back(static_cast<int>(i));
  // Each segment goes right after the start marker, so insert them last to first.
  std::vector<std::uint8_t> out = jpeg;
  for (auto it = sequence.rbegin(); it != sequence.rend(); ++it) {
    const std::size_t from = static_cast<std::size_t>(*it - 1) * chunk;
    // The sequence number and the total are single bytes, so values above 255 wrap. A number past
    // the last chunk gets a segment with only the header.
    std::vector<std::uint8_t> payload = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                                         static_cast<std::uint8_t>(*it), static_cast<std::uint8_t>(count)};
    if (from < icc.size())
      payload.insert(payload.end(), icc.begin() + static_cast<std::ptrdiff_t>(from),
                     icc.begin() + static_cast<std::ptrdiff_t>(std::min(icc.size(), from + chunk)));
    out = WithSegment(out, 2, payload);
  }
  return out;
}

// rchar in /proc/self/io counts bytes passed through read-like system calls, including those
// served from the page cache. The function throws where that file or key is absent.
std::uint64_t BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  throw std::runtime_error("no /proc/self/io");
}

}  // namespace mosaicer::testing
