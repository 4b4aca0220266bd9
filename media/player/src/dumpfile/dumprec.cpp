#include "dumpfile/dumprec.h"

TDumpRawRecord DumpRawRecordOf(const tagRawData&, bool) { return {}; }
tagRawData RawDataOfDumpRecord(const TDumpRawRecord&, bool) { return {}; }
tagRawData RawDataOfLegacyRecord(const TDumpRawRecordLegacy&, bool) { return {}; }
TDumpFrameRecord DumpFrameRecordOf(const __tVXFrameInfo&) { return {}; }
__tVXFrameInfo FrameInfoOfDumpRecord(const TDumpFrameRecord&) { return {}; }
