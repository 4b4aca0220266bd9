// The trak box writer.
#include "mp4writetrak.h"

#include <cstring>

#include "mp4layout.h"

namespace {

// Payload bytes of a small box, big-endian.
class CBoxBytes {
public:
    // Each appender writes at m_n and moves m_n past the field, returning *this so that fields
    // chain in box order; a payload must fit in the 128 bytes of m_by.
    CBoxBytes& U8(u8 v) {
        m_by[m_n++] = v;
        return *this;
    }
    CBoxBytes& U16(u16 v) {
        Mp4PutBe16(m_by + m_n, v);
        m_n += 2;
        return *this;
    }
    CBoxBytes& U32(u32 v) {
        Mp4PutBe32(m_by + m_n, v);
        m_n += 4;
        return *this;
    }
    CBoxBytes& U64(u64 v) {
        Mp4PutBe64(m_by + m_n, v);
        m_n += 8;
        return *this;
    }
    // A 64-bit field in version 1, else its low 32 bits.
    CBoxBytes& Time(bool bV1, u64 v) { return bV1 ? U64(v) : U32(static_cast<u32>(v)); }
    CBoxBytes& Zero(u32 n) {
        std::memset(m_by + m_n, 0, n);
        m_n += n;
        return *this;
    }
    // Writes each value of mp4::kMatrix in turn as a big-endian 32-bit field.
    CBoxBytes& Matrix() {
        for (u32 v : mp4::kMatrix) U32(v);
        return *this;
    }
    const u8* Data() const { return m_by; }
    u32 Size() const { return m_n; }

private:
    u8 m_by[128];
    u32 m_n = 0;
};

// Opens a child box under parent, writes the payload and closes it; the first nonzero code from
// the header, the write or the close is returned, so a failing header skips the payload.
int WriteLeaf(IWriterAtom& parent, u32 dwType, const CBoxBytes& payload) {
    CWriterAtom box(parent, dwType);
    if (const int n = box.HeaderCode()) return n;
    if (const int n = box.Write(payload.Data(), payload.Size())) return n;
    return box.Close();
}

// The version goes in the top byte and the flags in the low 24 bits: bV1 with flags 1 gives
// 0x01000001.
u32 VersionFlags(bool bV1, u32 dwFlags) { return (bV1 ? 1u << 24 : 0u) | dwFlags; }

// Version 0, flags 0 and an entry count of 1: the head of dref and stsd.
int WriteOneEntryHead(IWriterAtom& box) {
    CBoxBytes b;
    b.U32(0).U32(1);
    return box.Write(b.Data(), b.Size());
}

// 100 ns to the movie's 90 kHz.
u64 ToMovieScale(u64 qwTime) {
    // Widening to 128 bits keeps the product from overflowing before the division, which rounds
    // down: 10 s is 100,000,000 units of 100 ns, times 90,000, divided by 10,000,000, giving
    // 900,000.
    return static_cast<u64>(static_cast<unsigned __int128>(qwTime) * mp4::kMovieTimeScale / mp4::kTimeUnitsPerSecond);
}

int WriteTkhd(IWriterAtom& trak, IWriteTypeHandler& handler, const TWriteTrakParams& params, u64 qwEnd) {
    // The duration in the movie scale picks the version: at or above kVersion1From, the times are
    // written as 64-bit fields.
    const u64 qwDuration = ToMovieScale(qwEnd);
    const bool bV1 = qwDuration >= mp4::kVersion1From;
    const bool bVideo = handler.IsVideo();
    CBoxBytes b;
    // Zero creation and modification times, the track id, a reserved word, then the duration,
    // reserved bytes, layer, alternate group, a volume for non-video tracks only, and the matrix.
    b.U32(VersionFlags(bV1, mp4::kTkhdFlags)).Time(bV1, 0).Time(bV1, 0).U32(params.byTrackId).U32(0);
    b.Time(bV1, qwDuration).Zero(8).U16(0).U16(0).U16(bVideo ? 0 : mp4::kVolume).U16(0).Matrix();
    // Width and height are 16.16 fixed point, so 1920 becomes 1920 << 16; bits above the low 16
    // are dropped.
    b.U32(bVideo ? (handler.GetWidth() & 0xFFFF) << 16 : 0).U32(bVideo ? (handler.GetHeight() & 0xFFFF) << 16 : 0);
    return WriteLeaf(trak, Mp4BoxType("tkhd"), b);
}

// An empty edit up to the track's first sample when it starts late, then
// the media from the decoding delay of reordered frames on.
int WriteEdts(IWriterAtom& trak, u64 qwFirst, u64 qwMedia100ns, u32 dwMediaStart) {
    const u64 qwEmpty = ToMovieScale(qwFirst);
    const u64 qwMedia = ToMovieScale(qwMedia100ns);
    // Version 1 whenever either duration needs it: a version 0 entry would cut it.
    const bool bV1 = qwEmpty >= mp4::kVersion1From || qwMedia >= mp4::kVersion1From;
    CWriterAtom edts(trak, Mp4BoxType("edts"));
    if (const int n = edts.HeaderCode()) return n;
    CBoxBytes b;
    // Two entries when the track starts after the base time, else only the media entry, which a
    // decode delay alone still needs.
    b.U32(VersionFlags(bV1, 0)).U32(qwFirst > 0 ? 2 : 1);
    // The empty edit's media time is all ones, the signed -1 that marks an empty edit; in version
    // 0, Time keeps the low 32 bits, which are still all ones.
    if (qwFirst > 0) b.Time(bV1, qwEmpty).Time(bV1, ~0ull).U32(mp4::kRate);
    // The media entry spans the whole media in the movie scale and starts at dwMediaStart, so the
    // decoding delay is skipped on playback.
    b.Time(bV1, qwMedia).Time(bV1, dwMediaStart).U32(mp4::kRate);
    if (const int n = WriteLeaf(edts, Mp4BoxType("elst"), b)) return n;
    return edts.Close();
}

int WriteMdhd(IWriterAtom& mdia, u32 dwTimeScale, u64 qwDuration) {
    const bool bV1 = qwDuration >= mp4::kVersion1From;
    CBoxBytes b;
    // Zero creation and modification times, the media timescale and the duration; here the version
    // follows the duration in the media's own scale, not in the movie's scale.
    b.U32(VersionFlags(bV1, 0)).Time(bV1, 0).Time(bV1, 0).U32(dwTimeScale).Time(bV1, qwDuration);
    b.U16(mp4::kLanguageUnd).U16(0);
    return WriteLeaf(mdia, Mp4BoxType("mdhd"), b);
}

int WriteHdlr(IWriterAtom& mdia, u32 dwHandlerType) {
    CBoxBytes b;
    // Version and flags 0, pre_defined 0, the handler type, 12 reserved bytes, and one zero byte
    // as an empty name.
    b.U32(0).U32(0).U32(dwHandlerType).Zero(12).U8(0);
    return WriteLeaf(mdia, Mp4BoxType("hdlr"), b);
}

int WriteDinf(IWriterAtom& minf) {
    CWriterAtom dinf(minf, Mp4BoxType("dinf"));
    if (const int n = dinf.HeaderCode()) return n;
    {
        CWriterAtom dref(dinf, Mp4BoxType("dref"));
        if (const int n = dref.HeaderCode()) return n;
        // dref holds exactly one entry: the url box below.
        if (const int n = WriteOneEntryHead(dref)) return n;
        CBoxBytes url;
        url.U32(VersionFlags(false, 1));  // the media is in this file
        if (const int n = WriteLeaf(dref, Mp4BoxType("url "), url)) return n;
        if (const int n = dref.Close()) return n;
    }
    return dinf.Close();
}

int WriteStbl(IWriterAtom& minf, IWriteTypeHandler& handler, CWriteSampleTables& tables,
              const TWriteTrakParams& params) {
    CWriterAtom stbl(minf, Mp4BoxType("stbl"));
    if (const int n = stbl.HeaderCode()) return n;
    {
        CWriterAtom stsd(stbl, Mp4BoxType("stsd"));
        if (const int n = stsd.HeaderCode()) return n;
        if (const int n = WriteOneEntryHead(stsd)) return n;
        // The handler writes the sample entry; it receives the track's position counted from 1 and
        // the timescale of the tables.
        if (const int n = handler.WriteSampleEntry(stsd, static_cast<u16>(params.dwPosition + 1),
                                                   mp4::kDataReferenceIndex, tables.Times().GetTimeScale()))
            return n;
        if (const int n = stsd.Close()) return n;
    }
    // The tables' boxes follow stsd, so stsd stays the first child of stbl.
    if (const int n = tables.Write(stbl)) return n;
    return stbl.Close();
}

int WriteMinf(IWriterAtom& mdia, IWriteTypeHandler& handler, CWriteSampleTables& tables,
              const TWriteTrakParams& params) {
    CWriterAtom minf(mdia, Mp4BoxType("minf"));
    if (const int n = minf.HeaderCode()) return n;
    // Video gets vmhd (flags 1, graphics mode 0, six zero opcolor bytes) and audio gets smhd; a
    // handler that is neither gets no media header.
    if (handler.IsVideo()) {
        CBoxBytes b;
        b.U32(VersionFlags(false, 1)).U16(0).Zero(6);
        if (const int n = WriteLeaf(minf, Mp4BoxType("vmhd"), b)) return n;
    } else if (handler.IsAudio()) {
        CBoxBytes b;
        b.Zero(mp4::kSmhdPayload);
        if (const int n = WriteLeaf(minf, Mp4BoxType("smhd"), b)) return n;
    }
    if (const int n = WriteDinf(minf)) return n;
    if (const int n = WriteStbl(minf, handler, tables, params)) return n;
    return minf.Close();
}

}  // namespace

