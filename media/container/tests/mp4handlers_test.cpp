// The MP4 writer's codec handlers: the byte-stream conversion and the kept
// parameter sets, the configuration records and sample entries, and the
// choice of handler per stream.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4bitreader.h"
#include "mp4handlers.h"
#include "mp4testutil.h"

using namespace mp4test;

namespace {

// Builds a video stream property for stream 1. The four-character code is packed little-endian, so
// for "H264" 'H' lands in bits 0-7 and '4' in bits 24-31. The reversed "4HXV" therefore packs to a
// different value, and no handler accepts it.
TVxmStreamProperty Video(const char* code, u32 w = 1920, u32 h = 1080) {
    TVxmStreamProperty t{};
    t.m_wStreamType = VXM_STREAM_VIDEO;
    t.m_byStreamNumber = 1;
    t.m_tVideo.m_dwImageWidth = w;
    t.m_tVideo.m_dwImageHeight = h;
    // Each char goes through u8 before it is widened, so a char with its high bit set cannot
    // sign-extend into the bytes above it.
    t.m_tVideo.m_dwCompression = static_cast<u32>(static_cast<u8>(code[0])) | static_cast<u32>(static_cast<u8>(code[1])) << 8 |
                                 static_cast<u32>(static_cast<u8>(code[2])) << 16 |
                                 static_cast<u32>(static_cast<u8>(code[3])) << 24;
    return t;
}

// Builds an audio stream property for stream 2 with 16-bit samples. When pConfig is given, the
// property only points at its bytes, so that vector must outlive every use of the property. Its
// size is cut to 16 bits.
TVxmStreamProperty Audio(u16 tag, u32 rate, u16 channels = 2, const Bytes* pConfig = nullptr) {
    TVxmStreamProperty t{};
    t.m_wStreamType = VXM_STREAM_AUDIO;
    t.m_byStreamNumber = 2;
    t.m_tAudio.m_wFormatTag = tag;
    t.m_tAudio.m_wChannels = channels;
    t.m_tAudio.m_dwSamplesPerSec = rate;
    t.m_tAudio.m_wBitsPerSample = 16;
    if (pConfig) {
        t.m_tAudio.m_wCodecDataSize = static_cast<u16>(pConfig->size());
        t.m_tAudio.m_pbyCodecData = const_cast<u8*>(pConfig->data());
    }
    return t;
}

// The handler's sample entry as written into stsd.
Bytes EntryOf(IWriteTypeHandler& h, u16 wEsId = 1) {
    CMemWriter stsd;
    // The handler's own time scale is passed back in. A nonzero return is recorded as a failure,
    // but whatever bytes were written are still returned.
    EXPECT_EQ(h.WriteSampleEntry(stsd, wEsId, 1, h.GetTimeScale()), 0);
    return stsd.m_bytes;
}

// The configuration box (after the 78-byte visual fields) of a video entry.
Bytes ConfigOf(IWriteTypeHandler& h) {
    const Bytes e = EntryOf(h);
    // Skips the entry's 8-byte box header and the 78 bytes of visual fields, leaving only the
    // trailing configuration box. The entry must therefore be at least 86 bytes long.
    return Bytes(e.begin() + 8 + 78, e.end());
}

// Writes one sample into a fresh memory mdat and checks two agreements. The count WriteSample
// reports must equal the bytes it produced. Only when the write succeeded, MeasureSample must
// predict that same count, so a sizing pass and a writing pass over one sample can never differ.
Bytes Write(IWriteTypeHandler& h, const Bytes& sample, int* pCode = nullptr) {
    CMemWriter mdat;
    u32 dwWritten = 0;
    const int n = h.WriteSample(mdat, sample.data(), static_cast<u32>(sample.size()), &dwWritten);
    if (pCode) *pCode = n;
    EXPECT_EQ(dwWritten, mdat.m_bytes.size());
    u32 dwMeasured = 0;
    if (n == 0) {
        EXPECT_EQ(h.MeasureSample(sample.data(), static_cast<u32>(sample.size()), &dwMeasured), 0);
        EXPECT_EQ(dwMeasured, dwWritten);
    }
    return mdat.m_bytes;
}

// The low five bits of the first byte give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS)
// and 0x65 is 5 (IDR). The SPS bytes 1-3, 64 00 28, are what avcC copies.
const Bytes kSps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};

