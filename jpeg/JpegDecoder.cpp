#include "jpeg/JpegDecoder.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "jpeg/ColourProfile.h"
#include "jpeg/JpegError.h"
#include "jpeg/Orientation.h"
#include "jpeg/PictureErrors.h"
#include "runtime/Files.h"

#include <jerror.h>
// For the marker reader's count of bytes skipped in search of a marker; the struct is part of
// the library's fixed ABI and the header ships with it.
#include <jpegint.h>

namespace mosaicer {

namespace {

// Every scan walks all the blocks of its components and decodes its band of coefficients in
// each, so a small file of thousands of scans would decode for minutes. A scan's work is counted
// as its blocks times (1 + the coefficients in its band) / 65, in pictures: one single-scan
// picture is 1, libjpeg's own progression 2.4 to 3. Past three times that, the file is refused
// before the scan is decoded, so a refusal costs at most about three normal decodes, while a
// file of one band per scan (64 scans and more) is below 2.
constexpr double kMaxScanWork = 9;

// Reads the file in blocks. At its end, and wherever the data can no longer belong to the
// picture, it inserts an end-of-image marker, so the picture decodes as far as it goes.
constexpr std::size_t kSourceBlock = 64 * 1024;
// Bytes that are not a marker, skipped while looking for the next one: a picture padded by a
// careless writer has a few; past this it is followed by other data, not by more picture.
constexpr unsigned kMaxSkippedBytes = 1u << 20;
// What a file may hold beyond its pictures' worst-case data (metadata, thumbnails), and that
// worst case per pixel; the rest is read as the end of the picture.
constexpr std::uint64_t kMaxInputBase = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxInputPerPixel = 16;

struct TSourceManager {
  jpeg_source_mgr Pub;
  int Fd;
  JOCTET* Buffer;
  bool AtStart;
  bool Ended;
  std::uint64_t Read;
  std::uint64_t MaxRead;
  // Until the frame header is in, marker segments skipped by their length (metadata such as
  // large XMP or ICC blocks) do not count toward MaxRead, up to kMaxSegmentBytes.
  bool Framed;
  std::uint64_t SegmentBytes;
};

constexpr std::uint64_t kMaxSegmentBytes = std::uint64_t{1} << 30;

void InitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<TSourceManager*>(cinfo->src)->AtStart = true;
}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<TSourceManager*>(cinfo->src);
  ssize_t got = 0;
  const std::uint64_t counted = src->Read - (src->Framed ? 0 : std::min(src->SegmentBytes, src->Read));
  const bool beyond = counted >= src->MaxRead || src->SegmentBytes > kMaxSegmentBytes ||
                      (cinfo->marker && cinfo->marker->discarded_bytes > kMaxSkippedBytes);
  if (!src->Ended && !beyond) got = ReadRetrying(src->Fd, src->Buffer, kSourceBlock);
  if (got <= 0) {
    if (src->AtStart) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    // Once ended, every later call gets the marker again without reading on.
    src->Ended = true;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->Buffer[0] = 0xFF;
    src->Buffer[1] = JPEG_EOI;
    got = 2;
  } else {
    src->Read += static_cast<std::uint64_t>(got);
  }
  src->Pub.next_input_byte = src->Buffer;
  src->Pub.bytes_in_buffer = static_cast<std::size_t>(got);
  src->AtStart = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<TSourceManager*>(cinfo->src);
  if (count <= 0) return;
  if (!src->Framed) src->SegmentBytes += static_cast<std::uint64_t>(count);
  while (count > static_cast<long>(src->Pub.bytes_in_buffer)) {
    count -= static_cast<long>(src->Pub.bytes_in_buffer);
    FillInputBuffer(cinfo);
    // The end marker stays to be read rather than skipped.
    if (src->Ended) return;
  }
  src->Pub.next_input_byte += count;
  src->Pub.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void TermSource(j_decompress_ptr) {}

// Called by the library many times per scan while it reads the data.
void CountScans(j_common_ptr cinfo);

enum class TOutput { Colour, Grey, Cmyk };

struct TDecodeContext {
  jpeg_decompress_struct Info {};
  TJpegErrorManager Error {};
  TSourceManager Source {};
  jpeg_progress_mgr Progress {};
  bool Created = false;
  bool TooManyScans = false;
  TOutput Output = TOutput::Colour;
  int CountedScan = 0;
  double ScanWork = 0;
  // Where the data ran out while a scan still needed it: the first intact rows end there.
  std::int32_t CutRow = -1;
  bool CutInFirstScan = false;
  void (*LibraryWarning)(j_common_ptr, int) = nullptr;
  // The first EXIF block and the ICC profile's chunks, as KeepMetadata found them.
  bool ExifSeen = false;
  std::vector<std::uint8_t> Exif;
  std::vector<std::vector<std::uint8_t>> IccChunks;

