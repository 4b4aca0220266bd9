// The ASF library's print switches, its per-file debug prints and the debug
// commands of the telnet shell.
#include <cinttypes>

#include "asflib.h"
#include "zep/zeplog.h"

// Each switch is on at its own level. Level 400 turns on every switch except bFile, 401 only the
// nine header switches, and 402 only bFile. For example, 102 sets only bStreamProperties, and any
// level not listed, such as 0, leaves every switch off.
TAsfDumpSwitches AsfDumpSwitches(u16 wLevel) {
    TAsfDumpSwitches t;
    const bool bAll = wLevel == 400;
    const bool bHeader = bAll || wLevel == 401;
    t.bTopHeader = bHeader || wLevel == 100;
    t.bFileProperties = bHeader || wLevel == 101;
    t.bStreamProperties = bHeader || wLevel == 102;
    t.bHeaderExtension = bHeader || wLevel == 103;
    t.bErrorCorrection = bHeader || wLevel == 108;
    t.bContentDescription = bHeader || wLevel == 109;
    t.bStreamBitrate = bHeader || wLevel == 112;
    t.bPadding = bHeader || wLevel == 117;
    t.bUserInfo = bHeader || wLevel == 118;
    t.bData = bAll || wLevel == 200;
    t.bDataPacket = bAll || wLevel == 201;
    t.bData202 = bAll || wLevel == 202;
    t.bData203 = bAll || wLevel == 203;
    t.bData204 = bAll || wLevel == 204;
    t.bDataPayload = bAll || wLevel == 205;
    t.bSimpleIndex = bAll || wLevel == 300;
    t.bFile = wLevel == 402;
    return t;
}

void AsfPrintDebugInfo(const IAsfDebugFile& file, int nLevel) {
    // Only levels 5 and 6 print here. The lower levels act elsewhere through the level the caller
    // stored; the file's WriteSample, for example, reads level 4.
    if (nLevel != 5 && nLevel != 6) return;
    // The file fills one snapshot and every line below prints from it, so the file is asked only
    // once.
    const TAsfDebugInfo t = file.DebugInfo();
    // Level 5 prints only whether a simple index is to be generated, then stops.
    if (nLevel == 5) {
        ZepPrintf(TRUE, FALSE, "-----------------------------------------\n");
        ZepPrintf(TRUE, FALSE, "is or not generate simple index object [%u]\n", t.dwSimpleIndex);
        ZepPrintf(TRUE, FALSE, "------------------------------------------\n");
        return;
    }
    ZepPrintf(TRUE, FALSE, "---asfLib reader interface---print asf file header object information\n");
    ZepPrintf(TRUE, FALSE, "--------------asf file property-------------------\n");
    ZepPrintf(TRUE, FALSE,
              "videoStreamCount:[%d],   audioStreamCount:[%d]  \n filetotalsize: [%" PRIu64 "],   DataPacketSize:[%u]\n",
              static_cast<int>(t.dwVideoStreams), static_cast<int>(t.dwAudioStreams), t.qwFileSize, t.dwPacketSize);
    ZepPrintf(TRUE, FALSE, "preroll time:[%" PRIu64 "],   dataPacketsCount:[%" PRIu64 "]\n", t.qwPreroll,
              t.qwPacketsCount);
    ZepPrintf(TRUE, FALSE, "SendDuraton:[%" PRIu64 "],     PlayDuration:[%" PRIu64 "]\n", t.qwSendDuration,
              t.qwPlayDuration);
    ZepPrintf(TRUE, FALSE, "create time:[%" PRIu64 "]\n", t.qwCreateTime);
    ZepPrintf(TRUE, FALSE, "--------------end of file property----------------\n");
    ZepPrintf(TRUE, FALSE, "--------------asf stream property----------------\n");
    // i is the stream's position in the snapshot, counted from 0, and is printed beside its stream
    // number.
    int i = 0;
    for (const TAsfDebugStream& s : t.streams) {
        ZepPrintf(TRUE, FALSE, "Stream Number:[%u],  stream type:[%u]\n", s.dwNumber, s.dwType);
        // Type 1 is reported as video and type 0 as audio. Any other type prints no codec id.
        if (s.dwType == 1)
            ZepPrintf(TRUE, FALSE, "stream index:[%d],  video codec format ID:[%d]\n", i, static_cast<int>(s.dwCodecId));
        else if (s.dwType == 0)
            ZepPrintf(TRUE, FALSE, "stream index:[%d],  audio codec format ID:[%d]\n", i, static_cast<int>(s.dwCodecId));
        else
            ZepPrintf(TRUE, FALSE, "stream index:[%d],  the stream is not video or audio, not supported stream media\n",
                      i);
        ++i;
    }
    ZepPrintf(TRUE, FALSE, "-------------------end of stream property----------------\n");
    ZepPrintf(TRUE, FALSE, "------------------content description property----------------\n");
    ZepPrintf(TRUE, FALSE, "author:[%s] \n copyright:[%s]\n", t.author.c_str(), t.copyright.c_str());
    ZepPrintf(TRUE, FALSE, "description:[%s]\n title:[%s]\n", t.description.c_str(), t.title.c_str());
    ZepPrintf(TRUE, FALSE, "------------------end of contentdescriptionProperty------------\n");
}

