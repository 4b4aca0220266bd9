// The ASF file reader over arbitrary bytes: the file opened (with or without
// a record-file header expected in front), every stream described, every
// frame pulled from the start, then a key-frame seek into the middle and the
// last frame time. Input: a flags byte (bit 0: pass a record-file header
// record), then the file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "asfdataobject.h"
#include "asflib.h"
#include "fuzzfilereader.h"
#include "vxmasfreader.h"
#include "zep/zeplog.h"
#include "zep/zepmem.h"

namespace {

// Enough for every seed; a file may claim billions of packets.
constexpr int kMaxFrames = 20000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZepStopScrnLog();
    ZepMemPoolInit(nullptr, ZepGlobalMemPool());
    // The reader answers nothing but 24 before the library is started.
    if (!asfstartup()) {
        std::fprintf(stderr, "asf_reader: the ASF library did not start\n");
        std::exit(1);
    }
    std::atexit([] {
        asfcleanup();
        ZepMemPoolDestroyStacks(ZepGlobalMemPool());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1) return 0;
    const bool bRecordHeader = data[0] & 1;
    ++data;
    --size;
    // The reader opens files by path: the bytes go into a memory file.
    const std::string path = FuzzMemFile("asf_reader", data, size);
    if (path.empty()) return 0;

    CVxvASFFileReader reader;
    TQejFileHeader header{};
    if (reader.Open(path.c_str(), nullptr, nullptr, bRecordHeader ? reinterpret_cast<ZepParam>(&header) : 0) != ASF_OK)
        return 0;
    if (header.m_wExtensionLength > sizeof header.m_abyExtension) __builtin_trap();
    u16 wStreams = 0;
    if (reader.GetStreamCount(&wStreams) != ASF_OK) __builtin_trap();
    TVxmFileInfo info{};
    if (reader.GetFileInfo(&info) != ASF_OK) __builtin_trap();
    for (u16 i = 0; i < wStreams; ++i) {
        u16 wType = 0;
        u32 dwEcl = 0, dwCodec = 0;
        if (reader.GetStreamInfo(static_cast<u8>(i), &wType, &dwEcl, &dwCodec) != ASF_OK) __builtin_trap();
        std::vector<u8> codec(dwCodec + 1), ec(dwEcl + 1);
        TVxmStreamProperty t{};
        t.m_wStreamType = wType;
        t.m_pbyErrorCorrectionData = ec.data();
        t.m_dwErrorCorrectionDataLength = dwEcl;
        if (wType == VXM_STREAM_VIDEO) {
            t.m_tVideo.m_pbyCodecData = codec.data();
            t.m_tVideo.m_dwHeaderSize = 40 + dwCodec;
        } else if (wType == VXM_STREAM_AUDIO) {
            t.m_tAudio.m_pbyCodecData = codec.data();
            t.m_tAudio.m_wCodecDataSize = static_cast<u16>(dwCodec);
        }
        reader.GetStreamProperty(static_cast<u8>(i), &t);
    }
    u32 dwEc = 0;
    if (reader.GetErrorCorrectionDataLength(&dwEc) == ASF_OK) {
        std::vector<u8> ec(dwEc + 1);
        reader.GetErrorCorrectionData(ec.data(), dwEc);
    }
    u16 awLen[4] = {};
    if (reader.GetContentDescriptionLength(&awLen[0], &awLen[1], &awLen[2], &awLen[3]) == ASF_OK) {
        std::vector<u8> text[4];
        TVxmContentDescription d{awLen[0], awLen[1], awLen[2], awLen[3], nullptr, nullptr, nullptr, nullptr};
        u8** apby[] = {&d.m_pbyTitle, &d.m_pbyAuthor, &d.m_pbyCopyright, &d.m_pbyDescription};
        for (int k = 0; k < 4; ++k) {
            text[k].resize(awLen[k] + 1u);
            *apby[k] = text[k].data();
        }
        reader.GetContentDescription(&d);
    }
    reader.SetStartPosition(0, 0, 0);
    FuzzPullFrames(reader, kMaxFrames, CVxvASFDataObject::MAX_SAMPLE);
    reader.SetStartPosition(static_cast<u32>(info.m_qwPlayDuration / 20000), 0, 1);
    FuzzPullFrames(reader, kMaxFrames, CVxvASFDataObject::MAX_SAMPLE);
    u64 qwMs = 0;
    reader.GetLastFrameTime(&qwMs);
    return 0;
}
