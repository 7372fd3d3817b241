#include "jpeg/MetafileDecoder.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <libwmf/api.h>
#include <libwmf/foreign.h>
#include <libwmf/gd.h>
#include <libwmf/ipa.h>

#include "jpeg/PictureErrors.h"
#include "jpeg/PictureInput.h"
#include "runtime/ScopeExit.h"

namespace mosaicer {

namespace {

constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;
constexpr std::uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr std::size_t kPlaceableBytes = 22, kHeaderBytes = 18;
constexpr std::uint64_t kWorkPerPixel = 16;

[[noreturn]] void Refuse() { throw EInvalidGraphic("This metafile cannot be drawn here."); }

// What libwmf may allocate, how many records it has played and how much drawing they ask for:
// each bounds a hostile file.
struct TPlayState {
  std::uint64_t Budget = 0;
  std::uint64_t Held = 0;
  unsigned Records = 0;
  // Drawing work in pixels touched, estimated before each drawing call; past WorkBudget nothing
  // more is drawn and the file is refused.
  double Work = 0, WorkBudget = 0;
  double Scale = 0;  // pixels a device unit
  double Width = 0, Height = 0;
  wmfFunctionReference Device{};  // the gd device's own calls
};

TPlayState& StateOf(wmfAPI* api) { return *static_cast<TPlayState*>(api->user_data); }

// Adds the work of a call; false once the budget is spent.
bool Afford(wmfAPI* api, double work) {
  TPlayState& state = StateOf(api);
  state.Work += work;
  return state.Work <= state.WorkBudget;
}

// The pixels of the box between two device points. gd fills a box pixel by pixel without
// clipping it to the picture first, so the part outside counts too: a rectangle reaching far
// beyond a picture 4 pixels high kept gd busy for 12 s.
double AreaOf(wmfAPI* api, wmfD_Coord a, wmfD_Coord b) {
  const double scale = StateOf(api).Scale;
  return (std::abs(a.x - b.x) * scale + 1) * (std::abs(a.y - b.y) * scale + 1);
}

// A pen's stamp in pixels: gd draws a wide line by stamping the pen at every pixel of its path,
// so a pen thousands of pixels wide costs millions of pixels a step.
// A pen more than twice the picture's size across draws nothing a narrower one would not, and
// gd's stamping costs far more than this estimate for such pens (seconds for a 13 x 1 picture),
// so it spends the whole budget.
double PenArea(wmfAPI* api, const wmfDC* dc) {
  const TPlayState& state = StateOf(api);
  const double w = std::abs(dc->pen->width) * state.Scale, h = std::abs(dc->pen->height) * state.Scale;
  const double widest = 2 * std::max(state.Width, state.Height) + 16;
  if (!(w <= widest && h <= widest)) return state.WorkBudget + 1;
  return (w + 1) * (h + 1);
}

double Length(wmfAPI* api, wmfD_Coord a, wmfD_Coord b) { return std::hypot(a.x - b.x, a.y - b.y) * StateOf(api).Scale + 1; }

double PathLength(wmfAPI* api, const wmfD_Coord* points, unsigned count) {
  double length = 1;
  for (unsigned i = 1; i < count; ++i) length += Length(api, points[i - 1], points[i]);
  return length;
}

// A shape filled within its box and stroked around it.
double ShapeWork(wmfAPI* api, const wmfDC* dc, wmfD_Coord a, wmfD_Coord b) {
  return AreaOf(api, a, b) + PenArea(api, dc) * 2 * (Length(api, a, {a.x, b.y}) + Length(api, a, {b.x, a.y}));
}

void DrawArc(wmfAPI* api, wmfDrawArc_t* arc, void (*draw)(wmfAPI*, wmfDrawArc_t*)) {
  if (Afford(api, ShapeWork(api, arc->dc, arc->TL, arc->BR))) draw(api, arc);
}
void DrawPie(wmfAPI* api, wmfDrawArc_t* arc) { DrawArc(api, arc, StateOf(api).Device.draw_pie); }
void DrawChord(wmfAPI* api, wmfDrawArc_t* arc) { DrawArc(api, arc, StateOf(api).Device.draw_chord); }
void DrawArcOnly(wmfAPI* api, wmfDrawArc_t* arc) { DrawArc(api, arc, StateOf(api).Device.draw_arc); }
void DrawEllipse(wmfAPI* api, wmfDrawArc_t* arc) { DrawArc(api, arc, StateOf(api).Device.draw_ellipse); }
void DrawLine(wmfAPI* api, wmfDrawLine_t* line) {
  if (Afford(api, PenArea(api, line->dc) * Length(api, line->from, line->to))) StateOf(api).Device.draw_line(api, line);
}
void PolyLine(wmfAPI* api, wmfPolyLine_t* poly) {
  if (Afford(api, PenArea(api, poly->dc) * PathLength(api, poly->pt, poly->count))) StateOf(api).Device.poly_line(api, poly);
}
double PolygonWork(wmfAPI* api, const wmfDC* dc, const wmfD_Coord* points, unsigned count) {
  if (count == 0) return 1;
  wmfD_Coord lo = points[0], hi = points[0];
  for (unsigned i = 1; i < count; ++i) {
    lo = {std::min(lo.x, points[i].x), std::min(lo.y, points[i].y)};
    hi = {std::max(hi.x, points[i].x), std::max(hi.y, points[i].y)};
  }
  // Filling visits every edge on every row of the box.
  const double rows = AreaOf(api, lo, {lo.x, hi.y});
  return AreaOf(api, lo, hi) + rows * count + PenArea(api, dc) * PathLength(api, points, count);
}
void DrawPolygon(wmfAPI* api, wmfPolyLine_t* poly) {
  if (Afford(api, PolygonWork(api, poly->dc, poly->pt, poly->count))) StateOf(api).Device.draw_polygon(api, poly);
}
void DrawPolyPolygon(wmfAPI* api, wmfPolyPoly_t* poly) {
  double work = 0;
  for (unsigned i = 0; i < poly->npoly; ++i) work += PolygonWork(api, poly->dc, poly->pt[i], poly->count[i]);
  if (Afford(api, work)) StateOf(api).Device.draw_polypolygon(api, poly);
}
void DrawRectangle(wmfAPI* api, wmfDrawRectangle_t* rect) {
  if (Afford(api, ShapeWork(api, rect->dc, rect->TL, rect->BR))) StateOf(api).Device.draw_rectangle(api, rect);
}
double RegionWork(wmfAPI* api, const wmfPolyRectangle_t* region) {
  double work = 1;
  for (unsigned i = 0; i < region->count; ++i) work += AreaOf(api, region->TL[i], region->BR[i]);
  return work;
}
void RegionFrame(wmfAPI* api, wmfPolyRectangle_t* region) {
  if (Afford(api, RegionWork(api, region))) StateOf(api).Device.region_frame(api, region);
}
void RegionPaint(wmfAPI* api, wmfPolyRectangle_t* region) {
  if (Afford(api, RegionWork(api, region))) StateOf(api).Device.region_paint(api, region);
}
void FloodInterior(wmfAPI* api, wmfFlood_t* flood) {
  if (Afford(api, StateOf(api).Width * StateOf(api).Height)) StateOf(api).Device.flood_interior(api, flood);
}
void FloodExterior(wmfAPI* api, wmfFlood_t* flood) {
  if (Afford(api, StateOf(api).Width * StateOf(api).Height)) StateOf(api).Device.flood_exterior(api, flood);
}
void BmpDraw(wmfAPI* api, wmfBMP_Draw_t* bmp) {
  // gd interpolates every pixel of the stretched bitmap, also those that fall outside the
  // picture, so its whole area counts, not only the part that shows.
  const double scale = StateOf(api).Scale;
  const double w = std::abs(bmp->crop.w * bmp->pixel_width) * scale + 1, h = std::abs(bmp->crop.h * bmp->pixel_height) * scale + 1;
  if (Afford(api, w * h + static_cast<double>(bmp->crop.w) * static_cast<double>(bmp->crop.h))) StateOf(api).Device.bmp_draw(api, bmp);
}
void DrawText(wmfAPI* api, wmfDrawText_t* text) {
  // Every glyph is rendered whole, however much of it shows.
  const double height = std::abs(text->font_height) * StateOf(api).Scale, width = height * std::abs(text->font_ratio);
  const double work = (height + 1) * (std::max(width, height) + 1) * static_cast<double>(std::strlen(text->str) + 1);
  if (Afford(api, work)) StateOf(api).Device.draw_text(api, text);
}

// Puts the work counting in front of every drawing call of the gd device.
void CountDrawingWork(wmfAPI* api, TPlayState& state) {
  auto& calls = *static_cast<wmfFunctionReference*>(api->function_reference);
  state.Device = calls;
  api->user_data = &state;
  calls.draw_pie = DrawPie;
  calls.draw_chord = DrawChord;
  calls.draw_arc = DrawArcOnly;
  calls.draw_ellipse = DrawEllipse;
  calls.draw_line = DrawLine;
  calls.poly_line = PolyLine;
  calls.draw_polygon = DrawPolygon;
  calls.draw_polypolygon = DrawPolyPolygon;
  calls.draw_rectangle = DrawRectangle;
  calls.region_frame = RegionFrame;
  calls.region_paint = RegionPaint;
  calls.flood_interior = FloodInterior;
  calls.flood_exterior = FloodExterior;
  calls.bmp_draw = BmpDraw;
  calls.draw_text = DrawText;
}

void* Allocate(void* context, std::size_t size) {
  auto* state = static_cast<TPlayState*>(context);
  if (size > state->Budget - state->Held) return nullptr;
  void* p = std::malloc(size);
  if (p) state->Held += malloc_usable_size(p);
  return p;
}

void* Reallocate(void* context, void* memory, std::size_t size) {
  auto* state = static_cast<TPlayState*>(context);
  const std::size_t old = memory ? malloc_usable_size(memory) : 0;
  if (size > old && size - old > state->Budget - state->Held) return nullptr;
  void* p = std::realloc(memory, size);
  if (p) state->Held = state->Held - old + malloc_usable_size(p);
  return p;
}

void Release(void* context, void* memory) {
  if (!memory) return;
  static_cast<TPlayState*>(context)->Held -= malloc_usable_size(memory);
  std::free(memory);
}

int CountRecord(void* context, float) { return ++static_cast<TPlayState*>(context)->Records > kMaxMetafileRecords; }

[[noreturn]] void FailWmf(wmf_error_t error) {
  switch (error) {
    case wmf_E_InsMem: FailPicture("WMF", "drawing it needs more memory than a picture of its size may use");
    case wmf_E_EOF: FailPicture("WMF", "it is cut short");
    case wmf_E_UserExit: FailPicture("WMF", "it has more than 1,000,000 records");
    // From memory, libwmf's only unreadable file is a font: it finds none of its own.
    case wmf_E_BadFile: FailPicture("WMF", "libwmf finds none of its fonts (fonts-urw-base35)");
    case wmf_E_DeviceError: FailPicture("WMF", "libwmf cannot draw it");
    default: FailPicture("WMF", "it is damaged");
  }
}

// Where a record's device-independent bitmap starts among its parameters, or 0 for a record
// without one.
std::size_t BitmapAt(std::uint16_t function, std::size_t words) {
  // The blits come in a form without a bitmap, one word longer than their parameters.
  const bool blitWithout = words == (function >> 8) + 3u;
  switch (function) {
    case 0x0F43: return 22;                       // STRETCHDIB
    case 0x0B41: return blitWithout ? 0 : 20;     // DIBSTRETCHBLT
    case 0x0940: return blitWithout ? 0 : 16;     // DIBBITBLT
    case 0x0D33: return 18;                       // SETDIBTODEV
    case 0x0142: return 4;                        // DIBCREATEPATTERNBRUSH
    default: return 0;
  }
}

// A bitmap header libwmf can read without walking past its record: libwmf skips a header's
// unknown length byte by byte and loops over the rows it claims, so a header of length 1, or
// one claiming rows that are not there, would keep it busy for minutes.
bool BitmapFits(const std::uint8_t* p, std::size_t bytes) {
  if (bytes < 12) return false;
  const std::uint32_t size = Le32(p);
  if (size == 12) return Le16(p + 4) > 0 && Le16(p + 6) > 0;
  if ((size != 40 && size != 52 && size != 56 && size != 108 && size != 124) || bytes < size) return false;
  const auto width = static_cast<std::int32_t>(Le32(p + 4)), height = static_cast<std::int32_t>(Le32(p + 8));
  const unsigned bits = Le16(p + 14);
  const std::uint32_t compression = Le32(p + 16);
  if (width <= 0 || width > 65535 || height == 0 || height < -65535 || height > 65535) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  // Compressed rows are read as far as they go; plain ones must all be there.
  const std::uint64_t rowBytes = (std::uint64_t{static_cast<std::uint32_t>(width)} * bits + 31) / 32 * 4;
  return compression == 1 || compression == 2 || rowBytes * static_cast<std::uint64_t>(std::abs(height)) <= bytes - size;
}

// Walks the records as libwmf will, refusing what would let it run long.
void CheckRecords(const std::vector<std::uint8_t>& data) {
  std::size_t at = kPlaceableBytes + kHeaderBytes;
  for (unsigned count = 0;; ++count) {
    if (count > kMaxMetafileRecords) FailPicture("WMF", "it has more than 1,000,000 records");
    if (data.size() - at < 6) FailPicture("WMF", "it is cut short");
    const std::uint64_t words = Le32(data.data() + at);
    const std::uint16_t function = Le16(data.data() + at + 4);
    // libwmf ends only at an end record of exactly three words, and reads on past any other.
    if (function == 0 && words == 3) return;
    if (words < 3) FailPicture("WMF", "it is damaged");
    if (words * 2 > data.size() - at) FailPicture("WMF", "it is cut short");
    if (const std::size_t dib = BitmapAt(function, static_cast<std::size_t>(words))) {
      const std::size_t bytes = static_cast<std::size_t>(words * 2);
      if (bytes < 6 + dib || !BitmapFits(data.data() + at + 6 + dib, bytes - 6 - dib)) FailPicture("WMF", "it is damaged");
    }
    at += static_cast<std::size_t>(words * 2);
  }
}

struct TApiDeleter {
  void operator()(wmfAPI* api) const { wmf_api_destroy(api); }
};

}  // namespace

void DecodeMetafile(int fd, TBitmap32& bitmap) {
  std::vector<std::uint8_t> data = ReadAtMost(fd, kMaxFileBytes + 1);
  if (data.size() < kPlaceableBytes ||
      Le32(data.data()) != kPlaceableKey)
    Refuse();
  if (data.size() > kMaxFileBytes) FailPicture("WMF", "it is larger than 64 MiB");
  if (data.size() < kPlaceableBytes + kHeaderBytes) FailPicture("WMF", "it is cut short");
  const auto coordinate = [&](std::size_t at) { return static_cast<std::int16_t>(Le16(data.data() + at)); };
  const int left = coordinate(6), top = coordinate(8), right = coordinate(10), bottom = coordinate(12);
  const unsigned inch = Le16(data.data() + 14);
  if (inch == 0 || right <= left || bottom <= top) FailPicture("WMF", "its header gives no size");
  CheckRecords(data);
  // At 96 dpi, at least one pixel each way.
  const auto pixels = [&](int units) { return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(units * 96.0 / inch))); };
  const std::uint64_t width = pixels(right - left), height = pixels(bottom - top);
  // libwmf draws into an image of its own, then copied into the bitmap.
  SizeBitmapFor(bitmap, width, height, width * height * 4 + data.size());

  // The gd device allocates its image with plain malloc (weighed above); through the budget go
  // the records, objects and fonts libwmf reads, a few times the file.
  TPlayState state;
  state.Budget = 16 * data.size() + (std::uint64_t{64} << 20);
  wmfAPI_Options options{};
  options.context = &state;
  options.malloc = Allocate;
  options.realloc = Reallocate;
  options.free = Release;
  options.function = wmf_gd_function;
  wmfAPI* created = nullptr;
  const unsigned long flags = WMF_OPT_ALLOC | WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  const wmf_error_t made = wmf_api_create(&created, flags, &options);
  std::unique_ptr<wmfAPI, TApiDeleter> api(created);
  const auto failed = [&](wmf_error_t error) {
    bitmap.SetSize(0, 0);
    FailWmf(error);
  };
  if (made != wmf_E_None) failed(made);
  // The same bound as CheckRecords', should libwmf walk the records otherwise.
  wmf_status_function(api.get(), &state, CountRecord);
  if (const wmf_error_t e = wmf_mem_open(api.get(), data.data(), static_cast<long>(data.size())); e != wmf_E_None) failed(e);
  wmfD_Rect box;
  if (const wmf_error_t e = wmf_scan(api.get(), 0, &box); e != wmf_E_None) failed(e);
  state.Records = 0;
  // libwmf's device units are points; the picture is the header's rectangle, not the extent of
  // what is drawn, which wmf_scan returns.
  box.TL.x = static_cast<float>(left * 72.0 / inch);
  box.TL.y = static_cast<float>(top * 72.0 / inch);
  box.BR.x = static_cast<float>(right * 72.0 / inch);
  box.BR.y = static_cast<float>(bottom * 72.0 / inch);
  wmf_gd_t* device = WMF_GD_GetData(api.get());
  // The gd device hands its image over after playing and never frees it; wmf_image_free does.
  const TScopeExit freeImage([&] {
    wmfImage image{wmf_I_gd, 0, 0, device->gd_image};
    if (image.data) wmf_image_free(api.get(), &image);
  });
  device->type = wmf_gd_image;
  device->width = static_cast<unsigned>(width);
  device->height = static_cast<unsigned>(height);
  device->bbox = box;
  // Pixels a unit, the larger of the two ways: they differ only where a side was rounded up to
  // one pixel, and there gd stretches everything across that side by as much.
  state.Scale = std::max(static_cast<double>(width) / (box.BR.x - box.TL.x), static_cast<double>(height) / (box.BR.y - box.TL.y));
  state.Width = static_cast<double>(width);
  state.Height = static_cast<double>(height);
  state.WorkBudget = static_cast<double>(kWorkPerPixel * width * height + (std::uint64_t{1} << 26));
  CountDrawingWork(api.get(), state);
  if (const wmf_error_t e = wmf_play(api.get(), 0, &box); e != wmf_E_None) failed(e);
  if (state.Work > state.WorkBudget) {
    bitmap.SetSize(0, 0);
    FailPicture("WMF", "drawing it would take more than " + std::to_string(kWorkPerPixel) + " times the work of filling the picture");
  }
  const int* drawn = device->gd_image ? wmf_gd_image_pixels(device->gd_image) : nullptr;
  if (!drawn) failed(wmf_E_DeviceError);
  // gd's true-colour pixels are 0x00RRGGBB (its 7-bit alpha 0, opaque).
  TColor32* out = bitmap.Bits();
  for (std::size_t i = 0, n = static_cast<std::size_t>(width * height); i < n; ++i) {
    const auto c = static_cast<std::uint32_t>(drawn[i]);
    out[i] = Color32(static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c));
  }
}

}  // namespace mosaicer

// libwmf's gd device draws each glyph without looking at FT_Load_Char's result. FreeType's
// rasterizer gives up on some glyphs (squashed and turned ones, found by the fuzzer) and then
// leaves a bitmap with rows but no pixels, which gd reads through a null pointer. This definition
// of FreeType's own (the same two calls) takes the place of the library's for libwmf, and empties
// the bitmap of a glyph that failed, so nothing is drawn for it.
extern "C" FT_Error FT_Load_Char(FT_Face face, FT_ULong code, FT_Int32 flags) {
  if (!face) return FT_Err_Invalid_Face_Handle;
  const FT_UInt index = face->charmap ? FT_Get_Char_Index(face, code) : static_cast<FT_UInt>(code);
  const FT_Error error = FT_Load_Glyph(face, index, flags);
  if (error && face->glyph) {
    face->glyph->bitmap.rows = face->glyph->bitmap.width = 0;
    face->glyph->bitmap.buffer = nullptr;
  }
  return error;
}