namespace {

// The media's duration (the sum of its deltas) in 100 ns.
u64 Media100ns(const CWriteIndexTime& t) {
    // A zero timescale gives 0 instead of a division by zero.
    if (t.GetTimeScale() == 0) return 0;
    // The product is widened before the division: 450,000 ticks at a timescale of 90,000 give
    // 450,000 × 10,000,000 / 90,000 = 50,000,000, which is 5 s.
    return static_cast<u64>(static_cast<unsigned __int128>(t.GetMediaDuration()) * mp4::kTimeUnitsPerSecond /
                            t.GetTimeScale());
}

// The track's first presentation time relative to the base, 100 ns.
u64 FirstAfterBase(const CWriteIndexTime& t, u64 qwBaseTime) {
    // 0 when there are no samples or the first time is at or before the base; a first time of
    // 20,000,000 with a base of 15,000,000 gives 5,000,000.
    return t.GetSamples() > 0 && t.GetFirstTime() > qwBaseTime ? t.GetFirstTime() - qwBaseTime : 0;
}

}  // namespace

u64 Mp4TrackEnd(const CWriteSampleTables& tables, u64 qwBaseTime) {
    const CWriteIndexTime& t = tables.Times();
    if (t.GetSamples() == 0) return 0;
    // A track that starts 5,000,000 after the base with 50,000,000 of media ends at 55,000,000.
    return FirstAfterBase(t, qwBaseTime) + Media100ns(t);
}