  ~TDecodeContext() {
    if (Created) jpeg_destroy_decompress(&Info);
  }
};

void CountScans(j_common_ptr cinfo) {
  auto* info = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* ctx = static_cast<TDecodeContext*>(info->client_data);
  if (info->input_scan_number == ctx->CountedScan || info->comps_in_scan <= 0) return;
  ctx->CountedScan = info->input_scan_number;
  double all = 0, scan = 0;
  for (int c = 0; c < info->num_components; ++c)
    all += double(info->comp_info[c].width_in_blocks) * double(info->comp_info[c].height_in_blocks);
  for (int c = 0; c < info->comps_in_scan; ++c)
    scan += double(info->cur_comp_info[c]->width_in_blocks) * double(info->cur_comp_info[c]->height_in_blocks);
  ctx->ScanWork += scan / all * (1 + info->Se - info->Ss + 1) / 65.0;
  if (ctx->ScanWork <= kMaxScanWork) return;
  ctx->TooManyScans = true;
  ERREXIT(cinfo, JERR_NOT_COMPILED);
}

// The decoder's warnings: the one that says a scan needed data past the end of the file marks
// where the picture stops; the rest are ignored as before.
void NoteWarning(j_common_ptr cinfo, int level) {
  auto* info = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* ctx = static_cast<TDecodeContext*>(info->client_data);
  if (level < 0 && cinfo->err->msg_code == JWRN_HIT_MARKER && ctx->Source.Ended && ctx->CutRow < 0) {
    const std::uint64_t row = std::uint64_t{info->input_iMCU_row} * static_cast<std::uint64_t>(info->max_v_samp_factor) * DCTSIZE;
    ctx->CutRow = static_cast<std::int32_t>(std::min<std::uint64_t>(row, info->image_height));
    ctx->CutInFirstScan = info->input_scan_number <= 1;
  }
  ctx->LibraryWarning(cinfo, level);
}

// One byte of a marker segment; the source never suspends (it waits for the file, and past its
// end hands out an end marker).
std::uint8_t SegmentByte(j_decompress_ptr info) {
  jpeg_source_mgr* src = info->src;
  if (src->bytes_in_buffer == 0) src->fill_input_buffer(info);
  --src->bytes_in_buffer;
  return *src->next_input_byte++;
}

// Reads an APP1 or APP2 segment: keeps the first EXIF block and up to 256 ICC profile chunks
// (more than a profile can have, so the assembler still sees a duplicate) and skips every other
// segment by its length, so a file of many metadata segments costs no memory.
boolean KeepMetadata(j_decompress_ptr info) {
  static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  static constexpr std::uint8_t kIcc[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  auto* ctx = static_cast<TDecodeContext*>(info->client_data);
  const int high = SegmentByte(info);
  const long length = ((high << 8) | SegmentByte(info)) - 2;
  if (length <= 0) return TRUE;
  const bool app1 = info->unread_marker == JPEG_APP0 + 1;
  const std::size_t tagSize = app1 ? sizeof kExif : sizeof kIcc;
  const bool room = app1 ? !ctx->ExifSeen : ctx->IccChunks.size() < 256;
  std::uint8_t tag[sizeof kIcc] = {};
  long read = 0;
  if (room)
    for (; read < length && read < static_cast<long>(tagSize); ++read) tag[read] = SegmentByte(info);
  const bool keep = room && read == static_cast<long>(tagSize) && std::memcmp(tag, app1 ? kExif : kIcc, tagSize) == 0;
  if (!keep) {
    info->src->skip_input_data(info, length - read);
    return TRUE;
  }
  std::vector<std::uint8_t>* data = nullptr;
  try {
    data = app1 ? &ctx->Exif : &ctx->IccChunks.emplace_back();
    data->resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    data = nullptr;
  }
  if (!data) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
  if (app1) ctx->ExifSeen = true;
  std::memcpy(data->data(), tag, tagSize);
  for (std::size_t i = tagSize; i < data->size(); ++i) (*data)[i] = SegmentByte(info);
  return TRUE;
}

// Header and decoding settings. Returns false after a library error.
bool ReadHeaderStep(TDecodeContext* ctx, std::size_t memoryLimit) {
  ctx->Info.err = SetUpErrorManager(ctx->Error, TJpegWarnings::Ignore);
  ctx->LibraryWarning = ctx->Error.Pub.emit_message;
  ctx->Error.Pub.emit_message = NoteWarning;
  if (setjmp(ctx->Error.Jump)) return false;
  jpeg_create_decompress(&ctx->Info);
  ctx->Created = true;
  // The library's own working memory (a progressive picture keeps all its coefficients) gets
  // the same bound as a bitmap; past it the library fails rather than the machine.
  ctx->Info.mem->max_memory_to_use = static_cast<long>(memoryLimit);
  ctx->Info.src = &ctx->Source.Pub;
  ctx->Source.Pub.init_source = InitSource;
  ctx->Source.Pub.fill_input_buffer = FillInputBuffer;
  ctx->Source.Pub.skip_input_data = SkipInputData;
  ctx->Source.Pub.resync_to_restart = jpeg_resync_to_restart;
  ctx->Source.Pub.term_source = TermSource;
  ctx->Progress.progress_monitor = CountScans;
  ctx->Info.progress = &ctx->Progress;
  ctx->Info.client_data = ctx;
  // EXIF (orientation) and ICC profile chunks, read with the header.
  jpeg_set_marker_processor(&ctx->Info, JPEG_APP0 + 1, KeepMetadata);
  jpeg_set_marker_processor(&ctx->Info, JPEG_APP0 + 2, KeepMetadata);
  jpeg_read_header(&ctx->Info, TRUE);

  jpeg_decompress_struct& info = ctx->Info;
  info.scale_num = 1;
  info.scale_denom = 1;
  info.do_block_smoothing = TRUE;
  info.buffered_image = FALSE;
  switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      ctx->Output = TOutput::Grey;
      info.out_color_space = JCS_GRAYSCALE;
      info.quantize_colors = TRUE;
      info.desired_number_of_colors = 236;
      info.dither_mode = JDITHER_FS;
      info.two_pass_quantize = FALSE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      ctx->Output = TOutput::Cmyk;
      info.out_color_space = JCS_CMYK;
      break;
    default:
      ctx->Output = TOutput::Colour;
      info.out_color_space = JCS_EXT_BGRA;
      break;
  }
  return true;
}

// Adobe's applications write CMYK with every byte inverted (0 means full ink) and mark the
// file with their APP14 marker; other writers store plain ink amounts.
inline TColor32 CmykToColor(unsigned c, unsigned m, unsigned y, unsigned k, bool inverted) {
  if (!inverted) {
    c = 255 - c;
    m = 255 - m;
    y = 255 - y;
    k = 255 - k;
  }
  // c, m, y, k now hold 255 minus the ink; each channel is (1 - ink) * (1 - black).
  auto mul = [](unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); };
  return Color32(mul(c, k), mul(m, k), mul(y, k));
}