// nIndex counts from 1, as asffileinfo prints it. With three files, 2 selects m_vFiles[1], while
// 0, a negative index or 4 sets and prints every file instead. The level is stored on each chosen
// file before printing, so it also steers that file's later prints.
void CAsfLib::DebugInfo(int nIndex, int nLevel) {
    std::lock_guard<std::mutex> lk(m_mtxTable);
    const int nCount = static_cast<int>(m_vFiles.size());
    ZepPrintf(TRUE, FALSE, "asflib reader interface: print all file info!\n");
    ZepPrintf(TRUE, FALSE, "total file: [%d], input file index:[%d]\n", nCount, nIndex);
    // Files stay listed until their close, which waits for this lock.
    if (nIndex >= 1 && nIndex <= nCount) {
        IAsfDebugFile* p = m_vFiles[static_cast<size_t>(nIndex - 1)].pFile;
        p->SetDebugLevel(nLevel);
        AsfPrintDebugInfo(*p, nLevel);
        return;
    }
    for (const TOpenFile& t : m_vFiles) {
        t.pFile->SetDebugLevel(nLevel);
        AsfPrintDebugInfo(*t.pFile, nLevel);
    }
}

// ---- commands ----

ZEP_API void asferrdebug() {
    // ToggleErrPrint returns the state after the flip, and that state picks the message.
    ZepPrintf(TRUE, FALSE, AsfLib().ToggleErrPrint() ? "asf err debug turn on\n" : "asf err debug turn off\n");
}

ZEP_API void asfmem(int n) {
    // Any positive n turns memory prints on; zero or a negative n turns them off.
    AsfLib().SetMemPrint(n > 0);
    ZepPrintf(TRUE, FALSE, n > 0 ? "[asflib] turn on mem print\n" : "[asflib] turn off mem print\n");
}

ZEP_API int setasfprint(int n) {
    // The level is returned unchanged, so the shell shows what was set.
    AsfLib().SetPrintLevel(n);
    return n;
}

ZEP_API int asffileinfo() {
    // Files are numbered from 1 in list order, the same numbering asfdebuginfo takes. The return
    // value is the count.
    const auto files = AsfLib().OpenFiles();
    ZepPrintf(TRUE, FALSE, "total file: [%d]\n", static_cast<int>(files.size()));
    int i = 1;
    for (const auto& t : files) ZepPrintf(TRUE, FALSE, "file index: [%d], file name: [%s]\n", i++, t.szPath);
    return static_cast<int>(files.size());
}

ZEP_API void asfdebuginfo(int nIndex, int nLevel) { AsfLib().DebugInfo(nIndex, nLevel); }

ZEP_API void asflibversion() {
    ZepPrintf(TRUE, FALSE, "ASF LIB Version: %s \n", ASFLIB_VERSION);
    // __TIME__ and __DATE__ give when this file was compiled; the remaining fields are fixed
    // strings.
    ZepPrintf(TRUE, FALSE, "compile time: %s, %s Version %s COMMIT_TIME %s VXM_BUILD %s\n", __TIME__, __DATE__,
              "AA5555AA", "no_date", "NVR");
}

ZEP_API void asflibhelp() {
    // The version lines come first, then each help line in array order.
    asflibversion();
    static constexpr const char* kHelp[] = {
        "asfmem( n )--------asf内存分配打印\n",
        "setasfprint( n )------asf其他打印\n",
        "---------------------asf lib help information--------------\n",
        "asflibversion()-------------------asf lib版本编译信息\n\n",
        "asffileinfo()---------------------asf打开的文件索引及文件名\n\n",
        "asfdebuginfo(s32 nIndex, s32 nLevel)--------------打印调试信息\n",
        "nIndex:\n",
        "读或写接口打开的文件对应的索引号,大于或小于文件数则打印所有文件\n",
        "如果用一个大于或小于文件数的索引打印了调试信息\n则关闭时也要用一个大于或小于的数来关闭打印\n",
        "nLevel:\n",
        "0 :------------不打印\n",
        "1 :------------播放设置参数打印\n",
        "2 :------------播放帧回调信息，帧间隔实时打印\n",
        "3 :------------播放原始码流打印\n",
        "4 :------------写文件传进的原始码流打印\n",
        "5 :------------查看是否生成索引\n",
        "6 :------------播放或写文件时asf文件头对象信息打印\n",
    };
    // Each line goes through a %s format so its text prints as it stands, and each line carries
    // its own line break.
    for (const char* sz : kHelp) ZepPrintf(TRUE, FALSE, "%s", sz);
}
