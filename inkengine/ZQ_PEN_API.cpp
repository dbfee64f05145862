// All exported entry points live in this one object file, so linking any of
// them from the static library brings in every one.
#include "ZQ_PEN_API.h"

#include "ZQPenEngine.h"

extern "C" {
// The caller owns the returned engine and releases it with DestroyEngine.
ZQBrushEngine* Initialize(int width, int height, ZQPixel* pixels) {
  return ZQBrushEngine::Create(width, height, pixels);
}

void SetColor(ZQBrushEngine* e, unsigned char c0, unsigned char c1, unsigned char c2,
              unsigned char c3) {
  if (e) e->Current()->SetColor(c0, c1, c2, c3);
}

void SetPenSize(ZQBrushEngine* e, float size) {
  // Passes size + 5 to the current pen, so 3 becomes 8; SetSize passes the value without the
  // offset.
  if (e) e->Current()->SetSize(static_cast<float>(size + 5.0));
}

void SetSize(void* engine, float size) {
  // The cast is unchecked: engine must be null or point to a ZQBrushEngine.
  if (auto* e = static_cast<ZQBrushEngine*>(engine)) e->Current()->SetSize(size);
}

// Reads the stored size as it is and does not take off the 5 that SetPenSize adds; a null engine
// gives 0.
float GetSize(ZQBrushEngine* e) { return e ? e->Current()->m_set.size : 0.0f; }

void FillSurface(ZQBrushEngine* e, unsigned int colour) {
  if (e) e->FillSurface(colour);
}

void SetPenStyle(ZQBrushEngine* e, int id) {
  if (e) e->SetPenStyle(id);
}

void BeginStroke(ZQBrushEngine* e) {
  // Starting a stroke goes straight to the current pen, while points and the end go through the
  // engine, which also receives the changed rectangle.
  if (e) e->Current()->BeginStroke();
}

void StrokePoint(ZQBrushEngine* e, float x, float y, float pressure, ZQRectangle* changed) {
  if (e) e->StrokePoint(x, y, pressure, changed);
}

void EndStroke(ZQBrushEngine* e, ZQRectangle* changed) {
  if (e) e->EndStroke(changed);
}

int DestroyEngine(ZQBrushEngine* e) {
  if (!e) return 0;
  // The handle is dead after this and must not be passed to any function again.
  delete e;
  return 1;
}

void SetFadeStep(ZQBrushEngine* e, float step) {
  if (e) e->Current()->SetFadeStep(step);
}

void ResetScan(ZQBrushEngine* e, const int* pixels) {
  if (e) e->ResetScan(pixels);
}

void FusionDataToDisplay(ZQBrushEngine* e, const int* data, int n) {
  if (e) e->FusionDataToDisplay(data, n);
}

void SetBristlDabImage(ZQBrushEngine* e, int width, int height, ZQPixel* pixels) {
  if (e) e->SetBristlDabImage(width, height, pixels);
}

// The prefixed functions hold no logic, so the null checks and the 5 added by SetPenSize live only
// in the functions above.
ZQBrushEngine* API_Initialize(int width, int height, ZQPixel* pixels) {
  return Initialize(width, height, pixels);
}
void API_SetColor(ZQBrushEngine* e, unsigned char c0, unsigned char c1, unsigned char c2,
                  unsigned char c3) {
  SetColor(e, c0, c1, c2, c3);
}
void API_SetPenSize(ZQBrushEngine* e, float size) { SetPenSize(e, size); }
float API_GetSize(ZQBrushEngine* e) { return GetSize(e); }
void API_FillSurface(ZQBrushEngine* e, unsigned int colour) { FillSurface(e, colour); }
void API_SetPenStyle(ZQBrushEngine* e, int id) { SetPenStyle(e, id); }
void API_BeginStroke(ZQBrushEngine* e) { BeginStroke(e); }
void API_StrokePoint(ZQBrushEngine* e, float x, float y, float pressure, ZQRectangle* changed) {
  StrokePoint(e, x, y, pressure, changed);
}
void API_EndStroke(ZQBrushEngine* e, ZQRectangle* changed) { EndStroke(e, changed); }
int API_DestroyEngine(ZQBrushEngine* e) { return DestroyEngine(e); }
}

// Stands outside the extern "C" block, so its symbol is mangled; moving it inside would rename the
// export.
void API_SetSize(void* engine, float size) { SetSize(engine, size); }