// Rows a turned picture is decoded in before they are placed: 16 rows of 4 bytes are one whole
// cache line of each displayed row, and the band stays in the second-level cache.
constexpr JDIMENSION kBandRows = 16;
// Below this many pixels a helper thread costs more than it saves.
constexpr std::uint64_t kTurnPixelsPerThread = std::uint64_t{1} << 18;

// Hands decoded bands of a turned picture to a helper thread, which places them with
// TOrientedRows while the decoder goes on with the next band: the turn costs the decoder only
// the hand-over. A few bands are in flight at once (kBands of kBandRows rows, far less than a
// picture); a small picture, or one where no thread can be had, is placed on the decoding
// thread. Placing never fails, so the helper cannot either.
class TBandTurner {
public:
  TBandTurner(TOrientedRows& turn, std::size_t width, std::size_t height) : FTurn(turn) {
    const std::size_t bands = width * height >= kTurnPixelsPerThread && std::thread::hardware_concurrency() > 1 ? kBands : 1;
    FStore.resize(bands * kBandRows * width);
    for (std::size_t i = 0; i < bands; ++i) FSlots[i].Rows = FStore.data() + i * kBandRows * width;
    if (bands > 1) {
      try {
        FHelper = std::thread([this] { Work(); });
      } catch (const std::system_error&) {
        // No thread: every band is placed here, one at a time.
      }
    }
  }
  ~TBandTurner() { Stop(); }
  TBandTurner(const TBandTurner&) = delete;
  TBandTurner& operator=(const TBandTurner&) = delete;

