#pragma once
// The watermark's font: the default font file, and the family name read
// straight from a TrueType file's `name` table.
#include <string>

#include "hookdefs.h"

// Full path of the first default font found in fontconfig's font folders:
// first the Windows names the system was made with ("simhei.ttf", ...,
// "tahomabd.ttf", any case), then Debian's single-file CJK font
// DroidSansFallbackFull.ttf, then DejaVuSans.ttf; empty when none is found.
std::string FindDefaultFontFile();

// Reads the font family (name ID 1) of a single TrueType file into
// szFamily (UTF-16, at most 255 units and a terminating 0) from szPath, or
// from FindDefaultFontFile() when szPath is null. The first family record
// that decodes, in table order, is taken: Unicode and Windows records as
// UTF-16 big-endian, Mac Roman records by their code page. When none
// decodes the buffer keeps its content and the result is still 0.
// pUsedPath, when given, receives the file a family name was taken from.
// 0; 61 no font file; 13 the file does not open; 18 not a single TrueType
// font.
int ReadFontFamilyName(const char* szPath, char16_t szFamily[kHookFamilyLen], std::string* pUsedPath = nullptr);
