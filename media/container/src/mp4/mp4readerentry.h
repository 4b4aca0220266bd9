#pragma once
// The MP4 reader's sample description: the one sample entry of a track, its
// kind, its codec-specific data (from avcC, hvcC, svaC or an esds) and the
// stream property the reader hands out.
#include <memory>
#include <vector>

#include "mp4readeratom.h"
#include "mp4readerhandler.h"
#include "vxmfile/vxmfileinterface.h"
#include "zep/zeptypes.h"

struct TReaderSampleEntry {
    u32 m_dwKind = 0;
    std::vector<u8> m_codecData;
    u64 m_qwAvgDuration = 0;  // 100 ns
    u8 m_byDefaultStream = 0;
    std::unique_ptr<IReaderHandler> m_pHandler;
    // The stream's property; its codec-data pointer points at m_codecData.
    TVxmStreamProperty m_tProperty{};
};

// stsd with its one entry: false with the step's log line. qwDuration: the
// movie's duration in 100 ns; dwSamples: the track's sample count.
bool Mp4ParseStsd(CReaderAtom& stsd, u64 qwDuration, u32 dwSamples, TReaderSampleEntry& entry);

// The decoder-specific information of an esds payload (after the box
// header): false with the descriptor's log line. An ES descriptor without
// one gives empty data. *pbyObjectType, when given, gets the decoder
// configuration's object type.
bool Mp4ParseEsds(const u8* p, u64 qwSize, std::vector<u8>& data, u8* pbyObjectType = nullptr);