// ---- byte streams ----

TEST(Mp4Handlers, KeyFrameBecomesLengthPrefixedUnits) {
    const auto h = CreateWriteHandler(Video("VXH4"));
    ASSERT_TRUE(h);
    // Two four-byte start codes and one three-byte start code make 11 bytes, which the output
    // replaces with three 4-byte lengths.
    const Bytes sample = Cat({{0, 0, 0, 1}, kSps, {0, 0, 0, 1}, kPps, {0, 0, 1}, kIdr});
    const Bytes out = Write(*h, sample);
    Bytes want;
    for (const Bytes* u : {&kSps, &kPps, &kIdr}) {
        Put32(want, static_cast<u32>(u->size()));
        want.insert(want.end(), u->begin(), u->end());
    }
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.size(), sample.size() - 11 + 12);  // start codes out, three lengths in
    // SPS and PPS are kept for avcC.
    const Bytes avcc = ConfigOf(*h);
    // avcC holds version 1, the SPS's bytes 1-3, 0xFF for 4-byte lengths and 0xE1 for one SPS.
    // Then come its 16-bit length 6 and its bytes, followed by one PPS of length 4.
    EXPECT_EQ(avcc, Box("avcC", Cat({{1, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0, 6}, kSps, {1, 0, 4}, kPps})));
}

TEST(Mp4Handlers, StartCodeEdgeCases) {
    struct TCase {
        const char* name;
        Bytes sample;
        Bytes want;  // empty: refused with 22
    };
    // In the four-zero case the start code is the last 00 00 00 01, so the first zero stays with
    // the unit before it, whose length becomes 2. An empty unit between adjacent start codes is
    // dropped rather than written with length 0. Zeros at the very end of a sample belong to the
    // last unit.
    const std::vector<TCase> cases = {
        {"bytes before the first start code are dropped", {9, 9, 0, 0, 1, 0x41, 7}, {0, 0, 0, 2, 0x41, 7}},
        {"four zeros: the unit keeps a trailing zero", {0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x41},
         {0, 0, 0, 2, 0x41, 0, 0, 0, 0, 1, 0x41}},
        {"two start codes in a row enclose nothing", {0, 0, 0, 1, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x41}},
        {"a unit that ends the sample in zeros", {0, 0, 1, 0x41, 0, 0}, {0, 0, 0, 3, 0x41, 0, 0}},
        {"no start code", {0x41, 0, 1, 2, 3}, {}},
        {"only a start code", {0, 0, 0, 1}, {}},
        {"two bytes", {0, 1}, {}},
    };
    for (const TCase& c : cases) {
        // A fresh handler per case keeps parameter sets kept in one case out of the next.
        const auto h = CreateWriteHandler(Video("H264"));
        int n = -1;
        const Bytes out = Write(*h, c.sample, &n);
        // An empty expectation stands for refusal: MP4_HANDLER_ERR_NO_NAL and no output bytes.
        if (c.want.empty()) {
            EXPECT_EQ(n, MP4_HANDLER_ERR_NO_NAL) << c.name;
            EXPECT_TRUE(out.empty()) << c.name;
        } else {
            EXPECT_EQ(n, 0) << c.name;
            EXPECT_EQ(out, c.want) << c.name;
        }
    }
}

