/*
 * Builds a set of brushes from a constant table and runs strokes with whichever one is current.
 * Create allocates the stroke layer and background, sets the canvas over the caller's pixels, then
 * has InitBrush fill the slots. Each accepted sample goes to the current brush, whose blend_out
 * then receives canvas and stroke layer; the rectangles it reports gather in m_strokeArea, so that
 * EndStroke can clear just what the stroke touched. Fills and merged records write canvas and
 * background alike. Brushes hold raw pointers to surfaces owned here, so surfaces must be created
 * before the brushes and released after them.
 */
#include "ZQPenEngine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "ZQBrushClasses.h"

namespace {
using Slot = ZQBrushEngine::Slot;

struct BrushRow;
using MakeBrush = ZQPaintBrush* (*)(std::unique_ptr<ZQTipFunction>, const BrushRow&);

// One row per brush: class, tip, the settings that drawing reads, and the
// few extras that only some classes have.
struct BrushRow {
  // InitBrush stores the brush under this slot, so a row's position in the table sets creation
  // order but not lookup.
  Slot slot;
  MakeBrush make;
  ZQTipKind tip;
  ZQBrushSettings settings;  // size, size floor, opacity, opacity floor, spacing, min. spacing,
                             // scatter, exponent
  bool eraser;               // colour bytes FF FF FF FF instead of opaque black
  float grain;               // grain brushes only
  bool jitter;
};

// The compile-time test keeps m_grain out of the instantiations for classes not derived from
// ZQPencil; for those the row's grain is ignored. The caller owns the returned pointer.
template <class B>
ZQPaintBrush* Make(std::unique_ptr<ZQTipFunction> tip, const BrushRow& row) {
  auto* brush = new B(std::move(tip));
  if constexpr (std::is_base_of_v<ZQPencil, B>) brush->m_grain = row.grain;
  return brush;
}

// Smudge spacing: the lowest float but a few ulps, so that 2 * r * spacing
// never beats the minimum spacing.
constexpr float kSmudgeSpacing = std::bit_cast<float>(0xFF7FFFEEu);

using K = ZQTipKind;
// In creation order.
const BrushRow kBrushTable[] = {
    {ZQBrushEngine::kHardErase,
     Make<ZQHardErase>,
     K::Flat,
     {16, 1, 1, 1, 0.2f, 0, 0, 1},
     true,
     0,
     false},
    {ZQBrushEngine::kFeltPen,
     Make<ZQFeltPen>,
     K::DullAntiAliasing,
     {24, 0, 0.7f, 0, 0.12f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kPencil,
     Make<ZQPencil>,
     K::DullAntiAliasing,
     {4, 0.1f, 1.58f, 0.3f, 0.2f, 0, 0, 2.5f},
     false,
     1.0f,
     false},
    {ZQBrushEngine::kDigitalAirbrush,
     Make<ZQDigitalAirbrush>,
     K::Linear,
     {46, 1, 0.09f, 0, 0.1f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kGraffitiAirbrush,
     Make<ZQGraffitiAirbrush>,
     K::Flat,
     {32, 0, 1, 0.4f, 0.12f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kFineSprayAirbrush,
     Make<ZQFineSprayAirbrush>,
     K::Dull,
     {76, 1, 0.3f, 0, 0.12f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kSoftErase,
     Make<ZQSoftErase>,
     K::Flat,
     {16, 1, 0.2f, 0, 0.1f, 1, 0, 1},
     true,
     0,
     false},
    {ZQBrushEngine::kPen, Make<ZQPen>, K::Flat, {3, 0, 0.6f, 1, 0.12f, 1, 0, 1}, false, 0, false},
    {ZQBrushEngine::kDryMedia,
     Make<ZQDryMedia>,
     K::Linear2,
     {7, 1, 0.8f, 0, 0.2f, 0, 0, 2.5f},
     false,
     2.0f,
     false},
    {ZQBrushEngine::kNewMarkPen,
     Make<ZQNewMarkPen>,
     K::Flat,
     {24, 1, 0.5f, 0, 0.12f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kBristleBrush,
     Make<ZQBristleBrush>,
     K::DullAntiAliasing,
     {52, 0.05f, 1, 1, 0.2f, 0, 0, 1},
     false,
     0,
     true},
    {ZQBrushEngine::kSmudgeBrush,
     Make<ZQSmudgeBrush>,
     K::Linear,
     {32, 1, 1, 1, kSmudgeSpacing, 2.8f, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kOldCrayon,
     Make<ZQOldCrayon>,
     K::Linear,
     {15, 0.5f, 0.58f, 0.3f, 0.2f, 0, 0, 1},
     false,
     0.6f,
     false},
    {ZQBrushEngine::kBlurBrush,
     Make<ZQBlurBrush>,
     K::Linear,
     {32, 1, 0.2f, 0, 0.2f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kSharpenBrush,
     Make<ZQSharpenBrush>,
     K::Linear,
     {32, 1, 0.2f, 0, 0.2f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kFountainPen,
     Make<ZQFountainPen>,
     K::DullAntiAliasing,
     {3, 0.1f, 0.6f, 1, 0.12f, 1, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kReFountainPen,
     Make<ZQReFountainPen>,
     K::Flat,
     {15, 0, 1, 0, 0.012f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kCorrectPen,
     Make<ZQCorrectPen>,
     K::Flat,
     {15, 0, 1, 0, 0.12f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kPatternBrush23,
     Make<ZQPatternBrush>,
     K::DullAntiAliasing,
     {52, 1, 1, 1, 0.02f, 0, 0, 1},
     false,
     0,
     false},
    {ZQBrushEngine::kPatternBrush24,
     Make<ZQPatternBrush>,
     K::DullAntiAliasing,
     {52, 1, 1, 1, 0.02f, 0, 0, 1},
     false,
     0,
     false},
};

// Pen-style id -> slot; -1 keeps the current brush. Ids 9 and 14 have no
// brush of their own and take the felt pen like any unknown id.
constexpr int kPenStyleTable[ZQBrushEngine::kMaxPenStyle + 1] = {
    ZQBrushEngine::kFeltPen,            // 0
    ZQBrushEngine::kPencil,             // 1
    ZQBrushEngine::kFeltPen,            // 2
    ZQBrushEngine::kPen,                // 3
    ZQBrushEngine::kOldCrayon,          // 4
    ZQBrushEngine::kDigitalAirbrush,    // 5
    ZQBrushEngine::kGraffitiAirbrush,   // 6
    ZQBrushEngine::kFineSprayAirbrush,  // 7
    -1,                                 // 8
    ZQBrushEngine::kFeltPen,            // 9
    ZQBrushEngine::kHardErase,          // 10
    ZQBrushEngine::kSoftErase,          // 11
    ZQBrushEngine::kBristleBrush,       // 12
    ZQBrushEngine::kFeltPen,            // 13
    ZQBrushEngine::kFeltPen,            // 14
    ZQBrushEngine::kNewMarkPen,         // 15
    ZQBrushEngine::kDryMedia,           // 16
    ZQBrushEngine::kSmudgeBrush,        // 17
    ZQBrushEngine::kBlurBrush,          // 18
    ZQBrushEngine::kSharpenBrush,       // 19
    ZQBrushEngine::kFountainPen,        // 20
    ZQBrushEngine::kCorrectPen,         // 21
    ZQBrushEngine::kReFountainPen,      // 22
    ZQBrushEngine::kPatternBrush23,     // 23
    ZQBrushEngine::kPatternBrush24,     // 24
};

// Has to name each slot that kBrushTable fills. A brush left out would be destroyed with the slot
// array, after the destructor body has already released the surfaces it points to.
constexpr Slot kDestructionOrder[] = {
    ZQBrushEngine::kFeltPen,
    ZQBrushEngine::kHardErase,
    ZQBrushEngine::kPencil,
    ZQBrushEngine::kDigitalAirbrush,
    ZQBrushEngine::kGraffitiAirbrush,
    ZQBrushEngine::kFineSprayAirbrush,
    ZQBrushEngine::kPen,
    ZQBrushEngine::kSoftErase,
    ZQBrushEngine::kDryMedia,
    ZQBrushEngine::kBristleBrush,
    ZQBrushEngine::kSmudgeBrush,
    ZQBrushEngine::kOldCrayon,
    ZQBrushEngine::kBlurBrush,
    ZQBrushEngine::kSharpenBrush,
    ZQBrushEngine::kNewMarkPen,
    ZQBrushEngine::kFountainPen,
    ZQBrushEngine::kReFountainPen,
    ZQBrushEngine::kCorrectPen,
    ZQBrushEngine::kPatternBrush23,
    ZQBrushEngine::kPatternBrush24,
};

// These are the styles that map to the hard eraser, soft eraser and correct pen. The test is
// separate from the table's eraser flag, which is false for the correct pen.
bool IsErasingStyle(int id) { return id == 10 || id == 11 || id == 21; }
}  // namespace

int ZQBrushEngine::SlotForPenStyle(int id) {
  // Ids outside the table fall back to the felt pen, while id 8 yields -1, so a caller must check
  // the sign before using the result as an index.
  if (id < 0 || id > kMaxPenStyle) return kFeltPen;
  return kPenStyleTable[id];
}

ZQBrushEngine* ZQBrushEngine::Create(int width, int height, ZQPixel* pixels) {
  size_t bytes = 0;
  if (!pixels || !zq::PixelBytes(width, height, bytes)) return nullptr;
  // Both new and make_unique throw when memory runs out. The unique_ptr then frees the half-built
  // engine, and the exception becomes a null result.
  try {
    std::unique_ptr<ZQBrushEngine> e(new ZQBrushEngine);
    e->m_width = width;
    e->m_height = height;
    e->m_stroke = std::make_unique<ZQSurface>(width, height);
    e->m_background = std::make_unique<ZQSurface>(width, height);
    if (!e->m_stroke->Data() || !e->m_background->Data()) return nullptr;
    e->m_canvas = std::make_unique<ZQSurface>(width, height, width, pixels, true);
    if (!e->InitBrush(width, height)) return nullptr;
    // Only now, with nothing left to fail, touch the caller's buffer.
    std::memset(pixels, 0xFF, bytes);
    // Background and canvas start out identical, with every byte 0xFF, which is opaque white.
    std::memcpy(e->m_background->Data(), pixels, bytes);
    // From here the caller owns the engine and has to delete it.
    return e.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool ZQBrushEngine::InitBrush(int, int) {
  for (const BrushRow& row : kBrushTable) {
    std::unique_ptr<ZQPaintBrush> brush(row.make(ZQMakeTipFunction(row.tip), row));
    brush->m_set = row.settings;
    // A raw pointer, so m_stroke must exist before this runs and must not be replaced while the
    // brushes live.
    brush->m_target = m_stroke.get();
    brush->m_changed = ZQRectangle{};
    brush->m_count = 0;
    brush->m_finish = true;
    brush->m_jitter = row.jitter;
    const uint8_t c = row.eraser ? 0xFF : 0x00;
    brush->SetColor(c, c, c, 0xFF);
    m_slots[row.slot] = std::move(brush);
  }
  // SetPenStyle and the stroke calls use m_current without a null test, so it has to be set before
  // Create hands the engine out.
  m_current = m_slots[kGraffitiAirbrush].get();
  m_penStyle = 6;  // the style of the brush that is current after creation
  return true;
}

ZQBrushEngine::~ZQBrushEngine() {
  // Brushes go first because they still point at the stroke layer, and the bristle brush may also
  // point at m_bristleImage.
  for (Slot s : kDestructionOrder) m_slots[s].reset();
  m_bristleImage.reset();
  m_background.reset();
  m_canvas.reset();
  m_stroke.reset();
}

void ZQBrushEngine::SetPenStyle(int id) {
  // Copied by value before m_current moves, so the colour in use carries over to the newly
  // selected brush.
  const ZQPenPigment colour = m_current->m_colour;
  // The id is stored as given, even when it is 8 or out of range; FusionDataToDisplay later reads
  // it to decide whether records erase.
  m_penStyle = id;
  const int slot = SlotForPenStyle(id);
  if (slot >= 0) m_current = m_slots[slot].get();
  m_current->SetColor(colour.c[0], colour.c[1], colour.c[2], colour.c[3]);
}

void ZQBrushEngine::NoteStrokeArea(const ZQRectangle& r) { m_strokeArea.Cover(r); }

void ZQBrushEngine::FillSurface(uint32_t colour) {
  // The whole layer is cleared, not just m_strokeArea, so an unfinished stroke is dropped and the
  // area can restart empty.
  m_stroke->Fill(ZQPixel{});
  m_strokeArea = ZQRectangle{};
  // Low byte first, whatever the machine's byte order.
  const ZQPixel p{static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                  static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 24)};
  m_background->Fill(p);
  m_canvas->Fill(p);
}

void ZQBrushEngine::StrokePoint(float x, float y, float pressure, ZQRectangle* changed) {
  ZQPaintBrush* b = m_current;
  b->ResetWritten();
  // Checked here too so that brushes with a stroke step of their own
  // cannot miss it.
  if (ZQPaintBrush::AcceptsSample(x, y, pressure)) {
    b->StrokePoint(x, y, pressure);
    b->CoverWritten();
  } else {
    // Without this, a rejected sample would report the rectangle left over from the previous one.
    b->m_changed = ZQRectangle{};
  }
  b->blend_out(m_canvas.get(), m_stroke.get());
  NoteStrokeArea(b->m_changed);
  if (changed) *changed = b->m_changed;
}

void ZQBrushEngine::EndStroke(ZQRectangle* changed) {
  ZQPaintBrush* b = m_current;
  b->ResetWritten();
  b->EndStroke();
  b->CoverWritten();
  // Must come before the clear below, since blend_out takes the stroke layer as an input.
  b->blend_out(m_canvas.get(), m_stroke.get());
  // Noted before clearing so that the last step's pixels are wiped too. Steps spanning x 10..20
  // and 50..60 clear the full span 10..60.
  NoteStrokeArea(b->m_changed);
  // Every pixel of the layer to 0; outside the reported rectangles it
  // already is, so only their union is cleared.
  m_stroke->FillRect(m_strokeArea, ZQPixel{});
  m_strokeArea = ZQRectangle{};
  // Holds the final step's rectangle alone, not the area of the whole stroke.
  if (changed) *changed = b->m_changed;
}

void ZQBrushEngine::ResetScan(const int* pixels) {
  if (pixels) m_canvas->ResetScan(pixels);
}

// Erasing turns the pixel opaque white whatever colour the record has. Otherwise the record lands
// only on a fully transparent pixel, so existing ink wins, and among duplicates the first with
// non-zero alpha stays. The index is not checked here; callers must do that.
void ZQBrushEngine::MergeRecord(size_t index, const uint8_t colour[4], bool erasing) {
  ZQPixel& canvas = m_canvas->Data()[index];
  if (erasing) {
    canvas = ZQPixel{0xFF, 0xFF, 0xFF, 0xFF};
  } else if (colour[3] != 0 && canvas.a == 0) {
    canvas = ZQPixel{colour[0], colour[1], colour[2], colour[3]};
  }
  // Copied even when the canvas pixel was kept, so both surfaces agree at this index afterwards.
  m_background->Data()[index] = canvas;
}

void ZQBrushEngine::FusionDataToDisplay(const int* data, int n) {
  if (!data || n < 2) return;  // fewer than one whole record
  // Two ints make one eight-byte record and an odd last int is dropped: n = 5 gives 2 records.
  const int records = n >> 1;
  // No usable pixel index is negative, so a leading -1 can mark the other layout: a pen style in
  // data[1], then records of 16-bit x, 16-bit y and four colour bytes.
  if (data[0] == -1) {
    const int id = data[1];
    const auto* rec = reinterpret_cast<const uint8_t*>(data + 2);
    for (int k = 0; k < records; ++k, rec += 8) {
      uint16_t x, y;
      std::memcpy(&x, rec, 2);
      std::memcpy(&y, rec + 2, 2);
      // A record off the canvas is skipped and the rest still apply. Both values are unsigned, so
      // the upper bounds are enough.
      if (x >= m_width || y >= m_height) continue;
      // Row-major index, widened before multiplying: x = 5, y = 2 at width 100 gives 205.
      MergeRecord(static_cast<size_t>(y) * m_width + x, rec + 4, IsErasingStyle(id));
    }
    return;
  }
  // Computed in 64 bits because the product of two int32 sizes can exceed int32.
  const int64_t pixels = static_cast<int64_t>(m_width) * m_height;
  const auto* rec = reinterpret_cast<const uint8_t*>(data);
  for (int k = 0; k < records; ++k, rec += 8) {
    int32_t index;
    std::memcpy(&index, rec, 4);
    if (index < 0 || index >= pixels) continue;
    // These records carry no pen style; the engine's current one decides.
    MergeRecord(static_cast<size_t>(index), rec + 4, IsErasingStyle(m_penStyle));
  }
}

void ZQBrushEngine::SetBristlDabImage(int width, int height, ZQPixel* pixels) {
  // Bad arguments leave the previous image in place.
  if (!pixels || width <= 0 || height <= 0) return;
  auto image = std::make_unique<ZQSurface>(width, height, width, pixels, true);
  // Squares are formed in double to avoid int overflow; a 300 by 400 image gives 500.
  const float diagonal = static_cast<float>(
      std::sqrt(static_cast<double>(width) * width + static_cast<double>(height) * height));
  // The cast holds because kBrushTable creates this slot as a ZQBristleBrush. The brush gets the
  // new surface before the old one is freed, so it is not left with a dangling pointer.
  static_cast<ZQBristleBrush*>(m_slots[kBristleBrush].get())->SetDabImage(image.get(), diagonal);
  m_bristleImage = std::move(image);  // the previous image surface goes now
}
