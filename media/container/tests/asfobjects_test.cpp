// The ASF object base, the GUID table and every header object: byte layouts,
// round trips, and reads over truncated or lying objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "asfheaderobjects.h"
#include "asfrecords.h"
#include "asflib.h"
#include "testing/zeprig.h"

namespace {

class AsfObjects : public testing::Test {
protected:
    void SetUp() override { rig.Up(false); }
    void TearDown() override { rig.Down(); }
    ZepRig rig;
};

// Serialises an object through its write operation into a fresh buffer.
template <typename T>
std::vector<u8> Serialise(T& obj, size_t n) {
    // The buffer has 16 spare bytes filled with 0xEE. A write that runs past n therefore still
    // succeeds and shows up as a result longer than n, rather than as a refused write.
    std::vector<u8> v(n + 16, 0xEE);
    EXPECT_TRUE(obj.AttachBuffer(v.data(), 0, v.size()));
    EXPECT_TRUE(obj.Write());
    // The result is cut to the bytes Write used, so callers can compare its length with the object
    // size they expect.
    v.resize(obj.BufferOffset());
    obj.DetachBuffer();
    return v;
}
// Reads an object from exactly the bytes of v and returns Read's result; the buffer is detached
// whether or not the read succeeds.
template <typename T>
bool Parse(T& obj, const std::vector<u8>& v) {
    obj.AttachBuffer(v.data(), 0, v.size());
    const bool ok = obj.Read();
    obj.DetachBuffer();
    return ok;
}

// Appends the low n bytes of x, least significant byte first.
void Le(std::vector<u8>& v, u64 x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(static_cast<u8>(x >> (8 * i)));
}
// Lays out a GUID the way files store it: the three leading fields little-endian, then Data4's
// eight bytes in order.
void LeGuid(std::vector<u8>& v, const TVxvGUID& g) {
    Le(v, g.Data1, 4);
    Le(v, g.Data2, 2);
    Le(v, g.Data3, 2);
    v.insert(v.end(), g.Data4, g.Data4 + 8);
}

// A put or get must fit whole. With 2 bytes left, PutU32 fails and leaves the offset at 14; PutU16
// then fills the last two bytes, and PutU8 fails at 16.
TEST_F(AsfObjects, CursorWritesLittleEndianAndStopsAtTheEnd) {
    u8 buf[16] = {};
    CVxvASFObjectUnit u;
    ASSERT_TRUE(u.AttachBuffer(buf, 0, sizeof buf));
    EXPECT_TRUE(u.PutU16(258));
    EXPECT_EQ(buf[0], 0x02);
    EXPECT_EQ(buf[1], 0x01);
    EXPECT_TRUE(u.PutU32(0x11223344));
    EXPECT_TRUE(u.PutU64(0x0102030405060708ull));
    EXPECT_EQ(u.BufferOffset(), 14u);
    EXPECT_FALSE(u.PutU32(7));  // two bytes left
    EXPECT_EQ(u.BufferOffset(), 14u);
    EXPECT_TRUE(u.PutU16(9));
    EXPECT_FALSE(u.PutU8(1));

    CVxvASFObjectUnit r;
    // Attaching a const buffer makes the unit read-only, so the PutU8 below fails even though
    // there is room.
    ASSERT_TRUE(r.AttachBuffer(static_cast<const u8*>(buf), 0, sizeof buf));
    u16 w = 0;
    u32 dw = 0;
    u64 qw = 0;
    EXPECT_TRUE(r.GetU16(&w) && r.GetU32(&dw) && r.GetU64(&qw));
    EXPECT_EQ(w, 258);
    EXPECT_EQ(dw, 0x11223344u);
    EXPECT_EQ(qw, 0x0102030405060708ull);
    EXPECT_FALSE(r.GetU64(&qw));  // past the end: refused, nothing moves
    EXPECT_EQ(r.BufferOffset(), 14u);
    EXPECT_FALSE(r.PutU8(1));     // a read-only buffer
    u8 out[4];
    EXPECT_FALSE(r.GetBytes(out, 4, 14));
    // A null destination, an unattached unit and a null buffer are each refused.
    EXPECT_FALSE(r.GetU16(nullptr));
    CVxvASFObjectUnit none;
    EXPECT_FALSE(none.GetU8(out));
    EXPECT_FALSE(none.AttachBuffer(static_cast<u8*>(nullptr), 0, 0));
}

TEST_F(AsfObjects, GuidTableLookups) {
    u32 idx = 99;
    // AsfGuidLookup returns the table index and also writes it through idx. An unknown GUID gives
    // 61; a null GUID gives -1 and sets idx to 0.
    EXPECT_EQ(AsfGuidLookup(&AsfGuid(ASF_GUID_STREAM_PROPERTIES), &idx), 7);
    EXPECT_EQ(idx, 7u);
    EXPECT_EQ(AsfGuidLookup(&AsfGuid(ASF_GUID_AUDIO_MEDIA), &idx), 34);
    const TVxvGUID unknown{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(AsfGuidLookup(&unknown, &idx), 61);
    EXPECT_EQ(idx, 61u);
    EXPECT_EQ(AsfGuidLookup(nullptr, &idx), -1);
    EXPECT_EQ(idx, 0u);
    // Every entry finds itself: no two are equal.
    for (u32 i = 0; i < ASF_GUID_COUNT; ++i) EXPECT_EQ(AsfGuidLookup(&AsfGuid(i), &idx), static_cast<int>(i));
    // The header object's GUID as it stands in a file.
    std::vector<u8> v;
    LeGuid(v, AsfGuid(ASF_GUID_HEADER));
    const std::vector<u8> want = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                  0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    EXPECT_EQ(v, want);
}

TEST_F(AsfObjects, HexDumpOfTwentyBytes) {
    u8 b[20];
    for (int i = 0; i < 20; ++i) b[i] = static_cast<u8>(i * 17);
    rig.Begin();
    // Each byte prints as two lowercase hex digits and two spaces. Every line of 16 bytes starts
    // with a newline, "--  " splits the line after 8 bytes, and a newline ends the dump. The null
    // pointer and the zero length print nothing, so only the first call's text is captured.
    AsfHexDump(b, 20);
    AsfHexDump(nullptr, 4);
    AsfHexDump(b, 0);
    EXPECT_EQ(rig.Take(),
              "\n00  11  22  33  44  55  66  77  --  88  99  aa  bb  cc  dd  ee  ff  "
              "\n10  21  32  43  \n");
}

TEST_F(AsfObjects, WriteFileToAFullDiskFailsAfterOneCall) {
    // On Linux, writes to /dev/full fail with ENOSPC, errno 28. The unit logs this errno, and
    // AsfWriteErrorCode maps it to ASF_ERR_DISK_FULL, while other errnos such as EIO map to
    // ASF_ERR_WRITE.
    FILE* f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    CVxvASFObjectUnit u;
    u.m_pWriteFile = f;
    std::vector<u8> data(100000, 1);
    rig.Begin();
    EXPECT_FALSE(u.WriteFile(data.data(), static_cast<u32>(data.size())));
    const std::string log = rig.Take();
    EXPECT_NE(log.find("errno=28"), std::string::npos) << log;
    EXPECT_NE(log.find("write data to file length != want to write"), std::string::npos) << log;
    EXPECT_EQ(AsfWriteErrorCode(u.LastWriteErrno()), ASF_ERR_DISK_FULL);
    EXPECT_EQ(AsfWriteErrorCode(EIO), ASF_ERR_WRITE);
    std::fclose(f);

    CVxvASFObjectUnit n;
    rig.Begin();
    // A unit without a write file fails and logs. SetFilePosition on a null file fails and leaves
    // m_qwPosition at 0.
    EXPECT_FALSE(n.WriteFile(data.data(), 4));
    EXPECT_EQ(rig.Take(), "m_fileforwrite is null\n");
    EXPECT_FALSE(n.SetFilePosition(nullptr, 5));
    EXPECT_EQ(n.m_qwPosition, 0u);
}

TEST_F(AsfObjects, TopHeaderRoundTripThroughAFile) {
    CVxvASFTopHeaderObject h;
    // The top header is 30 bytes. Write fills the two reserved bytes with 1 and 2 although Set is
    // not given them, and ReadObject leaves the position just past the object.
    h.Set(1234, 8);
    u8 buf[30];
    h.AttachBuffer(buf, 0, sizeof buf);
    ASSERT_TRUE(h.Write());
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(buf, 1, sizeof buf, f);
    CVxvASFTopHeaderObject r;
    ASSERT_TRUE(r.SetFilePosition(f, 0));
    ASSERT_TRUE(r.ReadObject());
    EXPECT_EQ(r.m_tGuid, AsfGuid(ASF_GUID_HEADER));
    EXPECT_EQ(r.m_qwObjectSize, 1234u);
    EXPECT_EQ(r.m_dwNumberOfHeaderObjects, 8u);
    EXPECT_EQ(r.m_byReserved1, 1);
    EXPECT_EQ(r.m_byReserved2, 2);
    EXPECT_EQ(r.m_qwPosition, 30u);
    EXPECT_EQ(CVxvASFObjectUnit::FileLength(f), 30);
    std::fclose(f);
}

TEST_F(AsfObjects, StreamPropertiesLayouts) {
    u8 codec[5] = {1, 2, 3, 4, 5};
    struct {
        TVxmStreamProperty rec;
        u64 size;
        u32 typeLen;
    } cases[] = {
        {VideoRecord(40, nullptr), 78 + 51, 51},
        {VideoRecord(45, codec), 78 + 56, 56},
        {AudioRecord(codec, 2), 98, 20},
    };
    // Each object is a 78-byte fixed part plus its type-specific data. Video has 11 bytes before a
    // 40-byte format header, followed by (header size − 40) codec bytes, so 40 gives 51 and 45
    // gives 56. Audio has 18 bytes plus its codec bytes, so 2 gives 20.
    for (auto& c : cases) {
        CVxvASFStreamPropertiesObject o;
        ASSERT_EQ(o.SetASFStreamPropertiesObject(&c.rec), ASF_OK);
        EXPECT_EQ(o.m_qwObjectSize, c.size);
        EXPECT_EQ(o.m_dwTypeSpecificDataLength, c.typeLen);
        const std::vector<u8> v = Serialise(o, c.size);
        ASSERT_EQ(v.size(), c.size);
        // The bytes as ASF lays them out, computed here.
        std::vector<u8> want;
        LeGuid(want, AsfGuid(ASF_GUID_STREAM_PROPERTIES));
        Le(want, c.size, 8);
        // The media-type GUID follows the record's stream type. The expected layout then has the
        // no-error-correction GUID, a zero time offset and a zero error-correction length.
        const bool bVideo = c.rec.m_wStreamType == VXM_STREAM_VIDEO;
        LeGuid(want, AsfGuid(bVideo ? ASF_GUID_VIDEO_MEDIA : ASF_GUID_AUDIO_MEDIA));
        LeGuid(want, AsfGuid(ASF_GUID_NO_ERROR_CORRECTION));
        Le(want, 0, 8);
        Le(want, c.typeLen, 4);
        Le(want, 0, 4);
        // The flags word holds the stream number, with bit 15 taken from the low bit of
        // m_dwReserved.
        Le(want, c.rec.m_byStreamNumber | (c.rec.m_dwReserved & 1) << 15, 2);
        Le(want, 0, 4);
        if (bVideo) {
            const auto& r = c.rec.m_tVideo;
            // These are the fixed fields VideoRecord is expected to fill, written in the order the
            // object lays them out.
            Le(want, 1280, 4), Le(want, 720, 4), Le(want, 2, 1), Le(want, r.m_wFormatDataSize, 2);
            Le(want, r.m_dwHeaderSize, 4), Le(want, 1280, 4), Le(want, 720, 4), Le(want, 1, 2), Le(want, 24, 2);
            want.insert(want.end(), {'H', '2', '6', '4'});
            for (int i = 0; i < 5; ++i) Le(want, 0, 4);
            // Codec bytes follow the 40-byte format header: a header size of 45 carries 5 of them.
            want.insert(want.end(), codec, codec + (r.m_dwHeaderSize - 40));
        } else {
            Le(want, 0xFF, 2), Le(want, 2, 2), Le(want, 44100, 4), Le(want, 16000, 4), Le(want, 1, 2),
                Le(want, 16, 2), Le(want, 2, 2);
            want.insert(want.end(), codec, codec + 2);
        }
        EXPECT_EQ(v, want);
        // Names each differing byte, which the whole-vector comparison does not.
        for (size_t i = 0; i < std::min(v.size(), want.size()); ++i)
            if (v[i] != want[i]) ADD_FAILURE() << "byte " << i;
        // Reading the bytes back must restore the flags, form, codec data and format fields that
        // the object was set with.
        CVxvASFStreamPropertiesObject r;
        ASSERT_TRUE(Parse(r, v));
        EXPECT_EQ(r.m_qwObjectSize, c.size);
        EXPECT_EQ(r.m_wFlags, o.m_wFlags);
        EXPECT_EQ(r.m_eForm, o.m_eForm);
        EXPECT_EQ(r.m_tVideo.vCodecData, o.m_tVideo.vCodecData);
        EXPECT_EQ(r.m_tAudio.vCodecData, o.m_tAudio.vCodecData);
        EXPECT_EQ(r.m_tAudio.dwSamplesPerSec, o.m_tAudio.dwSamplesPerSec);
        EXPECT_EQ(r.m_tVideo.dwCompressionId, o.m_tVideo.dwCompressionId);
    }
    // Records that announce bytes they do not carry are refused.
    TVxmStreamProperty bad = VideoRecord(45, nullptr);
    // VideoRecord(45, nullptr) announces 5 codec bytes with nothing behind them, and
    // VideoRecord(30, codec) announces a header shorter than 40. Both give ASF_ERR_PARAM, as a
    // null record does.
    CVxvASFStreamPropertiesObject o;
    EXPECT_EQ(o.SetASFStreamPropertiesObject(&bad), ASF_ERR_PARAM);
    bad = VideoRecord(30, codec);
    EXPECT_EQ(o.SetASFStreamPropertiesObject(&bad), ASF_ERR_PARAM);
    EXPECT_EQ(o.SetASFStreamPropertiesObject(nullptr), ASF_ERR_PARAM);
}

TEST_F(AsfObjects, PaddingSizesByGrowth) {
    struct {
        u32 growth;
        u64 size;
        bool ok;
    } cases[] = {{0, 1024, true}, {1000, 24, true}, {999, 25, true}, {1001, 0, false}};
    // A padding object is 1024 bytes less the growth, but never smaller than its 24-byte head.
    // Growth 0 gives 1024, 999 gives 25, 1000 leaves only the head, and 1001 is refused.
    for (auto& c : cases) {
        CVxvASFPaddingObject o;
        ASSERT_EQ(o.SetASFPaddingObject(c.growth), c.ok ? TRUE : FALSE) << c.growth;
        if (!c.ok) continue;
        const std::vector<u8> v = Serialise(o, c.size);
        ASSERT_EQ(v.size(), c.size);
        // Every byte after the 24-byte head must be zero.
        for (size_t i = 24; i < v.size(); ++i) ASSERT_EQ(v[i], 0);
        CVxvASFPaddingObject r;
        ASSERT_TRUE(Parse(r, v));
        EXPECT_EQ(r.m_vPaddingData.size(), c.size - 24);
    }
}

TEST_F(AsfObjects, SimpleIndexSetWriteReadAndLookup) {
    TAsfIndexEntry entries[10];
    for (u32 i = 0; i < 10; ++i) entries[i] = {i * 10, static_cast<u16>(i + 1)};
    CVxvASFSimpleIndexObject o;
    rig.Begin();
    // Set checks for six bytes of index per entry: 60 bytes with 9 entries is refused and logged,
    // and so is a null entry array.
    EXPECT_FALSE(o.Set(nullptr, 60, 9, 5, entries));
    EXPECT_EQ(rig.Take(), "[asfsimpleindex]indexcount not equal to indexlen/6 \n");
    rig.Begin();
    EXPECT_FALSE(o.Set(nullptr, 60, 10, 5, nullptr));
    EXPECT_EQ(rig.Take(), "[asfsimpleindex]indexentry is null\n");
    const TVxvGUID id{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    ASSERT_TRUE(o.Set(&id, 60, 10, 5, entries));
    u32 pkt = 0;
    // A time of 7500 maps to entry 7, packet 70. A time of 99000, past the last entry, stops at
    // entry 9, packet 90.
    EXPECT_EQ(o.LookupByTime(7500, &pkt), ASF_OK);
    EXPECT_EQ(pkt, 70u);
    EXPECT_EQ(o.LookupByTime(99000, &pkt), ASF_OK);
    EXPECT_EQ(pkt, 90u);

    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // Write appends at the file's current end, behind these 4 bytes. A 56-byte head plus ten
    // six-byte entries gives 4 + 56 + 60.
    std::fwrite("xxxx", 1, 4, f);  // the index stands behind other bytes
    o.m_pWriteFile = f;
    ASSERT_TRUE(o.Write());
    EXPECT_EQ(CVxvASFObjectUnit::FileLength(f), 4 + 56 + 60);
    CVxvASFSimpleIndexObject r;
    r.m_pReadFile = f;
    // Reading from offset 4 brings back the ID, the interval, the maximum packet count and every
    // entry, byte for byte.
    ASSERT_EQ(r.ReadSimpleIndexObject(4), ASF_OK);
    EXPECT_EQ(r.m_tFileId, id);
    EXPECT_EQ(r.m_qwIndexEntryTimeInterval, 10000000u);
    EXPECT_EQ(r.m_dwMaximumPacketCount, 5u);
    ASSERT_EQ(r.m_dwIndexEntriesCount, 10u);
    EXPECT_EQ(std::memcmp(r.Entries(), entries, sizeof entries), 0);
    EXPECT_EQ(r.ReadSimpleIndexObject(0), ASF_ERR_NO_MEMORY);  // no index GUID there

    CVxvASFSimpleIndexObject empty;
    rig.Begin();
    // An object with no entries returns 3, sets the packet to 0 and logs.
    EXPECT_EQ(empty.LookupByTime(1000, &pkt), 3);
    EXPECT_EQ(pkt, 0u);
    EXPECT_EQ(rig.Take(), "No Index.\n");
    std::fclose(f);
}

TEST_F(AsfObjects, FilePropertiesWhileAndAfterRecording) {
    TVxmFileInfo info{};
    info.m_qwFileLength = 123456;
    info.m_qwCount = 15;
    info.m_qwPlayDuration = 50000000;
    info.m_qwSendDuration = 49000000;
    info.m_qwPreroll = 3000;
    info.m_dwMaxPacketSize = 8000;
    CVxvASFFilePropertiesObject o;
    const u64 before = AsfNowFileTime();
    // TRUE writes the recording-time form. Size, packet count and durations go out as 0, flags as
    // 9, and the creation date is the current UTC time. The minimum packet size comes from
    // m_dwMaxPacketSize, and the maximum bitrate from the third argument.
    ASSERT_TRUE(o.Set(&info, TRUE, 2000000));
    const u64 after = AsfNowFileTime();
    EXPECT_GE(o.m_qwCreationDate, before);  // UTC now
    EXPECT_LE(o.m_qwCreationDate, after);
    // UTC: the Unix time of the date matches time() whatever the zone.
    const u64 unixSec = (o.m_qwCreationDate - 116444736000000000ull) / 10000000;
    // time() reads the coarse clock, which may still be in the second before.
    const long long diff = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(unixSec);
    EXPECT_LE(diff, 2);
    EXPECT_GE(diff, -1);
    std::vector<u8> v1 = Serialise(o, 104);
    ASSERT_EQ(v1.size(), 104u);
    CVxvASFFilePropertiesObject r1;
    ASSERT_TRUE(Parse(r1, v1));
    EXPECT_EQ(r1.m_dwFlags, 9u);
    EXPECT_EQ(r1.m_qwFileSize, 0u);
    EXPECT_EQ(r1.m_qwDataPacketsCount, 0u);
    EXPECT_EQ(r1.m_qwPlayDuration, 0u);
    EXPECT_EQ(r1.m_dwMinimumDataPacketSize, 8000u);
    EXPECT_EQ(r1.m_dwMaximumBitrate, 2000000u);

    info.m_qwCreationTime = 130000000000000000ull;
    // FALSE writes the finished form: flags 2, the real size, count and durations, and a creation
    // date taken from m_qwCreationTime rather than the clock.
    ASSERT_TRUE(o.Set(&info, FALSE, 2000000));
    std::vector<u8> v2 = Serialise(o, 104);
    CVxvASFFilePropertiesObject r2;
    ASSERT_TRUE(Parse(r2, v2));
    EXPECT_EQ(r2.m_dwFlags, 2u);
    EXPECT_EQ(r2.m_qwFileSize, 123456u);
    EXPECT_EQ(r2.m_qwDataPacketsCount, 15u);
    EXPECT_EQ(r2.m_qwPlayDuration, 50000000u);
    EXPECT_EQ(r2.m_qwSendDuration, 49000000u);
    EXPECT_EQ(r2.m_qwPreroll, 3000u);
    EXPECT_EQ(r2.m_qwCreationDate, 130000000000000000ull);
    EXPECT_EQ(r2.m_tFileId, r1.m_tFileId);  // one File ID per object life
    // Reset ends the File ID's life, so the next Set draws a new one.
    o.Reset();
    ASSERT_TRUE(o.Set(&info, FALSE, 0));
    EXPECT_NE(o.m_tFileId, r1.m_tFileId);
}

TEST_F(AsfObjects, SmallObjectsRoundTrip) {
    // Each case: set, write, read back, compare.
    std::vector<std::function<void()>> cases = {
        [] {
            // The head, interval and count take 30 bytes, plus 4 per specifier, so two specifiers
            // give 38. The interval reads back as 1000 although Set is given none.
            const TAsfIndexSpecifier s[] = {{1, 2}, {3, 2}};
            CVxvIndexParameterObject o;
            ASSERT_TRUE(o.Set(2, s));
            auto v = Serialise(o, 38);
            ASSERT_EQ(v.size(), 38u);
            CVxvIndexParameterObject r;
            ASSERT_TRUE(Parse(r, v));
            EXPECT_EQ(r.m_dwIndexEntryTimeInterval, 1000u);
            EXPECT_EQ(r.m_wIndexSpecifiersCount, 2);
        },
        [] {
            u8 t[] = {'T', 0, 'i', 0}, a[] = {'A', 0};
            // Five 2-byte lengths follow the 24-byte head, then the texts: 24 + 10 + 4 + 2 = 40.
            TVxmContentDescription d{4, 2, 0, 0, t, a, nullptr, nullptr};
            CVxvASFContentDescriptionObject o;
            ASSERT_TRUE(o.Set(&d));
            EXPECT_EQ(o.m_qwObjectSize, 40u);
            auto v = Serialise(o, 40);
            ASSERT_EQ(v.size(), 40u);
            CVxvASFContentDescriptionObject r;
            ASSERT_TRUE(Parse(r, v));
            EXPECT_EQ(r.m_avText[CVxvASFContentDescriptionObject::TITLE], std::vector<u8>(t, t + 4));
            EXPECT_EQ(r.m_avText[CVxvASFContentDescriptionObject::AUTHOR], std::vector<u8>(a, a + 2));
            EXPECT_EQ(r.m_awLength[CVxvASFContentDescriptionObject::RATING], 0);
        },
        [] {
            CVxvASFHeaderExtensionObject o;
            // Set without arguments fills the reserved GUID and the value 6; with no extension
            // data the object is 46 bytes.
            ASSERT_TRUE(o.Set());
            auto v = Serialise(o, 46);
            ASSERT_EQ(v.size(), 46u);
            CVxvASFHeaderExtensionObject r;
            ASSERT_TRUE(Parse(r, v));
            EXPECT_EQ(r.m_tReservedField1, AsfGuid(ASF_GUID_RESERVED_1));
            EXPECT_EQ(r.m_wReservedField2, 6);
        },
        [] {
            // Version 2 records take 12 bytes each after a 32-byte head: 32 + 2 × 12 = 56.
            const TAsfUserFrameInfo u[] = {{1, 40, 100}, {2, 23, 200}};
            CVxvASFUserInfoObject o;
            ASSERT_TRUE(o.Set(u, 2));
            auto v = Serialise(o, 56);
            ASSERT_EQ(v.size(), 56u);
            CVxvASFUserInfoObject r;
            ASSERT_TRUE(Parse(r, v));
            EXPECT_EQ(r.m_dwVersion, 2u);
            EXPECT_EQ(r.FrameRate(0x102), 23u);  // low 8 bits of the number
            EXPECT_EQ(r.SampleCount(1), 100u);
            // A number with no record gives 0.
            EXPECT_EQ(r.FrameRate(5), 0u);
        },
        [] {
            // A 26-byte head with its count, then 6 bytes per record: 26 + 12 = 38.
            const TAsfBitrateRecord b[] = {{1, 2000000}, {2, 64000}};
            CVxvASFStreamBitratePropertiesObject o;
            ASSERT_TRUE(o.SetASFStreamBitratePropertiesObject(b, 2));
            auto v = Serialise(o, 38);
            ASSERT_EQ(v.size(), 38u);
            CVxvASFStreamBitratePropertiesObject r;
            ASSERT_TRUE(Parse(r, v));
            ASSERT_EQ(r.m_vRecords.size(), 2u);
            EXPECT_EQ(r.m_vRecords[1].dwAverageBitrate, 64000u);
        },
    };
    for (auto& c : cases) c();
}

// Version 1 records carry only a number and a frame rate, 8 bytes each. Two of them fill the 16
// bytes after the 32-byte head, and the sample count reads as 0.
TEST_F(AsfObjects, UserInfoVersionOneReadsEightBytesPerRecord) {
    std::vector<u8> v;
    LeGuid(v, AsfGuid(ASF_GUID_USER_INFO));
    Le(v, 32 + 16, 8);
    Le(v, 1, 4);
    Le(v, 2, 4);
    Le(v, 1, 4), Le(v, 40, 4), Le(v, 2, 4), Le(v, 25, 4);
    CVxvASFUserInfoObject r;
    ASSERT_TRUE(Parse(r, v));
    ASSERT_EQ(r.m_vRecords.size(), 2u);
    EXPECT_EQ(r.FrameRate(2), 25u);
    EXPECT_EQ(r.SampleCount(2), 0u);
}

// Objects whose counts or lengths claim more than the object or the buffer holds.
TEST_F(AsfObjects, LyingObjectsFailCleanly) {
    // Builds an object's 24-byte head: its GUID, then the size it claims.
    auto head = [](u32 guid, u64 size) {
        std::vector<u8> v;
        LeGuid(v, AsfGuid(guid));
        Le(v, size, 8);
        return v;
    };
    // Each case returns whether its read succeeded, so every case must come back false.
    std::vector<std::pair<const char*, std::function<bool()>>> cases;
    cases.push_back({"simple index count past the object", [&] {
                         auto v = head(ASF_GUID_SIMPLE_INDEX, 62);
                         v.resize(40, 0);
                         Le(v, 0, 4);
                         // The entry count claims 1000000 entries in an object claimed at 62
                         // bytes. This case passes only when PraseIndexRawData returns 0.
                         Le(v, 1000000, 4);
                         Le(v, 1, 4), Le(v, 1, 2);
                         CVxvASFSimpleIndexObject o;
                         return o.PraseIndexRawData(v.data(), v.size()) != 0;
                     }});
    cases.push_back({"user info count past the object", [&] {
                         auto v = head(ASF_GUID_USER_INFO, 44);
                         // 0x10000000 records are claimed in a 44-byte object.
                         Le(v, 2, 4), Le(v, 0x10000000, 4), Le(v, 1, 4), Le(v, 1, 4), Le(v, 1, 4);
                         CVxvASFUserInfoObject o;
                         return Parse(o, v);
                     }});
    cases.push_back({"bitrate count past the buffer", [&] {
                         // The object claims 0xFFFFFFFF bytes and 5000 records, but the buffer
                         // ends after the first record.
                         auto v = head(ASF_GUID_STREAM_BITRATE, 0xFFFFFFFF);
                         Le(v, 5000, 2), Le(v, 1, 2), Le(v, 1, 4);
                         CVxvASFStreamBitratePropertiesObject o;
                         return Parse(o, v);
                     }});
    cases.push_back({"content lengths past the object", [&] {
                         auto v = head(ASF_GUID_CONTENT_DESCRIPTION, 36);
                         // The fifth length claims 60000 bytes of a 36-byte object, though the
                         // buffer itself holds 200.
                         Le(v, 2, 2), Le(v, 0, 2), Le(v, 0, 2), Le(v, 0, 2), Le(v, 60000, 2);
                         Le(v, 0x41, 2);
                         v.resize(200, 0);
                         CVxvASFContentDescriptionObject o;
                         return Parse(o, v);
                     }});
    cases.push_back({"stream properties lengths past the object", [&] {
                         auto v = head(ASF_GUID_STREAM_PROPERTIES, 98);
                         LeGuid(v, AsfGuid(ASF_GUID_AUDIO_MEDIA));
                         LeGuid(v, AsfGuid(ASF_GUID_NO_ERROR_CORRECTION));
                         // The error-correction length claims 0xFFFFFFF0 bytes.
                         Le(v, 0, 8), Le(v, 20, 4), Le(v, 0xFFFFFFF0u, 4), Le(v, 1, 2), Le(v, 0, 4);
                         v.resize(120, 0);
                         CVxvASFStreamPropertiesObject o;
                         return Parse(o, v);
                     }});
    cases.push_back({"video header size below 40", [&] {
                         auto v = head(ASF_GUID_STREAM_PROPERTIES, 78 + 11);
                         LeGuid(v, AsfGuid(ASF_GUID_VIDEO_MEDIA));
                         LeGuid(v, AsfGuid(ASF_GUID_NO_ERROR_CORRECTION));
                         // 11 bytes of type-specific data leave no room for the 40-byte video
                         // format header, even with 40 more bytes in the buffer.
                         Le(v, 0, 8), Le(v, 11, 4), Le(v, 0, 4), Le(v, 1, 2), Le(v, 0, 4);
                         v.resize(78 + 11 + 40, 0);
                         CVxvASFStreamPropertiesObject o;
                         return Parse(o, v);
                     }});
    cases.push_back({"padding size past the buffer", [&] {
                         // The object claims 1024 bytes, but the buffer holds 100.
                         auto v = head(ASF_GUID_PADDING, 1024);
                         v.resize(100, 0);
                         CVxvASFPaddingObject o;
                         return Parse(o, v);
                     }});
    cases.push_back({"header extension data past the object", [&] {
                         auto v = head(ASF_GUID_HEADER_EXTENSION, 46);
                         LeGuid(v, AsfGuid(ASF_GUID_RESERVED_1));
                         // The extension data size claims 1000 bytes inside a 46-byte object, with
                         // 2000 bytes of buffer behind it.
                         Le(v, 6, 2), Le(v, 1000, 4);
                         v.resize(2000, 0);
                         CVxvASFHeaderExtensionObject o;
                         return Parse(o, v);
                     }});
    cases.push_back({"file properties cut short", [&] {
                         auto v = head(ASF_GUID_FILE_PROPERTIES, 104);
                         // Only 60 of the claimed 104 bytes are present.
                         v.resize(60, 0);
                         CVxvASFFilePropertiesObject o;
                         return Parse(o, v);
                     }});
    cases.push_back({"object size below its head", [&] {
                         // A size of 10 is smaller than the 24-byte head itself.
                         auto v = head(ASF_GUID_ERROR_CORRECTION, 10);
                         v.resize(80, 0);
                         CVxvASFErrorCorrectionObject o;
                         return Parse(o, v);
                     }});
    for (auto& [name, run] : cases) EXPECT_FALSE(run()) << name;
}

}  // namespace
