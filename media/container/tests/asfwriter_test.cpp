// The ASF writer's files byte by byte: how samples are packed into packets,
// the simple index, the header's fixed size, the stream records, and the
// results of every operation before the library is started or a file opened.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asftestfile.h"
#include "testing/rigenv.h"

using namespace asftest;

namespace {

// One payload of a packet as written.
struct TPayload {
    // The payload's stream byte.
    u8 stream;  // with the key bit
    // Where this payload starts inside its media object.
    u32 offset;
    // The size of the whole media object.
    u32 objectSize;
    u32 ms;
    // The payload's bytes in this packet.
    u32 length;
};
struct TPacket {
    bool multiple;
    u32 padding;
    u32 sendTime;
    std::vector<TPayload> payloads;
};

// Parses one 8000-byte packet. The header is 13 bytes: fixed bytes at 0 and 4 are checked, byte 3
// equal to 0x11 marks several payloads, padding is 2 bytes at 5 and send time is 4 bytes at 7.
// With several payloads a count byte follows, and its low 6 bits give the count. Each payload has
// 15 header bytes, a 2-byte length when there are several, then its data. The final EXPECT checks
// that payloads plus padding end exactly at the packet's end.
TPacket ParsePacket(const Bytes& b, size_t at) {
    TPacket p{};
    EXPECT_EQ(b.at(at), 0x82);
    EXPECT_EQ(b.at(at + 4), 0x5D);
    p.multiple = b.at(at + 3) == 0x11;
    p.padding = static_cast<u32>(Le(b, at + 5, 2));
    p.sendTime = static_cast<u32>(Le(b, at + 7, 4));
    size_t k = at + 13;
    const u32 count = p.multiple ? (b.at(k++) & 0x3F) : 1;
    for (u32 i = 0; i < count; ++i) {
        TPayload y{};
        y.stream = b.at(k);
        y.offset = static_cast<u32>(Le(b, k + 2, 4));
        EXPECT_EQ(b.at(k + 6), 8);
        y.objectSize = static_cast<u32>(Le(b, k + 7, 4));
        y.ms = static_cast<u32>(Le(b, k + 11, 4));
        k += 15;
        if (p.multiple) {
            y.length = static_cast<u32>(Le(b, k, 2));
            k += 2;
        } else {
            // A single payload fills the packet. With no padding that is 8000 - 13 - 15 = 7972
            // bytes.
            y.length = static_cast<u32>(8000 - 13 - 15 - p.padding);
        }
        k += y.length;
        p.payloads.push_back(y);
    }
    EXPECT_EQ(k + p.padding, at + 8000);
    return p;
}

std::vector<TPacket> Packets(const Bytes& b, const TLayout& l) {
    std::vector<TPacket> v;
    // Packets start 50 bytes into the Data Object and follow one another every 8000 bytes.
    for (u64 i = 0; i < l.qwPackets; ++i) v.push_back(ParsePacket(b, l.qwDataAt + 50 + 8000 * i));
    return v;
}

// The entries of the nth Simple Index Object after the packets.
struct TIndex {
    u32 maxPacketCount = 0;
    std::vector<std::pair<u32, u32>> entries;
};
// Index objects follow the Data Object, and the nth is reached by skipping n objects by their size
// at +16. The interval at +40 must be 10,000,000 in 100 ns units, one second. Entries are 6 bytes
// from +56: a 4-byte packet number and a 2-byte packet count.
TIndex SimpleIndex(const Bytes& b, const TLayout& l, int nth) {
    size_t at = l.qwDataAt + l.qwDataSize;
    for (int i = 0; i < nth; ++i) at += Le(b, at + 16, 8);
    TIndex t;
    EXPECT_TRUE(GuidAt(b, at) == AsfGuid(ASF_GUID_SIMPLE_INDEX));
    EXPECT_EQ(Le(b, at + 40, 8), 10000000u);
    t.maxPacketCount = static_cast<u32>(Le(b, at + 48, 4));
    const u32 n = static_cast<u32>(Le(b, at + 52, 4));
    for (u32 i = 0; i < n; ++i)
        t.entries.push_back({static_cast<u32>(Le(b, at + 56 + 6 * i, 4)), static_cast<u32>(Le(b, at + 60 + 6 * i, 2))});
    return t;
}

// The bytes run seed + 7*i modulo 256, so each seed gives a payload that can be recognised.
Bytes Fill(size_t n, u8 seed) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(seed + i * 7);
    return d;
}

