#pragma once
// Small MP4 files made by hand for the reader's tests: tracks with their
// sample tables as the test wants them, every sample a chunk of its own, and
// a reader that pulls every frame.
#include <string>
#include <vector>

#include "mp4testutil.h"
#include "vxmmp4reader.h"

namespace mp4test {

struct TTrackPlan {
    const char* entry = "avc1";
    bool video = true;
    u32 id = 1;
    u32 flags = 7;
    u32 timescale = 1000;
    std::vector<Bytes> samples;
    std::vector<u32> deltas;        // one per sample, in the time scale
    bool hasStss = true;
    std::vector<u32> keys = {1};    // stss entries, from 1
    u32 elstEmpty = 0;              // movie units (ms) of an empty first edit
    Bytes config;                   // avcC payload, or the esds's decoder-specific bytes
    // Faults.
    u32 stsdEntries = 1;
    u8 stszVersion = 0;
    u32 stszConst = 0;              // a constant size instead of the table
    u32 samplesPerChunk = 1;
};

inline Bytes Full(u8 version, u32 flags, const Bytes& rest) {
    Bytes b;
    Put32(b, static_cast<u32>(version) << 24 | flags);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// avcC with the given length-field size, one SPS and one PPS.
inline Bytes AvcC(const Bytes& sps, const Bytes& pps, u32 lengthSize = 4) {
    Bytes b = {1, 0x42, 0, 0x1E, static_cast<u8>(0xFC | (lengthSize - 1)), 0xE1};
    b.push_back(static_cast<u8>(sps.size() >> 8));
    b.push_back(static_cast<u8>(sps.size()));
    b.insert(b.end(), sps.begin(), sps.end());
    b.push_back(1);
    b.push_back(static_cast<u8>(pps.size() >> 8));
    b.push_back(static_cast<u8>(pps.size()));
    b.insert(b.end(), pps.begin(), pps.end());
    return b;
}

// Units with 4-byte length prefixes.
inline Bytes Units(std::initializer_list<Bytes> units) {
    Bytes b;
    for (const Bytes& u : units) {
        Put32(b, static_cast<u32>(u.size()));
        b.insert(b.end(), u.begin(), u.end());
    }
    return b;
}

inline Bytes SampleEntry(const TTrackPlan& t) {
    Bytes p(6, 0);
    p.push_back(0);
    p.push_back(1);  // data reference index
    if (t.video) {
        p.resize(78, 0);
        Mp4PutBe16(&p[24], 320);
        Mp4PutBe16(&p[26], 240);
        return Box(t.entry, Cat({p, Box("avcC", t.config)}));
    }
    p.resize(28, 0);
    Mp4PutBe16(&p[16], 2);
    Mp4PutBe16(&p[18], 16);
    Mp4PutBe32(&p[24], 48000u << 16);
    // esds: ES descriptor, decoder configuration, decoder-specific information.
    Bytes dsi = {5, static_cast<u8>(t.config.size())};
    dsi.insert(dsi.end(), t.config.begin(), t.config.end());
    Bytes dc = {4, static_cast<u8>(13 + dsi.size()), 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    dc.insert(dc.end(), dsi.begin(), dsi.end());
    Bytes es = {3, static_cast<u8>(3 + dc.size()), 0, 1, 0};
    es.insert(es.end(), dc.begin(), dc.end());
    return Box(t.entry, Cat({p, Box("esds", Full(0, 0, es))}));
}

inline Bytes Trak(const TTrackPlan& t, u64 movieDuration, const std::vector<u32>& offsets) {
    Bytes tkhd;
    Put32(tkhd, 0);
    Put32(tkhd, 0);
    Put32(tkhd, t.id);
    Put32(tkhd, 0);
    Put32(tkhd, static_cast<u32>(movieDuration));
    tkhd.resize(80, 0);
    Bytes edts;
    if (t.elstEmpty) {
        Bytes e;
        Put32(e, 2);
        Put32(e, t.elstEmpty);
        Put32(e, 0xFFFFFFFF);
        Put32(e, 0x10000);
        Put32(e, static_cast<u32>(movieDuration - t.elstEmpty));
        Put32(e, 0);
        Put32(e, 0x10000);
        edts = Box("edts", Box("elst", Full(0, 0, e)));
    }
    Bytes mdhd;
    Put32(mdhd, 0);
    Put32(mdhd, 0);
    Put32(mdhd, t.timescale);
    Put32(mdhd, 0);
    Put32(mdhd, 0x55C40000);
    Bytes hdlr;
    Put32(hdlr, 0);
    PutText(hdlr, t.video ? "vide" : "soun");
    hdlr.resize(21, 0);

    Bytes stsd;
    Put32(stsd, t.stsdEntries);
    for (u32 i = 0; i < t.stsdEntries; ++i) {
        const Bytes e = SampleEntry(t);
        stsd.insert(stsd.end(), e.begin(), e.end());
    }
    Bytes stts;
    Put32(stts, static_cast<u32>(t.deltas.size()));
    for (u32 d : t.deltas) {
        Put32(stts, 1);
        Put32(stts, d);
    }
    Bytes stss;
    Put32(stss, static_cast<u32>(t.keys.size()));
    for (u32 k : t.keys) Put32(stss, k);
    Bytes stsc;
    Put32(stsc, 1);
    Put32(stsc, 1);
    Put32(stsc, t.samplesPerChunk);
    Put32(stsc, 1);
    Bytes stsz;
    Put32(stsz, t.stszConst);
    Put32(stsz, static_cast<u32>(t.samples.size()));
    if (!t.stszConst)
        for (const Bytes& s : t.samples) Put32(stsz, static_cast<u32>(s.size()));
    Bytes stco;
    Put32(stco, static_cast<u32>(offsets.size()));
    for (u32 o : offsets) Put32(stco, o);
    const Bytes stbl = Cat({Box("stsd", Full(0, 0, stsd)), Box("stts", Full(0, 0, stts)),
                            t.hasStss ? Box("stss", Full(0, 0, stss)) : Bytes{}, Box("stsc", Full(0, 0, stsc)),
                            Box("stsz", Full(t.stszVersion, 0, stsz)), Box("stco", Full(0, 0, stco))});
    const Bytes minf = Box("minf", Cat({Box(t.video ? "vmhd" : "smhd", Bytes(t.video ? 12 : 8, 0)), Box("stbl", stbl)}));
    const Bytes mdia = Box("mdia", Cat({Box("mdhd", Full(0, 0, mdhd)), Box("hdlr", Full(0, 0, hdlr)), minf}));
    return Box("trak", Cat({Box("tkhd", Full(0, t.flags, tkhd)), edts, mdia}));
}

// ftyp, one mdat with every track's samples in turn, moov. Movie time scale 1000.
inline Bytes MakeMp4(const std::vector<TTrackPlan>& tracks, bool bCprt = false) {
    Bytes mdat;
    std::vector<std::vector<u32>> offsets(tracks.size());
    const u32 base = 24 + 8;
    u64 movieDuration = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        u64 d = tracks[i].elstEmpty;
        for (u32 x : tracks[i].deltas) d += static_cast<u64>(x) * 1000 / tracks[i].timescale;
        if (d > movieDuration) movieDuration = d;
        for (const Bytes& s : tracks[i].samples) {
            offsets[i].push_back(static_cast<u32>(base + mdat.size()));
            mdat.insert(mdat.end(), s.begin(), s.end());
        }
    }
    Bytes moov = Mvhd(0, 0, 1000, movieDuration);
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Bytes t = Trak(tracks[i], movieDuration, offsets[i]);
        moov.insert(moov.end(), t.begin(), t.end());
    }
    if (bCprt) {
        Bytes c(6, 0);
        PutText(c, "varonix");
        c.push_back(0);
        const Bytes u = Box("udta", Box("cprt", c));
        moov.insert(moov.end(), u.begin(), u.end());
    }
    return Cat({Bytes(mp4::kFtyp, mp4::kFtyp + sizeof mp4::kFtyp), Box("mdat", mdat), Box("moov", moov)});
}

// A frame as the reader handed it out.
struct TFrame {
    u8 stream = 0;
    u32 id = 0;
    bool key = false;
    u32 ms = 0;
    Bytes data;
};

// Pulls every frame; stops at the end or at an error (kept in *pwLast).
inline std::vector<TFrame> PullAll(IVxmFileReader& r, u16* pwLast = nullptr, size_t max = 1000000) {
    std::vector<TFrame> out;
    u16 wCode = VXM_OK;
    while (out.size() < max) {
        u16 wState = 0;
        TVxmFrameData* p = nullptr;
        wCode = r.GetNextFrame(&wState, &p);
        if (wCode != VXM_OK || !p) break;
        out.push_back({p->m_byStreamNumber, p->m_dwFrameId, p->m_dwKeyFrame != 0, p->m_dwTimeStamp,
                       Bytes(p->m_pbyFrame, p->m_pbyFrame + p->m_dwFrameSize)});
        if (wState == VXM_STATE_END) break;
    }
    if (pwLast) *pwLast = wCode;
    return out;
}

}  // namespace mp4test
