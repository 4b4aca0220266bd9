#pragma once
// What the header parsers share among themselves.
#include <cstdint>

#include "tsps/esparse.h"

namespace esparse {

// The record holds a key flag, a width and a height.
bool Complete(const TFrameParseInfo* p);
// The start every NAL parser shares: false for a unit of 1 byte or fewer or
// no record; clears a finished result so the record serves the next frame.
bool Begin(const u8* pbyNalu, TFrameParseInfo* p, u32 dwLen);
// Stores a size that fits the record; others leave it as it was.
void SetSize(TFrameParseInfo* p, std::int64_t llWidth, std::int64_t llHeight);

}  // namespace esparse