using AsfWriterTest = AsfFileTest;

TEST_F(AsfWriterTest, SmallSamplesShareOnePacket) {
    const std::string rec = dir / "a.asf";
    Record(rec, {VideoStream(1, "H264", 320, 240), AudioStream(2, 255, 48000, 2, 16, nullptr)},
           {{1, Fill(100, 1), true, 0}, {2, Fill(50, 2), true, 20}});
    const Bytes b = ReadBytes(rec);
    const TLayout l = Layout(b);
    ASSERT_EQ(l.qwPackets, 1u);
    // The Data Object is its 50 bytes plus one packet.
    EXPECT_EQ(l.qwDataSize, 50u + 8000);
    const TPacket p = ParsePacket(b, l.qwDataAt + 50);
    EXPECT_TRUE(p.multiple);
    EXPECT_EQ(p.sendTime, 0u);
    ASSERT_EQ(p.payloads.size(), 2u);
    // 0x81 is stream 1 with the key bit set, and 0x82 is stream 2 with it.
    EXPECT_EQ(p.payloads[0].stream, 0x81);
    EXPECT_EQ(p.payloads[0].length, 100u);
    EXPECT_EQ(p.payloads[1].stream, 0x82);
    EXPECT_EQ(p.payloads[1].length, 50u);
    EXPECT_EQ(p.payloads[1].ms, 20u);
    // The first payload takes 18 bytes (the count byte, 15 header bytes and a 2-byte length) and
    // the second takes 17.
    EXPECT_EQ(p.padding, 8000u - 13 - 18 - 100 - 17 - 50);
}

TEST_F(AsfWriterTest, LargeKeyFrameTakesTwoSinglePayloadPacketsAndAnOpenOne) {
    const std::string rec = dir / "a.asf";
    const Bytes frame = Fill(20000, 3);
    Record(rec, {VideoStream(1, "H264", 320, 240)}, {{1, frame, true, 0}});
    const Bytes b = ReadBytes(rec);
    const TLayout l = Layout(b);
    const std::vector<TPacket> v = Packets(b, l);
    ASSERT_EQ(v.size(), 3u);
    // Two full single-payload packets carry 7972 bytes each, 15944 in all. The remaining 4056
    // bytes go into a third packet with several payloads.
    const u32 expectOffset[] = {0, 7972, 15944};
    const u32 expectLength[] = {7972, 7972, 4056};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v[i].multiple, i == 2) << i;
        ASSERT_EQ(v[i].payloads.size(), 1u) << i;
        EXPECT_EQ(v[i].payloads[0].offset, expectOffset[i]) << i;
        EXPECT_EQ(v[i].payloads[0].length, expectLength[i]) << i;
        EXPECT_EQ(v[i].payloads[0].objectSize, 20000u) << i;
    }
    const TIndex t = SimpleIndex(b, l, 0);
    ASSERT_EQ(t.entries.size(), 1u);
    // One entry for second 0: packet 0, with the key frame spanning 3 packets.
    EXPECT_EQ(t.entries[0], (std::pair<u32, u32>{0, 3}));
    EXPECT_EQ(t.maxPacketCount, 3u);
}