  // The band to decode the next rows into, once the helper has placed what it held.
  TColor32* Next() {
    if (!FHelper.joinable()) return FSlots[0].Rows;
    std::unique_lock lock(FMutex);
    FFreed.wait(lock, [this] { return FSubmitted - FPlaced < kBands; });
    return FSlots[FSubmitted % kBands].Rows;
  }
  // The band Next gave holds stored rows first to first + count - 1.
  void Submit(std::int32_t first, std::int32_t count) {
    if (!FHelper.joinable()) {
      FTurn.Put(first, count, FSlots[0].Rows);
      return;
    }
    {
      std::lock_guard lock(FMutex);
      TSlot& slot = FSlots[FSubmitted % kBands];
      slot.First = first;
      slot.Count = count;
      ++FSubmitted;
    }
    FFilled.notify_one();
  }
  // Every band was submitted: waits until the helper has placed them all.
  void Finish() { Stop(); }
  // The decode failed: the helper stops after the band it is placing.
  void Abort() {
    {
      std::lock_guard lock(FMutex);
      FAborted = true;
    }
    Stop();
  }

private:
  static constexpr std::size_t kBands = 4;
  struct TSlot {
    TColor32* Rows = nullptr;
    std::int32_t First = 0;
    std::int32_t Count = 0;
  };

  void Stop() {
    if (!FHelper.joinable()) return;
    {
      std::lock_guard lock(FMutex);
      FClosed = true;
    }
    FFilled.notify_one();
    FHelper.join();
  }

  void Work() {
    std::unique_lock lock(FMutex);
    for (;;) {
      FFilled.wait(lock, [this] { return FAborted || FPlaced < FSubmitted || FClosed; });
      if (FAborted || FPlaced == FSubmitted) return;
      const TSlot slot = FSlots[FPlaced % kBands];
      lock.unlock();
      FTurn.Put(slot.First, slot.Count, slot.Rows);
      lock.lock();
      ++FPlaced;
      FFreed.notify_one();
    }
  }

  TOrientedRows& FTurn;
  std::vector<TColor32> FStore;
  std::array<TSlot, kBands> FSlots{};
  std::mutex FMutex;
  std::condition_variable FFilled;  // a band was submitted, or the work ends
  std::condition_variable FFreed;   // a band was placed
  std::size_t FSubmitted = 0;
  std::size_t FPlaced = 0;
  bool FClosed = false;
  bool FAborted = false;
  std::thread FHelper;
};

// What the displayed picture needs beyond the plain decode: where the rows go and how their
// colours are converted. All null or off for a plain file, which decodes as it always has.
struct TDisplayWork {
  TBandTurner* Turn = nullptr;              // null: rows go straight into the bitmap
  const TSRGBTransform* Convert = nullptr;  // grey or four-component files with a profile
  TRowConverter* Rows = nullptr;            // colour files with a profile, not turned
};

// Decodes up to want rows into consecutive rows at out and returns how many it did.
JDIMENSION ReadRows(TDecodeContext* ctx, TColor32* out, JDIMENSION want, JSAMPLE* scratch, const TColor32* greys,
                    const TDisplayWork& work) {
  jpeg_decompress_struct& info = ctx->Info;
  const JDIMENSION width = info.output_width;
  if (ctx->Output == TOutput::Colour) {
    // Straight into place: BGRA in memory is TColor32 with alpha 255.
    JSAMPROW rows[kBandRows];
    if (want > kBandRows) want = kBandRows;
    for (JDIMENSION i = 0; i < want; ++i) rows[i] = reinterpret_cast<JSAMPROW>(out + std::size_t{i} * width);
    return jpeg_read_scanlines(&info, rows, want);
  }
  JSAMPROW rows[1] = {scratch};
  if (jpeg_read_scanlines(&info, rows, 1) == 0) return 0;
  if (ctx->Output == TOutput::Grey) {
    for (JDIMENSION x = 0; x < width; ++x) out[x] = greys[scratch[x]];
  } else if (work.Convert) {
    work.Convert->Convert(scratch, out, width);
  } else {
    const bool inverted = info.saw_Adobe_marker;
    for (JDIMENSION x = 0; x < width; ++x) {
      const JSAMPLE* p = scratch + 4 * x;
      out[x] = CmykToColor(p[0], p[1], p[2], p[3], inverted);
    }
  }
  return 1;
}

