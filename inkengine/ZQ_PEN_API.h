// Flat interface of the ink engine. Every API_ entry point forwards to the
// function of the same name without the prefix; both are exported. All are
// plain C names except API_SetSize, which keeps its C++ name.
//
// Link the static target `inkengine`; the exported names are listed in
// inkengine/exports.txt for a shared library's version script.
#pragma once

#include "ZQRectangle.h"
#include "ZQSurface.h"

#define ZQ_PEN_EXPORT __attribute__((visibility("default")))

class ZQBrushEngine;

extern "C" {
ZQ_PEN_EXPORT ZQBrushEngine* API_Initialize(int width, int height, ZQPixel* pixels);
ZQ_PEN_EXPORT void API_SetColor(ZQBrushEngine* engine, unsigned char c0, unsigned char c1,
                                unsigned char c2, unsigned char c3);
ZQ_PEN_EXPORT void API_SetPenSize(ZQBrushEngine* engine, float size);
ZQ_PEN_EXPORT float API_GetSize(ZQBrushEngine* engine);
ZQ_PEN_EXPORT void API_FillSurface(ZQBrushEngine* engine, unsigned int colour);
ZQ_PEN_EXPORT void API_SetPenStyle(ZQBrushEngine* engine, int id);
ZQ_PEN_EXPORT void API_BeginStroke(ZQBrushEngine* engine);
ZQ_PEN_EXPORT void API_StrokePoint(ZQBrushEngine* engine, float x, float y, float pressure,
                                   ZQRectangle* changed);
ZQ_PEN_EXPORT void API_EndStroke(ZQBrushEngine* engine, ZQRectangle* changed);
ZQ_PEN_EXPORT int API_DestroyEngine(ZQBrushEngine* engine);

ZQ_PEN_EXPORT ZQBrushEngine* Initialize(int width, int height, ZQPixel* pixels);
ZQ_PEN_EXPORT void SetColor(ZQBrushEngine* engine, unsigned char c0, unsigned char c1,
                            unsigned char c2, unsigned char c3);
ZQ_PEN_EXPORT void SetPenSize(ZQBrushEngine* engine, float size);
ZQ_PEN_EXPORT void SetSize(void* engine, float size);
ZQ_PEN_EXPORT float GetSize(ZQBrushEngine* engine);
ZQ_PEN_EXPORT void FillSurface(ZQBrushEngine* engine, unsigned int colour);
ZQ_PEN_EXPORT void SetPenStyle(ZQBrushEngine* engine, int id);
ZQ_PEN_EXPORT void BeginStroke(ZQBrushEngine* engine);
ZQ_PEN_EXPORT void StrokePoint(ZQBrushEngine* engine, float x, float y, float pressure,
                               ZQRectangle* changed);
ZQ_PEN_EXPORT void EndStroke(ZQBrushEngine* engine, ZQRectangle* changed);
ZQ_PEN_EXPORT int DestroyEngine(ZQBrushEngine* engine);

ZQ_PEN_EXPORT void SetFadeStep(ZQBrushEngine* engine, float step);
ZQ_PEN_EXPORT void ResetScan(ZQBrushEngine* engine, const int* pixels);
ZQ_PEN_EXPORT void FusionDataToDisplay(ZQBrushEngine* engine, const int* data, int n);
ZQ_PEN_EXPORT void SetBristlDabImage(ZQBrushEngine* engine, int width, int height, ZQPixel* pixels);
}

// Exported under its C++ name, API_SetSize(void*, float).
ZQ_PEN_EXPORT void API_SetSize(void* engine, float size);