TEST_F(AsfWriterTest, IndexEntriesPointAtTheLatestKeyFrameEachSecond) {
    const std::string rec = dir / "a.asf";
    Record(rec, {VideoStream(1, "H264", 320, 240)},
           {{1, Fill(7000, 1), true, 0},
            {1, Fill(7000, 2), false, 500},
            {1, Fill(7000, 3), false, 1000},
            {1, Fill(7000, 4), true, 2500}});
    const Bytes b = ReadBytes(rec);
    const TLayout l = Layout(b);
    // The key frame at 2500 ms starts in packet 2 and ends in packet 3.
    const std::vector<TPacket> v = Packets(b, l);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[2].payloads.back().stream, 0x81);
    EXPECT_EQ(v[2].payloads.back().ms, 2500u);
    const TIndex t = SimpleIndex(b, l, 0);
    // Three entries cover seconds 0 to 2. The first points at packet 0 for one packet. The next
    // two point at packet 2 for two packets, where the 2500 ms key frame lies.
    EXPECT_EQ(t.entries, (std::vector<std::pair<u32, u32>>{{0, 1}, {2, 2}, {2, 2}}));
}

TEST_F(AsfWriterTest, TwoVideoStreamsGiveTwoSimpleIndexObjectsLowestNumberFirst) {
    const std::string rec = dir / "a.asf";
    // Stream 3's key frame spans two packets, stream 5's one.
    Record(rec, {VideoStream(5, "H264", 320, 240), VideoStream(3, "H264", 320, 240)},
           {{5, Fill(100, 1), true, 0}, {3, Fill(9000, 2), true, 0}, {5, Fill(100, 3), false, 1500}});
    const Bytes b = ReadBytes(rec);
    const TLayout l = Layout(b);
    EXPECT_EQ(SimpleIndex(b, l, 0).maxPacketCount, 2u);
    EXPECT_EQ(SimpleIndex(b, l, 1).maxPacketCount, 1u);
    // The file ends in two index objects of 56 bytes each, with two 6-byte entries each, for the
    // times 0 and 1500 ms.
    EXPECT_EQ(b.size(), l.qwDataAt + l.qwDataSize + 2 * (56 + 2 * 6));
}

TEST_F(AsfWriterTest, EndWritingSetsDurationsSizesAndClearsTheBroadcastFlag) {
    const std::string rec = dir / "a.asf";
    Record(rec, {VideoStream(1, "H264", 320, 240)}, {{1, Fill(100, 1), true, 0, 40}, {1, Fill(100, 2), false, 960, 40}});
    const Bytes b = ReadBytes(rec);
    const TLayout l = Layout(b);
    const size_t fp = l.Find(ASF_GUID_FILE_PROPERTIES)->at;
    // Play duration is the last time plus its duration, 960 + 40 = 1000 ms, in 100 ns units. Send
    // duration is the last time alone, 960 ms.
    EXPECT_EQ(Le(b, fp + 64, 8), 10000000u);  // play duration
    EXPECT_EQ(Le(b, fp + 72, 8), 9600000u);   // send duration
    EXPECT_EQ(Le(b, fp + 56, 8), 1u);         // packets
    // Bit 0 is cleared by EndWriting.
    EXPECT_EQ(l.Flags(b), 2u);
    EXPECT_EQ(l.MaxPacket(b), 8000u);
    // The header, the 50-byte Data Object start, one packet, and a 56-byte index with one 6-byte
    // entry.
    EXPECT_EQ(Le(b, fp + 40, 8), l.qwHeader + 50 + 8000 + 56 + 6);  // file size with the index
    // The Data Object's file id equals the one in File Properties at +24.
    EXPECT_TRUE(l.tDataFileId == GuidAt(b, fp + 24));
}

TEST_F(AsfWriterTest, SendDurationIsZeroUnder40Ms) {
    const std::string rec = dir / "a.asf";
    Record(rec, {VideoStream(1, "H264", 320, 240)}, {{1, Fill(100, 1), true, 0, 20}});
    const Bytes b = ReadBytes(rec);
    const size_t fp = Layout(b).Find(ASF_GUID_FILE_PROPERTIES)->at;
    // 20 ms gives a play duration of 200,000. The send duration stays zero because it is under 40
    // ms.
    EXPECT_EQ(Le(b, fp + 64, 8), 200000u);
    EXPECT_EQ(Le(b, fp + 72, 8), 0u);
}

