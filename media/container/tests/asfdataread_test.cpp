// The data object's reading side: frames of the writer's own files back
// byte for byte, compressed payloads, seeking, and packets made by hand
// whose lengths lie.
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "asftestfile.h"

using namespace asftest;

namespace {

Bytes FilledBytes(size_t n, u8 seed) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(seed * 31 + i * 7 + i / 251);
    return d;
}

void PutLe(Bytes& b, u64 v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}

// A data object header of a finished file with its packets.
Bytes DataObject(const std::vector<Bytes>& packets, u32 size, u64 count) {
    Bytes b;
    const TVxvGUID& g = AsfGuid(ASF_GUID_DATA);
    PutLe(b, g.Data1, 4);
    PutLe(b, g.Data2, 2);
    PutLe(b, g.Data3, 2);
    b.insert(b.end(), g.Data4, g.Data4 + 8);
    PutLe(b, 50 + static_cast<u64>(size) * packets.size(), 8);
    b.resize(b.size() + 16, 0);
    PutLe(b, count, 8);
    PutLe(b, 0x0101, 2);
    for (Bytes p : packets) {
        p.resize(size, 0);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// A packet head: error correction, length flags, property flags 0x5D,
// padding u16, send time and duration.
Bytes PacketHead(u8 lengthFlags, u16 padding, u32 send) {
    Bytes p = {0x82, 0, 0, lengthFlags, 0x5D};
    PutLe(p, padding, 2);
    PutLe(p, send, 4);
    PutLe(p, 0, 2);
    return p;
}

class AsfDataRead : public AsfFileTest {
protected:
    // Opens a hand-made data object.
    u16 Open(const Bytes& b, u32 size, BOOL32 bBroadcast = FALSE) {
        const std::string path = dir / "d.bin";
        WriteBytes(path, b);
        m_f = std::fopen(path.c_str(), "rb");
        return d.ReadHeader(m_f, 0, bBroadcast, size);
    }
    void TearDown() override {
        d.Reset();
        if (m_f) std::fclose(m_f);
        AsfFileTest::TearDown();
    }
    CVxvASFDataObject d;
    FILE* m_f = nullptr;
};

TEST_F(AsfDataRead, WriterFramesReadBackWholeAcrossGroupsAndLargeFrames) {
    std::vector<TSample> samples;
    samples.push_back({1, FilledBytes(1536 * 1024, 1), true, 0});  // 1.5 MiB: about 200 packets, 13 groups
    for (u32 i = 0; i < 40; ++i)  // frames that straddle packets and groups of 16
        samples.push_back({static_cast<u8>(i % 3 ? 1 : 2), FilledBytes(5000 + 37 * i, static_cast<u8>(i + 2)), i % 3 != 0,
                           40 + 40 * i});
    samples.push_back({1, FilledBytes(0x200000, 99), false, 2000});  // the writer's limit
    const std::string rec = dir / "a.asf";
    Record(rec, {VideoStream(1, "H264", 320, 240), AudioStream(2, 255, 48000, 2, 16, nullptr)}, samples);
    u16 wEnd = 0;
    const std::vector<TReadFrame> back = ReadBack(rec, 0, nullptr, &wEnd);
    EXPECT_EQ(wEnd, ASF_ERR_NO_VALUE);
    ASSERT_EQ(back.size(), samples.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].stream, samples[i].stream) << i;
        EXPECT_EQ(back[i].ms, samples[i].ms) << i;
        EXPECT_EQ(back[i].key, samples[i].key) << i;
        EXPECT_TRUE(back[i].data == samples[i].data) << i << " size " << back[i].data.size();
    }
}

TEST_F(AsfDataRead, SeekIntoAFrameReportsTheNextFrameThatStarts) {
    const std::string rec = dir / "a.asf";
    Record(rec, {VideoStream(1, "H264", 320, 240)},
           {{1, FilledBytes(30000, 1), true, 0}, {1, FilledBytes(3000, 2), false, 33}, {1, FilledBytes(3000, 3), false, 66}});
    const Bytes b = ReadBytes(rec);
    const TLayout l = Layout(b);
    m_f = std::fopen(rec.c_str(), "rb");
    ASSERT_EQ(d.ReadHeader(m_f, l.qwDataAt, FALSE, 8000), 0);
    EXPECT_EQ(d.m_qwTotalDataPackets, l.qwPackets);
    ASSERT_EQ(d.SeekToPacket(2), 0);
    u8 stream = 0;
    u32 object = 0, ms = 0, key = 0;
    ASSERT_EQ(d.NextFrame(&stream, &object, &ms, &key), 0);
    EXPECT_EQ(object, 1u);
    EXPECT_EQ(ms, 33u);
    EXPECT_EQ(d.SeekToPacket(l.qwPackets + 1), ASF_ERR_FILE_END);
}