int Mp4WriteTrak(IWriterAtom& moov, IWriteTypeHandler& handler, CWriteSampleTables& tables,
                 const TWriteTrakParams& params) {
    const CWriteIndexTime& t = tables.Times();
    const u64 qwEnd = Mp4TrackEnd(tables, params.qwBaseTime);
    const u64 qwFirst = FirstAfterBase(t, params.qwBaseTime);

    CWriterAtom trak(moov, Mp4BoxType("trak"));
    if (const int n = trak.HeaderCode()) return n;
    if (const int n = WriteTkhd(trak, handler, params, qwEnd)) return n;
    // The handler's own boxes come between tkhd and edts.
    if (const int n = handler.AddTrakBoxes(trak)) return n;
    // edts is left out when the track starts at the base time and has no decoding delay.
    if (qwFirst > 0 || t.GetDecodeDelay() > 0)
        if (const int n = WriteEdts(trak, qwFirst, Media100ns(t), t.GetDecodeDelay())) return n;
    {
        CWriterAtom mdia(trak, Mp4BoxType("mdia"));
        if (const int n = mdia.HeaderCode()) return n;
        // The media's own duration: the empty edit is the movie's.
        if (const int n = WriteMdhd(mdia, t.GetTimeScale(), t.GetMediaDuration())) return n;
        if (const int n = WriteHdlr(mdia, handler.GetHandlerType())) return n;
        if (const int n = WriteMinf(mdia, handler, tables, params)) return n;
        if (const int n = mdia.Close()) return n;
    }
    return trak.Close();
}