TEST_F(AsfWriterTest, SimpleIndexKeepsGrowingPastSixHours) {
    // 30,000 s between two samples: one entry a second, far past the
    // 21,845 entries of a 131,072-byte table.
    const std::string rec = dir / "a.asf";
    Record(rec, {VideoStream(1, "H264", 320, 240)}, {{1, Fill(100, 1), true, 0}, {1, Fill(100, 2), true, 30000000}});
    const Bytes b = ReadBytes(rec);
    const TIndex t = SimpleIndex(b, Layout(b), 0);
    ASSERT_EQ(t.entries.size(), 30000u);
    // The last of the 30,000 entries still points at the first key frame in packet 0. The key
    // frame at 30,000 s gets no entry of its own.
    EXPECT_EQ(t.entries.back(), (std::pair<u32, u32>{0, 1}));
}

TEST_F(AsfWriterTest, StreamsAddedAfterBeginWritingShrinkThePadding) {
    const std::string rec = dir / "a.asf";
    CVxvASFFileWriter w;
    ASSERT_EQ(w.Open(rec.c_str(), nullptr, 0), 0);
    ASSERT_EQ(w.BeginWriting(), 0);
    const Bytes b0 = ReadBytes(rec);
    const TLayout l0 = Layout(b0);
    ASSERT_NE(l0.Find(ASF_GUID_PADDING), nullptr);
    // BeginWriting writes the header with 1024 bytes of padding and no stream records. The Data
    // Object follows directly.
    EXPECT_EQ(l0.Find(ASF_GUID_PADDING)->size, 1024u);
    EXPECT_EQ(l0.Find(ASF_GUID_STREAM_PROPERTIES), nullptr);
    EXPECT_TRUE(GuidAt(b0, l0.qwDataAt) == AsfGuid(ASF_GUID_DATA));

    TVxmStreamProperty v = VideoStream(1, "VXH4", 320, 240);
    Bytes asc = {0x11, 0x90};
    TVxmStreamProperty a = AudioStream(2, 41222, 48000, 2, 16, &asc);
    ASSERT_EQ(w.AddStream(&v), 0);
    ASSERT_EQ(w.AddStream(&a), 0);
    // The caller's record shows what the file stores.
    EXPECT_EQ(std::memcmp(&v.m_tVideo.m_dwCompression, "H264", 4), 0);
    EXPECT_EQ(a.m_tAudio.m_wFormatTag, 255);
    const Bytes frame = Fill(300, 5);
    ASSERT_EQ(w.WriteSample(1, frame.data(), 300, 1, 0, 0, nullptr), 0);
    const Bytes b1 = ReadBytes(rec);
    const TLayout l1 = Layout(b1);
    // The header keeps its size and the Data Object its place, because the padding gives up
    // exactly the bytes the other objects gained.
    EXPECT_EQ(l1.qwHeader, l0.qwHeader);
    EXPECT_TRUE(GuidAt(b1, l1.qwDataAt) == AsfGuid(ASF_GUID_DATA));
    u64 grown = 0;
    for (const TObject& o : l1.objects)
        if (!(o.guid == AsfGuid(ASF_GUID_PADDING))) grown += o.size;
    for (const TObject& o : l0.objects)
        if (!(o.guid == AsfGuid(ASF_GUID_PADDING))) grown -= o.size;
    EXPECT_EQ(l1.Find(ASF_GUID_PADDING)->size, 1024u - grown);
    ASSERT_NE(l1.Find(ASF_GUID_STREAM_PROPERTIES, 1), nullptr);
    const size_t sp = l1.Find(ASF_GUID_STREAM_PROPERTIES, 0)->at;
    EXPECT_EQ(std::string(b1.begin() + sp + 78 + 11 + 16, b1.begin() + sp + 78 + 11 + 20), "H264");
    // The object count in the header matches the objects the walk found.
    EXPECT_EQ(l1.dwHeaderObjects, l1.objects.size());

    // A known number replaces the stream's properties without a header write.
    v.m_tVideo.m_dwImageWidth = 640;
    // Adding stream 1 again replaces its record in memory only. The file stays byte for byte the
    // same until EndWriting writes the header, where the width reads 640.
    ASSERT_EQ(w.AddStream(&v), 0);
    EXPECT_EQ(ReadBytes(rec), b1);
    ASSERT_EQ(w.EndWriting(), 0);
    ASSERT_EQ(w.Close(), 0);
    const Bytes b2 = ReadBytes(rec);
    EXPECT_EQ(Le(b2, Layout(b2).Find(ASF_GUID_STREAM_PROPERTIES, 0)->at + 78 + 11 + 4, 4), 640u);
}