TEST_F(AsfDataRead, CompressedPayloadGivesOneEntryPerSubPayload) {
    // A single payload: stream 4, object 10, presentation time 1000 in the
    // offset field, replicated length 1 with a delta of 20, then three
    // sub-payloads of 3, 1 and 2 bytes.
    const Bytes sub = {3, 'a', 'b', 'c', 1, 'd', 2, 'e', 'f'};
    Bytes p = PacketHead(0x10, static_cast<u16>(100 - 13 - 8 - sub.size()), 1000);
    p.push_back(4);
    p.push_back(10);
    PutLe(p, 1000, 4);
    p.push_back(1);
    p.push_back(20);
    p.insert(p.end(), sub.begin(), sub.end());
    ASSERT_EQ(Open(DataObject({p}, 100, 1), 100), 0);
    ASSERT_EQ(d.GenerateObjectTableOfContent(), 0);
    std::vector<std::tuple<u32, u32, u32>> got;  // object, time, length
    for (const TAsfTocEntry* e = d.TocHead(); e; e = e->pNext) {
        // Copies: the entry's fields are packed.
        const u32 dwStream = e->byObjectNumber, dwOff = e->dwOffIntoMediaObject;
        EXPECT_EQ(dwStream, 4u);
        EXPECT_EQ(dwOff, 0u);
        got.emplace_back(static_cast<u32>(e->dwMediaObjectNumber), static_cast<u32>(e->dwPresentationTime),
                         static_cast<u32>(e->dwObjectDataLength));
    }
    EXPECT_EQ(got, (std::vector<std::tuple<u32, u32, u32>>{{10, 1000, 3}, {11, 1020, 1}, {12, 1040, 2}}));
    Bytes buf(16);
    TVxmFrameData f{};
    f.m_pbyFrame = buf.data();
    ASSERT_EQ(d.ReadFrame(11, 4, &f, 16), 0);
    EXPECT_EQ(static_cast<u32>(f.m_dwFrameSize), 1u);
    EXPECT_EQ(buf[0], 'd');
    EXPECT_EQ(static_cast<u32>(f.m_dwTimeStamp), 1020u);
}

TEST_F(AsfDataRead, FinishedFileWithoutPacketsIsInvalid) {
    EXPECT_EQ(Open(DataObject({}, 8000, 0), 8000), ASF_ERR_INVALID_FILE);
    d.Reset();
    std::fclose(m_f);
    EXPECT_EQ(Open(DataObject({Bytes{}}, 8000, 1), 0), ASF_ERR_INVALID_FILE);  // no packet size
}

// A multiple-payload packet of 200 bytes: one payload of a frame of 'total'
// bytes whose length field says 'length'.
Bytes OnePayload(u16 length, u32 total, u32 offset, u16 actual) {
    Bytes p = PacketHead(0x11, 0, 0);
    p.push_back(0x81);
    p.push_back(0x81);
    p.push_back(0);
    PutLe(p, offset, 4);
    p.push_back(8);
    PutLe(p, total, 4);
    PutLe(p, 0, 4);
    PutLe(p, length, 2);
    p.resize(p.size() + actual, 0x55);
    return p;
}

TEST_F(AsfDataRead, LengthsThatRunPastThePacketOrTheFrameBufferFailCleanly) {
    struct TCase {
        const char* name;
        Bytes packet;
        u32 capacity;
        u16 generate;  // of the table of contents
        u16 read;      // of the frame
    };
    const TCase cases[] = {
        {"payload length past the packet", OnePayload(500, 500, 0, 150), 1000, ASF_ERR_READ, 0},
        {"padding past the packet", [] {
             Bytes p = OnePayload(10, 10, 0, 10);
             p[5] = 0xF0;
             p[6] = 0x0F;
             return p;
         }(), 1000, ASF_ERR_READ, 0},
        {"frame larger than the buffer", OnePayload(150, 150, 0, 150), 100, 0, ASF_ERR_NO_SPACE},
        {"fragment whose start never came", OnePayload(100, 300, 200, 100), 1000, 0, 0},
        {"frame whose end never came", OnePayload(100, 300, 0, 100), 1000, 0, ASF_ERR_NO_VALUE},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open(DataObject({c.packet}, 200, 1), 200), 0);
        EXPECT_EQ(d.GenerateObjectTableOfContent(), c.generate);
        if (c.generate == 0) {
            u8 stream = 0;
            u32 object = 0, ms = 0, key = 0;
            const u16 w = d.NextFrame(&stream, &object, &ms, &key);
            if (w == 0) {
                Bytes buf(c.capacity);
                TVxmFrameData f{};
                f.m_pbyFrame = buf.data();
                EXPECT_EQ(d.ReadFrame(object, stream, &f, c.capacity), c.read);
                if (c.read) {
                    EXPECT_EQ(static_cast<u32>(f.m_dwFrameSize), 0u);
                }
            } else {
                // The only fragment did not start its frame: nothing to report.
                EXPECT_EQ(w, ASF_ERR_NO_VALUE);
            }
        }
        d.Reset();
        std::fclose(m_f);
        m_f = nullptr;
    }
}

TEST_F(AsfDataRead, BroadcastFileCountsItsWholePackets) {
    Bytes b = DataObject({Bytes{}, Bytes{}}, 8000, 0);
    b.resize(79950 + 50, 0);  // 9 whole packets and a part
    // Packets of zeros fail to parse; the count is what matters here.
    ASSERT_EQ(Open(b, 8000, TRUE), 0);
    EXPECT_EQ(d.m_qwTotalDataPackets, 9u);
}

}  // namespace
