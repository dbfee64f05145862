// The engine object behind the handle of the flat interface: the caller's
// buffer, the private stroke layer and background copy, and the brushes.
#pragma once

#include <cstdint>
#include <memory>

#include "ZQPaintBrush.h"
#include "ZQSurface.h"

class ZQBrushEngine {
 public:
  // Brush slots, in the engine's slot order. The slots of ids 9 and 14
  // are never filled; those ids select the felt pen.
  enum Slot {
    kFeltPen,
    kSlotId14,
    kNewMarkPen,
    kPen,
    kPencil,
    kDryMedia,
    kOldCrayon,
    kGraffitiAirbrush,
    kFineSprayAirbrush,
    kDigitalAirbrush,
    kHardErase,
    kSoftErase,
    kBristleBrush,
    kSlotId9,
    kSmudgeBrush,
    kBlurBrush,
    kSharpenBrush,
    kFountainPen,
    kReFountainPen,
    kCorrectPen,
    kPatternBrush23,
    kPatternBrush24,
    kSlotCount
  };
  static constexpr int kMaxPenStyle = 24;

  // NULL for a non-positive size, a NULL buffer, a size whose byte count
  // overflows, or a failed allocation; the buffer is then left untouched.
  static ZQBrushEngine* Create(int width, int height, ZQPixel* pixels);
  ~ZQBrushEngine();
  ZQBrushEngine(const ZQBrushEngine&) = delete;
  ZQBrushEngine& operator=(const ZQBrushEngine&) = delete;

  void SetPenStyle(int id);
  void FillSurface(uint32_t colour);
  void StrokePoint(float x, float y, float pressure, ZQRectangle* changed);
  void EndStroke(ZQRectangle* changed);
  void ResetScan(const int* pixels);
  void FusionDataToDisplay(const int* data, int n);
  void SetBristlDabImage(int width, int height, ZQPixel* pixels);

  // Slot a pen-style id selects; -1 for id 8 (keep the current brush).
  static int SlotForPenStyle(int id);

  ZQPaintBrush* Brush(int slot) const { return m_slots[slot].get(); }
  ZQPaintBrush* Current() const { return m_current; }
  ZQSurface* StrokeLayer() const { return m_stroke.get(); }
  ZQSurface* Background() const { return m_background.get(); }
  ZQSurface* Canvas() const { return m_canvas.get(); }

  int32_t m_width = 0;
  int32_t m_height = 0;
  int32_t m_penStyle = 0;

 private:
  ZQBrushEngine() = default;
  bool InitBrush(int width, int height);
  void NoteStrokeArea(const ZQRectangle& r);
  void MergeRecord(size_t index, const uint8_t colour[4], bool erasing);

  std::unique_ptr<ZQSurface> m_stroke;
  std::unique_ptr<ZQSurface> m_background;
  std::unique_ptr<ZQSurface> m_canvas;
  ZQPaintBrush* m_current = nullptr;
  std::unique_ptr<ZQPaintBrush> m_slots[kSlotCount];
  std::unique_ptr<ZQSurface> m_bristleImage;  // made by SetBristlDabImage
  ZQRectangle m_strokeArea;  // union of the rectangles reported since the last clear
};
