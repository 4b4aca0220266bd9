#pragma once
// BMP file images that hosts hand in as bitmap OSD: the header is read and
// checked against the image's length before any pixel is touched.
#include "nexort/nexoapi.h"

constexpr u32 kVpBmpHeaderLen = 54;

struct TVpBmpView {
    const u8* pPixels = nullptr;  // first stored row
    int nWidth = 0;
    int nHeight = 0;              // rows; positive
    bool bTopDown = false;        // a negative height in the header
};

// A 32-bit uncompressed BMP whose pixels lie inside the len bytes at p.
// False for anything else (short, wrong signature, size, depth or offset).
bool VpParseBmp(const u8* p, u32 len, TVpBmpView* pOut);
// Writes the 54 bytes of headers of a w x h 32-bit bottom-up picture.
void VpWriteBmpHeader(u8* p, int w, int h);