// Decodes the pixels into the bitmap, which already has the displayed picture's size. Returns
// false after a library error.
bool DecodePixelsStep(TDecodeContext* ctx, TBitmap32* bitmap, JSAMPLE* scratch, const TDisplayWork* work) {
  if (setjmp(ctx->Error.Jump)) return false;
  jpeg_decompress_struct& info = ctx->Info;
  jpeg_start_decompress(&info);
  TColor32 greys[256] = {};
  if (ctx->Output == TOutput::Grey) {
    for (int i = 0; i < info.actual_number_of_colors; ++i) {
      const auto v = static_cast<std::uint8_t>(info.colormap[0][i]);
      greys[i] = Color32(v, v, v);
      if (work->Convert) work->Convert->Convert(&v, &greys[i], 1);
    }
  }
  const JDIMENSION width = info.output_width;
  while (info.output_scanline < info.output_height) {
    const auto y = static_cast<std::int32_t>(info.output_scanline);
    const JDIMENSION left = info.output_height - info.output_scanline;
    if (!work->Turn) {
      const JDIMENSION n = ReadRows(ctx, bitmap->ScanLine(y), left < 4 ? left : 4, scratch, greys, *work);
      if (work->Rows) work->Rows->RowsDone(y + static_cast<std::int32_t>(n));
      continue;
    }
    const JDIMENSION want = left < kBandRows ? left : kBandRows;
    TColor32* band = work->Turn->Next();
    JDIMENSION got = 0;
    while (got < want) {
      const JDIMENSION n = ReadRows(ctx, band + std::size_t{got} * width, want - got, scratch, greys, *work);
      if (n == 0) break;
      got += n;
    }
    work->Turn->Submit(y, static_cast<std::int32_t>(got));
  }
  // A single-scan picture is complete with its last row; reading on to the end marker would
  // only read whatever follows it.
  if (jpeg_has_multiple_scans(&info)) jpeg_finish_decompress(&info);
  return true;
}

// The library's coefficient store for a file with several scans, which holds every block of
// every component until the last scan is in.
std::uint64_t CoefficientBytes(jpeg_decompress_struct& info) {
  if (!jpeg_has_multiple_scans(&info)) return 0;
  std::uint64_t bytes = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    const auto roundUp = [](std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; };
    bytes += roundUp(comp.width_in_blocks, static_cast<std::uint64_t>(comp.h_samp_factor)) *
             roundUp(comp.height_in_blocks, static_cast<std::uint64_t>(comp.v_samp_factor)) * sizeof(JBLOCK);
  }
  return bytes;
}

[[noreturn]] void Fail(const TDecodeContext& ctx) {
  if (ctx.TooManyScans)
    throw EInvalidGraphic("The JPEG file's scans would take more than three times the decoding work of libjpeg's own "
                          "progression, more than any encoder writes, so it is refused");
  throw EJPEG(ctx.Error.Pub.msg_code, ctx.Error.Message);
}

}  // namespace

namespace {

// The orientation and profile the file's kept markers carry.
struct TMarkers {
  int Orientation = 0;
  std::vector<std::uint8_t> Icc;
};

TMarkers ReadMarkers(const TDecodeContext& ctx) {
  TMarkers markers;
  // The first EXIF block counts, as in browsers; other APP1 blocks (XMP) were passed over.
  if (ctx.ExifSeen) markers.Orientation = ExifOrientation(ctx.Exif);
  const std::vector<std::span<const std::uint8_t>> chunks(ctx.IccChunks.begin(), ctx.IccChunks.end());
  markers.Icc = AssembleICCProfile(chunks);
  return markers;
}

}  // namespace

void ReadJPEGSize(int fd, std::int32_t& width, std::int32_t& height) {
  TDecodeContext ctx;
  std::vector<JOCTET> input(kSourceBlock);
  ctx.Source.Fd = fd;
  ctx.Source.Buffer = input.data();
  ctx.Source.MaxRead = kMaxInputBase;
  if (!ReadHeaderStep(&ctx, TBitmap32::MaxPixelBytes())) Fail(ctx);
  width = static_cast<std::int32_t>(ctx.Info.image_width);
  height = static_cast<std::int32_t>(ctx.Info.image_height);
}

