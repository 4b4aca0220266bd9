#pragma once
// Export markers of the media libraries. The runtime is a static library
// linked into shared libraries built with -fvisibility=hidden: what carries
// these markers is what those libraries export.
#include "zep/zeptypes.h"

using i64 = std::int64_t;

#define NEXO_EXPORT __attribute__((visibility("default")))
#define NEXO_API extern "C" NEXO_EXPORT