TEST(Mp4Handlers, AvcCBeforeAnySpsAndAfterASecondOne) {
    const auto h = CreateWriteHandler(Video("h264"));
    // Before any SPS or PPS, the record still lists one SPS and one PPS, each of length 0, with
    // zero profile bytes.
    EXPECT_EQ(ConfigOf(*h), Box("avcC", {0x01, 0x00, 0x00, 0x00, 0xFF, 0xE1, 0x00, 0x00, 0x01, 0x00, 0x00}));
    Write(*h, Cat({{0, 0, 1}, kSps, {0, 0, 1}, kPps}));
    const Bytes first = ConfigOf(*h);
    // A different SPS and PPS go to the file but leave avcC as it was.
    const Bytes sps2 = {0x67, 0x42, 0xC0, 0x1E, 0x11};
    // Only the first SPS and PPS are kept. A second pair is written into the sample as usual, but
    // the record is not rebuilt.
    const Bytes out = Write(*h, Cat({{0, 0, 1}, sps2, {0, 0, 1}, {0x68, 0x01}, {0, 0, 1}, kIdr}));
    // Bytes 4-8 of the output are the five bytes of sps2, just past the first 4-byte length.
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 9), sps2);
    EXPECT_EQ(ConfigOf(*h), first);
}

TEST(Mp4Handlers, ProfileBytesPassEmulationPreventionAndShortUnits) {
    struct TCase {
        Bytes sps;
        Bytes profile;
    };
    // In the first case 00 00 03 is an emulation-prevention sequence, so once the 03 is dropped
    // the profile bytes read 00 00 01. An SPS with fewer than three bytes after its header leaves
    // all three profile bytes at 0.
    const std::vector<TCase> cases = {
        {{0x67, 0x00, 0x00, 0x03, 0x01, 0xAA}, {0x00, 0x00, 0x01}},  // the 03 is dropped
        {{0x67, 0x64, 0x00}, {0, 0, 0}},                            // too short: absent
        {{0x67}, {0, 0, 0}},
        {{0x67, 0x4D, 0x40, 0x1F}, {0x4D, 0x40, 0x1F}},
    };
    for (const TCase& c : cases) {
        const auto h = CreateWriteHandler(Video("VXH4"));
        Write(*h, Cat({{0, 0, 1}, c.sps}));
        const Bytes avcc = ConfigOf(*h);
        // avcC offsets: 8-byte header, version at 8, profile bytes at 9-11, 0xFF and 0xE1 at
        // 12-13, SPS length at 14-15, and the SPS from 16.
        EXPECT_EQ(Bytes(avcc.begin() + 9, avcc.begin() + 12), c.profile);
        // The SPS is kept as it came, emulation-prevention bytes included.
        EXPECT_EQ(Mp4Be16(avcc.data() + 14), c.sps.size());
        EXPECT_EQ(Bytes(avcc.begin() + 16, avcc.begin() + 16 + static_cast<long>(c.sps.size())), c.sps);
    }
}

TEST(Mp4Handlers, SvacKeepsItsOwnTypesAndRecord) {
    const auto h = CreateWriteHandler(Video("SVAC", 704, 576));
    ASSERT_TRUE(h);
    // SVAC types: (byte >> 2) & 0x0F; 7 << 2 = 0x1C is an SPS, 8 << 2 = 0x20 a PPS.
    const Bytes sps = {0x1C, 0x11, 0x22, 0x33, 0x44};
    const Bytes pps = {0x20, 0x55};
    // (0x67 >> 2) & 0x0F is 9, neither 7 nor 8, so this unit is written but not kept.
    const Bytes h264Sps = {0x67, 0x01, 0x02, 0x03};  // not an SVAC parameter set
    Write(*h, Cat({{0, 0, 1}, h264Sps, {0, 0, 1}, sps, {0, 0, 0, 1}, pps}));
    const Bytes e = EntryOf(*h);
    EXPECT_EQ(Mp4Be32(e.data() + 4), Mp4BoxType("sva1"));
    // The entry type is sva1, and its record sits at 8 + 78 like the others. It uses avcC's
    // layout, holding the SVAC SPS and PPS.
    EXPECT_EQ(Bytes(e.begin() + 86, e.end()), Box("svaC", Cat({{1, 0x11, 0x00, 0x33, 0xFF, 0xE1, 0, 5}, sps, {1, 0, 2}, pps})));
    int n = 0;
    // Parameter sets already kept do not make a sample without any start code acceptable.
    Write(*h, {1, 2, 3, 4}, &n);
    EXPECT_EQ(n, MP4_HANDLER_ERR_NO_NAL);
}