void DecodeJPEG(int fd, TBitmap32& bitmap, TLoadMode mode, TPictureFacts* facts) {
  TDecodeContext ctx;
  std::vector<JOCTET> input(kSourceBlock);
  ctx.Source.Fd = fd;
  ctx.Source.Buffer = input.data();
  ctx.Source.MaxRead = kMaxInputBase;
  if (!ReadHeaderStep(&ctx, TBitmap32::MaxPixelBytes())) Fail(ctx);

  const TMarkers markers = ReadMarkers(ctx);
  const bool displayed = mode == TLoadMode::Displayed;
  const int orientation = displayed && markers.Orientation > 1 ? markers.Orientation : 1;
  const auto storedWidth = static_cast<std::int32_t>(ctx.Info.image_width);
  const auto storedHeight = static_cast<std::int32_t>(ctx.Info.image_height);
  std::unique_ptr<TSRGBTransform> convert;
  if (displayed && ctx.Output == TOutput::Grey) convert = TSRGBTransform::For(markers.Icc, TColourSource::Grey);
  if (displayed && ctx.Output == TOutput::Cmyk)
    convert = TSRGBTransform::For(markers.Icc, ctx.Info.saw_Adobe_marker ? TColourSource::InvertedCmyk : TColourSource::Cmyk);

  const std::uint64_t pixels = std::uint64_t{ctx.Info.image_width} * ctx.Info.image_height;
  ctx.Source.Framed = true;
  ctx.Source.MaxRead = ctx.Source.Read + kMaxInputBase + pixels * kMaxInputPerPixel;
  const std::uint64_t need = pixels * sizeof(TColor32) + CoefficientBytes(ctx.Info);
  // A header that declares a picture beyond what any bitmap may take is a matter of memory too.
  if (pixels * sizeof(TColor32) > TBitmap32::MaxPixelBytes()) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    throw EOutOfMemory("Not enough memory to load the picture: it needs " + std::to_string((need + kMiB - 1) / kMiB) +
                       " MiB, and one picture may take at most " + std::to_string(TBitmap32::MaxPixelBytes() / kMiB) + " MiB");
  }
  CheckMemoryFor(need, "load the picture");
  if (SwapsSides(orientation)) bitmap.SetSize(storedHeight, storedWidth);
  else bitmap.SetSize(storedWidth, storedHeight);
  std::vector<JSAMPLE> scratch;
  if (ctx.Output != TOutput::Colour) scratch.resize(std::size_t{ctx.Info.image_width} * 4);
  TDisplayWork work;
  work.Convert = convert.get();
  std::optional<TOrientedRows> turn;
  std::optional<TBandTurner> bands;
  if (orientation != 1) {
    turn.emplace(bitmap, orientation, storedWidth, storedHeight);
    work.Turn = &bands.emplace(*turn, ctx.Info.image_width, ctx.Info.image_height);
  }
  // A colour picture that is not turned is converted band by band behind the decoder; a
  // turned one afterwards, since its rows are only final at the end.
  std::unique_ptr<TSRGBTransform> colour;
  std::optional<TRowConverter> rows;
  if (displayed && ctx.Output == TOutput::Colour && !markers.Icc.empty()) {
    colour = TSRGBTransform::For(markers.Icc, TColourSource::Bgra);
    if (colour && !turn) work.Rows = &rows.emplace(*colour, bitmap);
  }
  if (!DecodePixelsStep(&ctx, &bitmap, scratch.data(), &work)) {
    if (rows) rows->Abort();
    if (bands) bands->Abort();
    bitmap.SetSize(0, 0);  // no half-decoded picture stays behind
    Fail(ctx);
  }
  if (bands) bands->Finish();
  if (rows) rows->Finish();
  else if (colour) ConvertToSRGB(bitmap, markers.Icc);
  if (facts) {
    facts->Orientation = markers.Orientation;
    facts->Profile = markers.Icc.empty() ? std::string() : ProfileDescription(markers.Icc);
    facts->Warning.clear();
    if (ctx.CutRow >= 0)
      facts->Warning = "The picture ends early: the rows below " + std::to_string(ctx.CutRow) +
                       (ctx.CutInFirstScan ? " are grey." : " lack detail.");
  }
}

}  // namespace mosaicer
