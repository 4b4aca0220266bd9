#pragma once
// Switches the log commands set and the writer close reads.
#include <atomic>
#include <mutex>

#include "tsps/tsps.h"

namespace tsps {

// Raw dump of the plaintext of encrypted segments (tswopen; never cleared).
extern std::atomic<int> g_nRawDump;
// Guards the raw-dump file and its counter.
extern std::mutex g_rawDumpLock;
extern FilePtr g_pRawDumpFile;
extern int g_nRawDumpCount;

}  // namespace tsps
