#pragma once
// The length files of the dump players: decimal numbers separated by white
// space, as a hand or a dump writer made them ("%d\n" lines). Read one
// number at a time, as the data file is read in step with them.
#include <cstdio>

#include "zep/zeptypes.h"

// The largest frame a player takes from a length file; a larger length ends
// the run. The players' buffers grow up to it.
constexpr i32 kMaxPlayFrame = 16 * 1024 * 1024;

enum class ELenRead {
    Ok,       // *pnLen holds the next length
    End,      // no more numbers: end of file, or text that is not a number
    TooLong,  // a number outside 0..kMaxPlayFrame (*pnLen holds what could be read of it)
};

// Reads the next length from a text stream: white space is skipped, an
// optional sign and decimal digits make the number; the first byte after it
// is left in the stream.
ELenRead ReadNextLength(std::FILE* pFile, i32* pnLen);
