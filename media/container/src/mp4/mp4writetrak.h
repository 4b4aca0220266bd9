#pragma once
// The trak box of one track, written into moov from the track's handler and
// sample tables.
#include "mp4writehandler.h"
#include "mp4writeindex.h"
#include "mp4writeratom.h"
#include "zep/zeptypes.h"

struct TWriteTrakParams {
    u8 byTrackId;        // the stream number the caller gave the stream
    u32 dwPosition;      // the track's place in the movie's track list, from 0
    u64 qwBaseTime;      // 100 ns: the smallest first-sample time among the tracks with samples
    bool bEnd;           // end of writing (the tables were prepared for it)
};

// The track's end, relative to qwBaseTime, in 100 ns: its first
// presentation time plus its media's duration (0 for a track without
// samples). The track's times must be prepared (PrepareTimes).
u64 Mp4TrackEnd(const CWriteSampleTables& tables, u64 qwBaseTime);

// trak with tkhd, the handler's own boxes, edts (when the track starts after
// the base time), mdia/mdhd, hdlr, minf with vmhd or smhd, dinf and stbl
// (stsd with the handler's sample entry, then the tables). Boxes are closed
// innermost first; the first failing code is the result.
int Mp4WriteTrak(IWriterAtom& moov, IWriteTypeHandler& handler, CWriteSampleTables& tables,
                 const TWriteTrakParams& params);