TEST_F(AsfWriterTest, StreamNumbersOutsideOneTo63AreRefused) {
    const std::string rec = dir / "a.asf";
    CVxvASFFileWriter w;
    ASSERT_EQ(w.Open(rec.c_str(), nullptr, 0), 0);
    // Numbers 0, 64, 128 and 200 are all refused with ASF_ERR_PARAM, as is a null record, while 63
    // is accepted.
    for (u8 n : {0, 128, 64, 200}) {
        TVxmStreamProperty v = VideoStream(n, "H264", 320, 240);
        EXPECT_EQ(w.AddStream(&v), ASF_ERR_PARAM) << int(n);
    }
    EXPECT_EQ(w.AddStream(nullptr), ASF_ERR_PARAM);
    TVxmStreamProperty v = VideoStream(63, "H264", 320, 240);
    EXPECT_EQ(w.AddStream(&v), 0);
    ASSERT_EQ(w.BeginWriting(), 0);
    // A stream never added is not written.
    const Bytes frame = Fill(100, 1);
    // A sample for stream 7, never added, still answers 0 but writes nothing, so only stream 63
    // reads back.
    EXPECT_EQ(w.WriteSample(7, frame.data(), 100, 1, 0, 0, nullptr), 0);
    EXPECT_EQ(w.WriteSample(63, frame.data(), 100, 1, 0, 0, nullptr), 0);
    ASSERT_EQ(w.EndWriting(), 0);
    ASSERT_EQ(w.Close(), 0);
    const std::vector<TReadFrame> back = ReadBack(rec, 0);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].stream, 63);
}

TEST_F(AsfWriterTest, TimeStampsNeverGoBack) {
    const std::string rec = dir / "a.asf";
    // The audio time of 60 ms comes after a 100 ms video sample and is read back as 100. The later
    // 133 ms sample keeps its own time.
    Record(rec, {VideoStream(1, "H264", 320, 240), AudioStream(2, 255, 48000, 2, 16, nullptr)},
           {{1, Fill(100, 1), true, 100}, {2, Fill(50, 2), true, 60}, {1, Fill(100, 3), false, 133}});
    const std::vector<TReadFrame> back = ReadBack(rec, 0);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].ms, 100u);
    EXPECT_EQ(back[1].ms, 100u);
    EXPECT_EQ(back[2].ms, 133u);
}

