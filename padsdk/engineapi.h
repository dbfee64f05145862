// The ink engine entry points the SDK calls, seen through an opaque handle.
#pragma once

#include "zqkvo.h"

extern "C" {
void* API_Initialize(int width, int height, void* pixels);
void API_SetColor(void* engine, unsigned char c0, unsigned char c1, unsigned char c2,
                  unsigned char c3);
void API_SetPenSize(void* engine, float size);
void API_FillSurface(void* engine, unsigned int colour);
void API_SetPenStyle(void* engine, int id);
void API_BeginStroke(void* engine);
void API_StrokePoint(void* engine, float x, float y, float pressure, ZQRectangle* changed);
void API_EndStroke(void* engine, ZQRectangle* changed);
int API_DestroyEngine(void* engine);
}
