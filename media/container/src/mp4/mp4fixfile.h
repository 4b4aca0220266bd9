#pragma once
// Repair of a recording that was never ended: its chunks walked, the size of
// an unfinished last chunk written, and its moov appended: built from the
// committed batches of the side index journal, or (files of the older form)
// the newer valid moov of the two side files. Works on files by name; the
// caller serialises calls.
#include "zep/zeptypes.h"

// szIndexPath: normally the recording's ".dat"; the ".bak" is found from
// the recording's name. 0 when repaired (the side files are then deleted);
// 6 for a null path or a recording named like a side file, 10 when the
// recording cannot be opened, 9 or 12 when it cannot be sized or positioned,
// 2 without a valid side file (a journal without a committed sample), else the code of the failed read or write.
// After a failure both side files stay.
u16 Mp4FixFile(const char* szMediaPath, const char* szIndexPath);