TEST_F(AsfWriterTest, OperationsAnswer24BeforeTheLibraryStartsAnd15BeforeOpen) {
    CVxvASFFileWriter w;
    IVxmFileWriter& iw = w;
    TVxmStreamProperty v = VideoStream(1, "H264", 320, 240);
    TVxmFileInfo info{};
    TVxmContentDescription cd{};
    const u8 byte = 0;
    struct TCall {
        const char* name;
        std::function<u16()> call;
        u16 neverOpened;
    };
    const std::string path = dir / "a.asf";
    const std::vector<TCall> calls = {
        {"AddStream", [&] { return iw.AddStream(&v); }, 15},
        {"BeginWriting", [&] { return iw.BeginWriting(); }, 15},
        {"WriteSample", [&] { return iw.WriteSample(1, &byte, 1, 1, 0, 0, nullptr); }, 15},
        {"EndWriting", [&] { return iw.EndWriting(); }, 15},
        {"SetFileInfo", [&] { return iw.SetFileInfo(&info); }, 15},
        {"SetContentDescription", [&] { return iw.SetContentDescription(&cd); }, 15},
        {"SetIndexFlag", [&] { return iw.SetIndexFlag(1); }, 15},
        {"SetPrintLevel", [&] { return iw.SetPrintLevel(900); }, 15},
        {"PrintWriteState", [&] { return iw.PrintWriteState(); }, 15},
        {"Close", [&] { return iw.Close(); }, 0},
        {"Open", [&] { return iw.Open(path.c_str(), nullptr, 0); }, 0},
    };
    while (AsfLib().RefCount() > 0) asfcleanup();
    // With every library reference released, each call answers ASF_ERR_NOT_STARTED. GetErrorText
    // and HexDump still work.
    for (const TCall& c : calls) EXPECT_EQ(c.call(), ASF_ERR_NOT_STARTED) << c.name;
    EXPECT_STREQ(iw.GetErrorText(24), AsfErrorText(24));
    EXPECT_EQ(iw.HexDump(&byte, 1), 0);
    ASSERT_TRUE(asfstartup());
    // Once started, the writer answers 15 to every call before Open, but Close answers 0. Open
    // runs last and leaves the file open for the checks below.
    for (const TCall& c : calls) EXPECT_EQ(c.call(), c.neverOpened) << c.name;
    EXPECT_EQ(iw.Open(nullptr, nullptr, 0), ASF_ERR_NULL);
    // Once open, the file is listed in the open-file table until Close.
    ASSERT_EQ(AsfLib().OpenFiles().size(), 1u);
    EXPECT_EQ(std::string(AsfLib().OpenFiles()[0].szPath), path);
    EXPECT_EQ(iw.Close(), 0);
    EXPECT_TRUE(AsfLib().OpenFiles().empty());
    EXPECT_EQ(iw.BeginWriting(), ASF_ERR_NOT_OPENED);
}

TEST_F(AsfWriterTest, RecordHeaderWhoseLengthsDisagreeIsRefused) {
    const std::string rec = dir / "a.asf";
    CVxvASFFileWriter w;
    TQejFileHeader h = RecordHeader(8);
    // An extension of 2000 bytes does not fit the record's 1024.
    h.m_wExtensionLength = 2000;  // past the record's 1024 bytes
    h.m_wHeaderLength = 2012;
    EXPECT_EQ(w.Open(rec.c_str(), &h, 0), ASF_ERR_PARAM);
    h = RecordHeader(8);
    // A header length of 30 disagrees with 12 plus the 8-byte extension.
    h.m_wHeaderLength = 30;
    EXPECT_EQ(w.Open(rec.c_str(), &h, 0), ASF_ERR_PARAM);
    h = RecordHeader(1024);
    EXPECT_EQ(w.Open(rec.c_str(), &h, 0), 0);
    ASSERT_EQ(w.BeginWriting(), 0);
    ASSERT_EQ(w.EndWriting(), 0);
    ASSERT_EQ(w.Close(), 0);
    // With a 1024-byte extension, the ASF header starts at 12 + 1024 = 1036.
    EXPECT_TRUE(GuidAt(ReadBytes(rec), 1036) == AsfGuid(ASF_GUID_HEADER));
}

TEST_F(AsfWriterTest, ContentDescriptionLengthsCountBytes) {
    const std::string rec = dir / "a.asf";
    CVxvASFFileWriter w;
    ASSERT_EQ(w.Open(rec.c_str(), nullptr, 0), 0);
    u8 title[] = {'T', 0, 'i', 0, 0, 0};
    TVxmContentDescription cd{};
    // The length counts bytes: 6 for "Ti" in two-byte characters with a two-byte terminator, which
    // ffprobe prints as Ti.
    cd.m_wTitleLength = sizeof title;
    cd.m_pbyTitle = title;
    ASSERT_EQ(w.SetContentDescription(&cd), 0);
    ASSERT_EQ(w.BeginWriting(), 0);
    ASSERT_EQ(w.EndWriting(), 0);
    ASSERT_EQ(w.Close(), 0);
    const std::string out = rig::Run("ffprobe -v error -show_entries format_tags=title -of csv=p=0 '" + rec + "'");
    EXPECT_EQ(out, "Ti\n");
}

}  // namespace