TEST(Mp4Handlers, HevcArraysOfTheKindsKept) {
    // Hand-made units: only which arrays appear and in what order count here;
    // the record's fields are checked against ffmpeg's in the file tests.
    const Bytes sps = {0x42, 0x01, 0x01};
    // HEVC unit types are (byte >> 1) & 0x3F: 0x42 gives 33 (SPS), 0x44 gives 34 (PPS) and 0x40
    // gives 32 (VPS).
    const Bytes pps = {0x44, 0x01, 0xC1};
    const Bytes vps = {0x40, 0x01, 0x0C};
    const auto h = CreateWriteHandler(Video("VXH5"));
    Write(*h, Cat({{0, 0, 1}, pps, {0, 0, 1}, sps}));
    Bytes c = ConfigOf(*h);
    ASSERT_EQ(Mp4Be32(c.data() + 4), Mp4BoxType("hvcC"));
    // The record is an 8-byte header and 23 bytes of fixed fields. Each array then adds a type
    // byte, a 16-bit count and a 16-bit unit length (5 bytes), followed by the unit itself.
    ASSERT_EQ(c.size(), 8u + 23 + 5 + sps.size() + 5 + pps.size());
    EXPECT_EQ(c[8 + 22], 2);  // numOfArrays
    // Arrays follow type order, not arrival order. The PPS came first, yet the SPS array (type 33,
    // one unit of 3 bytes) starts at 31, and the PPS array starts at 31 + 5 + 3 = 39.
    EXPECT_EQ(Bytes(c.begin() + 31, c.begin() + 36), (Bytes{33, 0, 1, 0, 3}));
    EXPECT_EQ(Bytes(c.begin() + 39, c.begin() + 44), (Bytes{34, 0, 1, 0, 3}));
    // A VPS in a later sample joins the kept units, and the record grows to three arrays.
    Write(*h, Cat({{0, 0, 1}, vps}));
    c = ConfigOf(*h);
    EXPECT_EQ(c[8 + 22], 3);
    EXPECT_EQ(c[31], 32);  // VPS first
    // Too short to read: the fields stay at their empty values.
    EXPECT_EQ(c[8 + 1], 0);
    EXPECT_EQ(Mp4Be32(c.data() + 8 + 2), 0xFFFFFFFFu);
    EXPECT_EQ(c[8 + 21], 0x0B);  // one temporal layer, not nested, 4-byte lengths
}

// MPEG-4 Part 2 samples pass through unchanged. The first VOL header found (start code 00 00 01
// 20), taken up to the next start code, becomes the decoder-specific bytes in esds.
TEST(Mp4Handlers, VolHeaderCapturedOnceForEsds) {
    const auto h = CreateWriteHandler(Video("XVID", 640, 480));
    ASSERT_TRUE(h);
    const Bytes noVol = {0, 0, 1, 0xB6, 0x11, 0x22};
    EXPECT_EQ(Write(*h, noVol), noVol);  // unchanged, nothing captured
    const Bytes vol = {0, 0, 1, 0x20, 0x08, 0xC8, 0x0D};
    // Visual object sequence (B0) and visual object (00) start codes come before the VOL. The
    // captured bytes end where the 00 00 01 B6 start code begins.
    const Bytes withVol = Cat({{0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0x00}, vol, {0, 0, 1, 0xB6, 0x33}});
    EXPECT_EQ(Write(*h, withVol), withVol);
    Write(*h, Cat({{0, 0, 1, 0x20, 0x99}, {0, 0, 1, 0xB6}}));  // a later VOL is not taken
    const Bytes e = EntryOf(*h, 3);
    EXPECT_EQ(Mp4Be32(e.data() + 4), Mp4BoxType("mp4v"));
    const Bytes esds = Bytes(e.begin() + 86, e.end());
    // The ES id 3 passed to EntryOf reaches the esds, together with object type 0x20 and the VOL
    // bytes.
    EXPECT_EQ(esds, Mp4BuildEsds(3, 0x20, MP4_ESDS_STREAM_VIDEO, vol.data(), static_cast<u32>(vol.size())));
}

