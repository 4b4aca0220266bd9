// A header built by the header objects, read by ffprobe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "asfheaderobjects.h"
#include "asfrecords.h"
#include "testing/rigenv.h"
#include "testing/zeprig.h"

namespace {

TEST(AsfProbe, HeaderOfAnH264AndAnAacStreamReadsInFfprobe) {
    ZepRig rig;
    rig.Up(false);
    // The two byte arrays and the 45 are handed to the record helpers as they stand; what the test
    // checks is ffprobe's reading of the resulting header, not these values.
    u8 avcc[5] = {1, 0x64, 0, 0x1F, 0xFF};
    TVxmStreamProperty video = VideoRecord(45, avcc);
    u8 asc[2] = {0x12, 0x10};  // AAC LC, 44100 Hz, 2 channels
    TVxmStreamProperty audio = AudioRecord(asc, 2);

    CVxvASFFilePropertiesObject fp;
    TVxmFileInfo info{};
    ASSERT_TRUE(fp.Set(&info, TRUE, 2000000));
    CVxvASFStreamPropertiesObject sv, sa;
    ASSERT_EQ(sv.SetASFStreamPropertiesObject(&video), 0);
    ASSERT_EQ(sa.SetASFStreamPropertiesObject(&audio), 0);
    CVxvASFHeaderExtensionObject ext;
    ext.Set();
    CVxvASFPaddingObject pad;
    ASSERT_TRUE(pad.SetASFPaddingObject(0));
    // The top header object takes 30 bytes of its own ahead of its children. Its stated size must
    // cover that plus the five objects written after it, and five is also the count given to Set.
    const u64 size = 30 + fp.m_qwObjectSize + sv.m_qwObjectSize + sa.m_qwObjectSize + ext.m_qwObjectSize +
                     pad.m_qwObjectSize;
    CVxvASFTopHeaderObject top;
    top.Set(size, 5);

    // The 50 extra bytes hold the empty data object written below: GUID 16, size 8, file id 16,
    // packet count 8 and 2 more bytes.
    std::vector<u8> buf(size + 50);
    top.AttachBuffer(buf.data(), 0, buf.size());
    ASSERT_TRUE(top.Write());
    u64 at = top.BufferOffset();
    // Each object is attached at the running offset, and `at` moves to where its write ended, so
    // the objects land back to back in call order.
    auto put = [&](auto& obj) {
        ASSERT_TRUE(obj.AttachBuffer(buf.data(), at, buf.size()));
        ASSERT_TRUE(obj.Write());
        at = obj.BufferOffset();
    };
    put(fp);
    put(sv);
    put(sa);
    put(ext);
    put(pad);
    // The children must fill exactly the size stated in the top header, or ffprobe would look for
    // the data object at the wrong place.
    ASSERT_EQ(at, size);
    // An empty data object.
    CVxvASFObjectUnit d;
    d.AttachBuffer(buf.data(), at, buf.size());
    // The data object claims its own 50 bytes, reuses the file id of the file properties object
    // and declares zero packets.
    ASSERT_TRUE(d.PutGUID(AsfGuid(ASF_GUID_DATA)) && d.PutU64(50) && d.PutGUID(fp.m_tFileId) && d.PutU64(0) &&
                d.PutU16(0x0101));

    char path[] = "/tmp/asfprobeXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
    close(fd);
    // Error output goes into `out` as well, so a failing expectation prints what ffprobe said.
    const std::string out = rig::Run(std::string("ffprobe -v error -f asf -show_streams ") + path + " 2>&1");
    unlink(path);
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_tag_string=H264"), std::string::npos) << out;
    EXPECT_NE(out.find("width=1280"), std::string::npos) << out;
    EXPECT_NE(out.find("height=720"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=44100"), std::string::npos) << out;
    EXPECT_NE(out.find("channels=2"), std::string::npos) << out;
    rig.Down();
}

}  // namespace
