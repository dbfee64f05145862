// The service's own 8-bit grey BMP, the form in which a scanner frame goes
// to the tint library: 1078-byte header (file header, info header, 256-entry
// grey palette) and w x h pixel bytes without row padding. Distinct from the
// pad SDK's 32-bit helpers of the same names, which the service never links.
#ifndef INKSERVE_FPRBMP_H
#define INKSERVE_FPRBMP_H

constexpr int kFprBmpHeaderSize = 1078;

// The 14-byte file header; 0, or -1 when header is NULL.
int BMP_FillFileHeader(unsigned char* header, int fileSize);
// The 40-byte info header, written at the start of header; 0, or -1 when
// header is NULL.
int BMP_FillInfoHeader(unsigned char* header, int width, int height);
// The whole BMP into out (width x height + 1078 bytes); 1, or 0 with nothing
// written when the image is empty or an argument is missing.
int SaveFprBmp(unsigned char* out, unsigned char* pixels, int width, int height);

// Frees the block *p points to, if any, and leaves *p NULL.
template <typename T>
void Safe_Free(T** p) {
  if (p && *p) {
    delete[] * p;
    *p = nullptr;
  }
}

#endif