// ---- audio and the entries ----

TEST(Mp4Handlers, EsdsWithFourByteLengths) {
    // Two configuration bytes, copied unread into the DecoderSpecificInfo.
    const Bytes asc = {0x11, 0x90};
    const auto h = CreateWriteHandler(Audio(41222, 48000, 2, &asc));
    const Bytes e = EntryOf(*h, 2);
    ASSERT_EQ(Mp4Be32(e.data() + 4), Mp4BoxType("mp4a"));
    // Every descriptor length takes four bytes: 0x80 0x80 0x80, then the value. ES_Descriptor's
    // 0x22 = 34 covers 3 bytes of ES_ID and flags, the DecoderConfig's 5 + 20 and the SLConfig's 5
    // + 1. DecoderConfig's 0x14 = 20 covers 13 fixed bytes plus the DecoderSpecificInfo's 5 + 2.
    const Bytes want = Box("esds", {0, 0, 0, 0,                                   // version, flags
                                    0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x02, 0x00,  // ES_Descriptor, ES_ID 2
                                    0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15,       // DecoderConfig: AAC, audio
                                    0x00, 0x3A, 0x98, 0x00, 0x16, 0xE3, 0x60, 0, 0, 0, 0,
                                    0x05, 0x80, 0x80, 0x80, 0x02, 0x11, 0x90,       // DecoderSpecificInfo
                                    0x06, 0x80, 0x80, 0x80, 0x01, 0x02});          // SLConfig
    // Audio sample entries have 8 header bytes and 28 bytes of fields, so the esds box starts at
    // 36.
    EXPECT_EQ(Bytes(e.begin() + 36, e.end()), want);
    // Without configuration bytes there is no DecoderSpecificInfo (one of
    // length 0 makes readers refuse the file).
    const auto h0 = CreateWriteHandler(Audio(255, 44100));
    const Bytes e0 = EntryOf(*h0);
    // This skips esds's own 8-byte header as well. Both lengths shrink by the 7 missing bytes:
    // DecoderConfig to 13 and ES_Descriptor to 27.
    EXPECT_EQ(Bytes(e0.begin() + 36 + 8, e0.end()),
              (Bytes{0, 0, 0, 0, 0x03, 0x80, 0x80, 0x80, 0x1B, 0x00, 0x01, 0x00, 0x04, 0x80, 0x80, 0x80, 0x0D, 0x40, 0x15,
                     0x00, 0x3A, 0x98, 0x00, 0x16, 0xE3, 0x60, 0, 0, 0, 0, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02}));
}

