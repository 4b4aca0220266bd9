#pragma once
// The decoder's log tag.
inline constexpr const char* kVdTag = "VideoDecode";