TEST(Mp4Handlers, AudioEntriesPerFormat) {
    struct TCase {
        u16 tag;
        u32 rate;
        const char* type;
        Bytes fields;    // bytes 16-27 of the audio entry: channels, size, compression, reserved, rate
        Bytes children;  // what follows the entry's fields
    };
    // The fields hold channels 1 and sample size 16, then compression 0xFFFE for the PCM and law
    // entries and 0 for Opus and AMR, then the rate in 16.16, with 8000 = 0x1F40 in the upper
    // half. The sowt extension starts with 72, then the rate 8000.0 as the double
    // 0x40BF400000000000, then channels 1, 0x7F000000, 16 bits, flags 12, and finally 2 and 1.
    const std::vector<TCase> cases = {
        // 16-bit PCM: a version 2 entry, its rate a 64-bit float,
        // little-endian signed packed samples.
        {1, 8000, "sowt", {0, 1, 0, 16, 0xFF, 0xFE, 0, 0, 0x1F, 0x40, 0, 0},
         {0, 0, 0, 72, 0x40, 0xBF, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 12, 0, 0, 0, 2,
          0, 0, 0, 1}},
        {6, 8000, "alaw", {0, 1, 0, 16, 0xFF, 0xFE, 0, 0, 0x1F, 0x40, 0, 0}, {}},
        {7, 16000, "ulaw", {0, 1, 0, 16, 0xFF, 0xFE, 0, 0, 0x3E, 0x80, 0, 0}, {}},
        {240, 48000, "Opus", {0, 1, 0, 16, 0, 0, 0, 0, 0xBB, 0x80, 0, 0},
         Box("dOps", {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {31266, 8000, "samr", {0, 1, 0, 16, 0, 0, 0, 0, 0x1F, 0x40, 0, 0}, Box("damr", {0, 0, 0, 0, 0, 0, 0, 0, 1})},
    };
    for (const TCase& c : cases) {
        // Every case is mono. The time scale equals the sample rate, while the nominal rate is 50
        // in each case.
        const auto h = CreateWriteHandler(Audio(c.tag, c.rate, 1));
        ASSERT_TRUE(h) << c.type;
        EXPECT_TRUE(h->IsAudio());
        EXPECT_EQ(h->GetHandlerType(), Mp4BoxType("soun"));
        EXPECT_EQ(h->GetTimeScale(), c.rate);
        EXPECT_EQ(h->GetNominalRate(), 50u);
        const Bytes e = EntryOf(*h);
        EXPECT_EQ(std::string(e.begin() + 4, e.begin() + 8), c.type);
        EXPECT_EQ(Mp4Be16(e.data() + 14), 1);  // data_reference_index
        EXPECT_EQ(Bytes(e.begin() + 24, e.begin() + 36), c.fields) << c.type;
        EXPECT_EQ(Bytes(e.begin() + 36, e.end()), c.children) << c.type;
    }
    // Any other tag: "jro1" with the WAVE format header in esds.
    const Bytes extra = {0xAB, 0xCD};
    // A tag with no entry type of its own falls through to jro1.
    TVxmStreamProperty g = Audio(69, 8000, 1, &extra);
    g.m_tAudio.m_dwAvgBytesPerSec = 4000;
    g.m_tAudio.m_wBlockAlign = 1;
    const auto h = CreateWriteHandler(g);
    const Bytes e = EntryOf(*h);
    EXPECT_EQ(std::string(e.begin() + 4, e.begin() + 8), "jro1");
    // The 18 fixed WAVE header bytes are little-endian: tag 69, 1 channel, rate 8000, 4000 bytes
    // per second, block align 1, 16 bits and 2 extra bytes. The two extra bytes follow, making 20
    // in all.
    const Bytes wave = {69, 0, 1, 0, 0x40, 0x1F, 0, 0, 0xA0, 0x0F, 0, 0, 1, 0, 16, 0, 2, 0, 0xAB, 0xCD};
    EXPECT_EQ(Bytes(e.begin() + 36, e.end()), Mp4BuildEsds(1, 0xC0, MP4_ESDS_STREAM_AUDIO, wave.data(), 20));
}

TEST(Mp4Handlers, VisualEntriesAndTheHandlerChoice) {
    struct TCase {
        const char* code;
        const char* type;  // null: no handler
    };
    // Codes match in either letter case, but only in the byte order given. MPG2 and the reversed
    // 4HXV get no handler.
    const std::vector<TCase> cases = {
        {"H264", "avc1"}, {"h264", "avc1"}, {"VXH4", "avc1"}, {"vxh4", "avc1"}, {"VXM4", "mp4v"}, {"vxm4", "mp4v"},
        {"XVID", "mp4v"}, {"xvid", "mp4v"}, {"H265", "hev1"}, {"h265", "hev1"}, {"VXH5", "hev1"}, {"vxh5", "hev1"},
        {"SVAC", "sva1"}, {"svac", "sva1"}, {"MJPG", "jpeg"}, {"mjpg", "jpeg"}, {"MPG2", nullptr}, {"4HXV", nullptr},
    };
    for (const TCase& c : cases) {
        const auto h = CreateWriteHandler(Video(c.code, 1920, 1080));
        if (!c.type) {
            EXPECT_FALSE(h) << c.code;
            continue;
        }
        ASSERT_TRUE(h) << c.code;
        EXPECT_TRUE(h->IsVideo());
        EXPECT_EQ(h->GetHandlerType(), Mp4BoxType("vide"));
        EXPECT_EQ(h->GetTimeScale(), 90000u);
        EXPECT_EQ(h->GetNominalRate(), 30u);
        const Bytes e = EntryOf(*h);
        EXPECT_EQ(std::string(e.begin() + 4, e.begin() + 8), c.type) << c.code;
        // Visual entry fields, counted from 8 bytes into the box: width at 24, height at 26,
        // horizontal resolution 72.0 in 16.16 at 28, frame_count at 40, a 32-byte compressor name
        // at 42, depth at 74 and -1 at 76.
        EXPECT_EQ(Mp4Be16(e.data() + 8 + 24), 1920);
        EXPECT_EQ(Mp4Be16(e.data() + 8 + 26), 1080);
        EXPECT_EQ(Mp4Be32(e.data() + 8 + 28), 0x00480000u);
        EXPECT_EQ(Mp4Be16(e.data() + 8 + 40), 1);  // frame_count
        EXPECT_EQ(Mp4Be16(e.data() + 8 + 76), 0xFFFF);
        const bool bJpeg = std::string(c.type) == "jpeg";
        EXPECT_EQ(Mp4Be16(e.data() + 8 + 74), bJpeg ? 0 : 0x18) << c.code;
        const std::string name(e.begin() + 8 + 42, e.begin() + 8 + 74);
        // Only jpeg fills the compressor name, as a length byte of 10 and the 10-character name
        // padded with zeros to 32. It also uses depth 0.
        EXPECT_EQ(name, bJpeg ? std::string("\x0APhoto JPEG") + std::string(21, '\0') : std::string(32, '\0'));
        // jpeg and mp4v report a fixed sample duration of 333333; the other video handlers report
        // 0.
        EXPECT_EQ(h->GetSampleDuration(), bJpeg || std::string(c.type) == "mp4v" ? 333333u : 0u);
    }
    TVxmStreamProperty other = Video("H264");
    // Stream type 2 combined with a known video code still gets no handler.
    other.m_wStreamType = 2;
    EXPECT_FALSE(CreateWriteHandler(other));
}

// Ue reads an Exp-Golomb code: n leading zeros, then n + 1 bits whose value minus 1 is the result.
// For example, 00100 has two zeros, reads 100 = 4 and gives 3. A code that runs off the end
// returns 0 and sets Overrun.
TEST(Mp4Handlers, BitReaderSkipsEmulationPreventionAndStopsAtTheEnd) {
    const u8 by[] = {0x00, 0x00, 0x03, 0x01, 0x4C, 0x80};  // 0100 1100 1000 0000 after the 03 is dropped
    CMp4BitReader br(by, sizeof by);
    EXPECT_EQ(br.Bits(24), 0x000001u);
    EXPECT_EQ(br.Ue(), 1u);  // 010
    EXPECT_EQ(br.Ue(), 2u);  // 011
    EXPECT_EQ(br.Ue(), 3u);  // 00100
    EXPECT_FALSE(br.Overrun());
    EXPECT_EQ(br.Ue(), 0u);  // zeros to the end
    EXPECT_TRUE(br.Overrun());
}

}  // namespace
