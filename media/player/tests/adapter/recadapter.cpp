// A plug-in adapter built apart from nexoplay: it implements every operation
// of IDevProxy and records the order number of the last one called, the sum
// of its integer and pointer arguments and its float argument. Each
// operation answers its own order number (GetPlayPos answers 0.625).
//
// Once RecAdapterKeepCalls(1) turned it on, every call is also kept, per operation, with a copy of its arguments as
// text tokens (recadapter.h reads them): integers in decimal, "f<value>" for
// a float, "s<hex>" for a string, "r<hex>" for the bytes of a record a
// pointer points to (a frame record is followed by its payload, a bitmap
// record by its image, a list of strings by one "s" token each), "p0" or
// "p1" for a null or other pointer (callbacks, user data, outputs).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "nexoplay/idevproxy.h"
#include "vxdecode/vxbasecodec.h"
#include "vxplay/vxvideoplay.h"

namespace {

// Floating arguments add nothing to the sum because Rec keeps them apart in m_fArg; a pointer adds
// its address as a number.
template <class T>
double Val(T x) {
    if constexpr (std::is_floating_point_v<T>) {
        return 0;
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<double>(reinterpret_cast<std::uintptr_t>(x));
    } else {
        return static_cast<double>(x);
    }
}

// Decimal text without std::to_string, whose digit table would be a unique
// symbol that keeps the library from unloading.
std::string Dec(long long v) {
    char s[32];
    // 32 bytes hold any long long: at most 19 digits, a sign and the NUL.
    std::snprintf(s, sizeof s, "%lld", v);
    return s;
}

// Two lowercase digits per byte, high half first: the byte 0x3A gives "3a", so n bytes give 2n
// characters.
std::string Hex(const void* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[b[i] >> 4]);
        s.push_back(kDigits[b[i] & 15]);
    }
    return s;
}

// The tokens of one argument.
template <class T>
std::string Tokens(T x) {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    // The order of the branches matters: floats first, then integers and enums, then the pointer
    // types that are copied, and any other pointer last, shown only as p0 or p1.
    if constexpr (std::is_floating_point_v<T>) {
        char s[48];
        // Nine significant digits keep a float exactly: 0.625 gives "f0.625".
        std::snprintf(s, sizeof s, "f%.9g", static_cast<double>(x));
        return s;
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        // Negative values keep their sign: -5 gives "-5".
        return Dec(static_cast<long long>(x));
    } else if constexpr (std::is_same_v<P, char>) {
        // The string's bytes without its terminating zero: "ab" gives "s6162"; a null string gives
        // "p0".
        return x ? "s" + Hex(x, std::strlen(x)) : "p0";
    } else if constexpr (std::is_same_v<P, tagRawData>) {
        if (!x) return "p0";
        // The record's bytes, then a second token with its payload; a null payload leaves that
        // token as a bare "r".
        return "r" + Hex(x, sizeof *x) + " r" + (x->m_pbyData ? Hex(x->m_pbyData, x->m_dwDataLen) : "");
    } else if constexpr (std::is_same_v<P, TVXOsdBmpParam>) {
        if (!x) return "p0";
        // Bitmap records follow the same pattern with their image of dwLength bytes.
        return "r" + Hex(x, sizeof *x) + " r" + (x->pBmp ? Hex(x->pBmp, x->dwLength) : "");
    } else if constexpr (std::is_same_v<P, TVXVPRect> || std::is_same_v<P, TModuConfig> ||
                         std::is_same_v<P, VX_OSD_MODECONFIG>) {
        // Rectangles and the two configuration records are copied alone, with no second token.
        return x ? "r" + Hex(x, sizeof *x) : "p0";
    } else {
        return x ? "p1" : "p0";
    }
}

// The calls of every adapter object of the process, per operation.
struct TCallLog {
    // Read without the lock on every call so that a disabled log costs nothing and touches no
    // argument.
    std::atomic<bool> bKeep{false};
    std::mutex cs;  // guards calls
    // Keyed by operation order number; each entry lists that operation's calls in the order they
    // were kept.
    std::map<int, std::vector<std::string>> calls;
};
TCallLog& Calls() {
    // A function-local static, built on its first use, shared by every adapter object of the
    // library.
    static TCallLog log;
    return log;
}

void KeepText(int nOrder, std::string text) {
    TCallLog& log = Calls();
    std::lock_guard lock(log.cs);
    log.calls[nOrder].push_back(std::move(text));
}

bool Keeping() { return Calls().bKeep.load(); }

template <class... A>
void Keep(int nOrder, A... args) {
    // With keeping off the arguments are never formatted, so pointers passed in are not read.
    if (!Keeping()) return;
    std::string text;
    ((text += (text.empty() ? "" : " ") + Tokens(args)), ...);
    KeepText(nOrder, std::move(text));
}

// A plain int, raised by each adapter destructor and read by RecAdapterDeleted.
int g_nDeleted = 0;  // objects destroyed through the interface's destructor

class CRecAdapter : public IDevProxy {
public:
    ~CRecAdapter() override { ++g_nDeleted; }
    // Each operation calls this with its order number and its arguments in declaration order.
    template <class... A>
    void Rec(int nOrder, A... args) {
        m_nOrder = nOrder;
        // Starting the fold at 0.0 gives 0 for an operation without arguments; OpenStream with a
        // pointer p, 10 and 20 sums to the address of p plus 30.
        m_dfSum = (0.0 + ... + Val(args));
        Keep(nOrder, args...);
        ((std::is_floating_point_v<A> ? (m_fArg = static_cast<float>(Val2(args)), 0) : 0), ...);
    }
    // Picks the float out of an argument pack; other arguments give 0 and do not reach m_fArg.
    template <class T>
    static double Val2(T x) {
        if constexpr (std::is_floating_point_v<T>) return x; else return 0;
    }

    int m_nOrder = -1;
    double m_dfSum = 0;
    // Changed only by calls with a float argument, so it keeps the previous float across other
    // calls.
    float m_fArg = 0;

    u32 GetVersion() override {
        Rec(1);
        return static_cast<u32>(1);
    }
    i32 GetFileHeadLen() override {
        Rec(2);
        return static_cast<i32>(2);
    }
    u32 GetLastError() override {
        Rec(3);
        return static_cast<u32>(3);
    }
    BOOL32 OpenStream(void* pFileHead, u32 dwHeadLen, u32 dwBufSize) override {
        // The three arguments become "p0" or "p1", then the two lengths in decimal.
        Rec(4, pFileHead, dwHeadLen, dwBufSize);
        return static_cast<BOOL32>(4);
    }
    BOOL32 SetStreamMode(i32 nMode) override {
        Rec(5, nMode);
        return static_cast<BOOL32>(5);
    }
    BOOL32 CachedDataTime(i32 nTimeLen, i32 nBufLen) override {
        Rec(6, nTimeLen, nBufLen);
        return static_cast<BOOL32>(6);
    }
    BOOL32 StopStream() override {
        Rec(7);
        return static_cast<BOOL32>(7);
    }
    BOOL32 PlaySound() override {
        Rec(8);
        return static_cast<BOOL32>(8);
    }
    // Written by hand because a list of strings needs one token per entry: the count comes first,
    // then an "s" token for each device; a null list leaves only the count.
    BOOL32 PlaySoundEx(const char** ppszDevices, i32 nCount) override {
        m_nOrder = 9;
        m_dfSum = Val(ppszDevices) + nCount;
        if (Keeping()) {
            std::string text = Dec(nCount);
            for (i32 i = 0; ppszDevices && i < nCount; ++i) text += " " + Tokens(ppszDevices[i]);
            KeepText(9, std::move(text));
        }
        return static_cast<BOOL32>(9);
    }
    BOOL32 StopSound() override {
        Rec(10);
        return static_cast<BOOL32>(10);
    }
    BOOL32 SetTSSampleRate(i32 nStreamKind, i32 nRate) override {
        Rec(11, nStreamKind, nRate);
        return static_cast<BOOL32>(11);
    }
    BOOL32 StartFile(const char* szFileName) override {
        Rec(12, szFileName);
        return static_cast<BOOL32>(12);
    }
    BOOL32 StopFile() override {
        Rec(13);
        return static_cast<BOOL32>(13);
    }
    BOOL32 PlayWndStart(DUDOVO_HWND hWnd) override {
        Rec(14, hWnd);
        return static_cast<BOOL32>(14);
    }
    BOOL32 PlayWndStop() override {
        Rec(15);
        return static_cast<BOOL32>(15);
    }
    BOOL32 SetPlayTime(i32 nTime) override {
        Rec(16, nTime);
        return static_cast<BOOL32>(16);
    }
    BOOL32 SetPlayPos(float fRelativePos) override {
        // The position goes to m_fArg and is kept as an "f" token; it adds nothing to m_dfSum.
        Rec(17, fRelativePos);
        return static_cast<BOOL32>(17);
    }
    i32 GetTotalFrameNum() override {
        Rec(18);
        return static_cast<i32>(18);
    }
    i32 GetTotalTime() override {
        Rec(19);
        return static_cast<i32>(19);
    }
    BOOL32 SetFileEndCB(PFN_DUDOVO_Callback pfn, void* pUser) override {
        Rec(20, pfn, pUser);
        return static_cast<BOOL32>(20);
    }
    BOOL32 SetRunTimeInfoCallBack(PFN_DUDOVO_Callback pfn, void* pUser) override {
        Rec(21, pfn, pUser);
        return static_cast<BOOL32>(21);
    }
    BOOL32 GetKeyFramePos(i32 nValue, i32 nKind, void* pPos) override {
        Rec(22, nValue, nKind, pPos);
        return static_cast<BOOL32>(22);
    }
    BOOL32 GetNextKeyFramePos(i32 nValue, i32 nKind, void* pPos) override {
        Rec(23, nValue, nKind, pPos);
        return static_cast<BOOL32>(23);
    }
    i32 GetCurrentFrameRate() override {
        Rec(24);
        return static_cast<i32>(24);
    }
    float GetPlayPos() override {
        Rec(25);
        // 0.625 is five eighths, exact as a float, so callers can compare it without tolerance.
        return 0.625f;
    }
    i32 GetPlayTime() override {
        Rec(26);
        return static_cast<i32>(26);
    }
    i32 GetPlayedFrames() override {
        Rec(27);
        return static_cast<i32>(27);
    }
    i32 GetSourceBufferRemain(i32 nBufKind) override {
        Rec(28, nBufKind);
        return static_cast<i32>(28);
    }
    BOOL32 StartLocalRecord(const char* szFileName) override {
        Rec(29, szFileName);
        return static_cast<BOOL32>(29);
    }
    BOOL32 StartLocalRecordExt(const char* szFileName, i32 nRecordType, i32 nStreamType, i32 nMaxFileLen, BOOL32 bFirstVideoFrame, BOOL32 bHeader) override {
        // Six arguments kept in order: the file name as an "s" token, then five integers.
        Rec(30, szFileName, nRecordType, nStreamType, nMaxFileLen, bFirstVideoFrame, bHeader);
        return static_cast<BOOL32>(30);
    }
    BOOL32 StopLocalRecord() override {
        Rec(31);
        return static_cast<BOOL32>(31);
    }
    BOOL32 SetAudioVolume(i32 nVolume) override {
        Rec(32, nVolume);
        return static_cast<BOOL32>(32);
    }
    i32 GetAudioVolume() override {
        Rec(33);
        return static_cast<i32>(33);
    }
    BOOL32 SetAudioMutex(BOOL32 bMute) override {
        Rec(34, bMute);
        return static_cast<BOOL32>(34);
    }
    BOOL32 AdjustWaveAudio(i32 nCoefficient) override {
        Rec(35, nCoefficient);
        return static_cast<BOOL32>(35);
    }
    BOOL32 EnableMixerAudio(BOOL32 bEnable) override {
        Rec(36, bEnable);
        return static_cast<BOOL32>(36);
    }
    BOOL32 SetAudioStream(i32 nStream) override {
        Rec(37, nStream);
        return static_cast<BOOL32>(37);
    }
    BOOL32 SyncToAudio(BOOL32 bOn, i32 nStampKind) override {
        Rec(38, bOn, nStampKind);
        return static_cast<BOOL32>(38);
    }
    BOOL32 NotifyRtpNTP(i32 nStream, u32 dwRtpStamp, u32 dwNtpFraction, u32 dwNtpSeconds) override {
        // Four numbers, so m_dfSum is their exact sum as long as it stays below 2^53.
        Rec(39, nStream, dwRtpStamp, dwNtpFraction, dwNtpSeconds);
        return static_cast<BOOL32>(39);
    }
    BOOL32 SetMrtcRecvState(TMrtcRecvState* pState) override {
        Rec(40, pState);
        return static_cast<BOOL32>(40);
    }
    BOOL32 Snapshot(i32 nValue) override {
        Rec(41, nValue);
        return static_cast<BOOL32>(41);
    }
    BOOL32 SaveSnapshot(const char* szFileName, i32 nPicType) override {
        Rec(42, szFileName, nPicType);
        return static_cast<BOOL32>(42);
    }
    BOOL32 GetBmp(u8* pBuf, i32 nSize, i32* pnWritten) override {
        // The buffer and the written-size output are kept only as p tokens, never read.
        Rec(43, pBuf, nSize, pnWritten);
        return static_cast<BOOL32>(43);
    }
    BOOL32 CatchResizePic(const char* szFileName, i32 nWidth, i32 nHeight, i32 nPicType) override {
        Rec(44, szFileName, nWidth, nHeight, nPicType);
        return static_cast<BOOL32>(44);
    }
    BOOL32 SetDrawCallBack(PFN_DUDOVO_Callback pfn, void* pUser) override {
        Rec(45, pfn, pUser);
        return static_cast<BOOL32>(45);
    }
    BOOL32 SetPlaySpeed(i32 nSpeed) override {
        Rec(46, nSpeed);
        return static_cast<BOOL32>(46);
    }
    BOOL32 SetDecodeFrameType(i32 nType) override {
        Rec(47, nType);
        return static_cast<BOOL32>(47);
    }
    BOOL32 GetDecodeFrameType(i32* pnType) override {
        Rec(48, pnType);
        return static_cast<BOOL32>(48);
    }
    BOOL32 SetDecodeState(i32 nType, void* pRecord) override {
        Rec(49, nType, pRecord);
        return static_cast<BOOL32>(49);
    }
    BOOL32 Fast() override {
        Rec(50);
        return static_cast<BOOL32>(50);
    }
    BOOL32 Slow() override {
        Rec(51);
        return static_cast<BOOL32>(51);
    }
    BOOL32 SetPlayPause(BOOL32 bPause) override {
        Rec(52, bPause);
        return static_cast<BOOL32>(52);
    }
    BOOL32 OneByOne() override {
        Rec(53);
        return static_cast<BOOL32>(53);
    }
    BOOL32 PlayOneBack() override {
        Rec(54);
        return static_cast<BOOL32>(54);
    }
    BOOL32 RevertPlay() override {
        Rec(55);
        return static_cast<BOOL32>(55);
    }
    BOOL32 SetReversePlay(BOOL32 bOn, i32 nValue, BOOL32 bAllFrames, i32 nStreamMode) override {
        Rec(56, bOn, nValue, bAllFrames, nStreamMode);
        return static_cast<BOOL32>(56);
    }
    BOOL32 SetAllocateMMCallback(PFN_DUDOVO_Callback pfn, void* pUser) override {
        Rec(57, pfn, pUser);
        return static_cast<BOOL32>(57);
    }
    BOOL32 SetYUVDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 nKind) override {
        Rec(58, pfn, pUser, nKind);
        return static_cast<BOOL32>(58);
    }
    BOOL32 SetYUVDataCallbackEx(PFN_DUDOVO_YUVDataCallbackEx pfn, void* pUser) override {
        Rec(59, pfn, pUser);
        return static_cast<BOOL32>(59);
    }
    BOOL32 SetDecInfoCallback(PFN_DUDOVO_Callback pfn, void* pUser) override {
        Rec(60, pfn, pUser);
        return static_cast<BOOL32>(60);
    }
    BOOL32 SetReEncodeCallback(PFN_DUDOVO_Callback pfn, void* pUser) override {
        Rec(61, pfn, pUser);
        return static_cast<BOOL32>(61);
    }
    BOOL32 SetPCMDataCallback(PFN_DUDOVO_Callback pfn, void* pUser, i32 nValue) override {
        Rec(62, pfn, pUser, nValue);
        return static_cast<BOOL32>(62);
    }
    BOOL32 SetRawDataCallback(PFN_DUDOVO_Callback pfn, void* pUser) override {
        Rec(63, pfn, pUser);
        return static_cast<BOOL32>(63);
    }
    BOOL32 SetEncTypeChangeCallBack(PFN_DUDOVO_Callback pfn, void* pUser) override {
        Rec(64, pfn, pUser);
        return static_cast<BOOL32>(64);
    }
    // Written by hand because the buffer has no record type: dwLen bytes of it become an "r"
    // token, followed by the length and the sequence number.
    BOOL32 InputStreamData(u8* pData, u32 dwLen, u32 dwPacketSeq) override {
        m_nOrder = 65;
        m_dfSum = Val(pData) + dwLen + dwPacketSeq;
        if (Keeping())
            KeepText(65, (pData ? "r" + Hex(pData, dwLen) : std::string("p0")) + " " + Dec(dwLen) + " " +
                             Dec(dwPacketSeq));
        return static_cast<BOOL32>(65);
    }
    BOOL32 InputVideoData(tagRawData* pFrame) override {
        Rec(66, pFrame);
        return static_cast<BOOL32>(66);
    }
    BOOL32 SetSourceCallback(void* pValue1, void* pValue2, void* pValue3) override {
        Rec(67, pValue1, pValue2, pValue3);
        return static_cast<BOOL32>(67);
    }
    BOOL32 InputVideoDataExt(void* pValue1, void* pValue2) override {
        Rec(68, pValue1, pValue2);
        return static_cast<BOOL32>(68);
    }
    BOOL32 InputAudioData(tagRawData* pFrame) override {
        Rec(69, pFrame);
        return static_cast<BOOL32>(69);
    }
    BOOL32 GetColor(i32 nRegion, i32* pnBrightness, i32* pnContrast, i32* pnSaturation, i32* pnHue) override {
        // The four outputs are kept only as p tokens, never written.
        Rec(70, nRegion, pnBrightness, pnContrast, pnSaturation, pnHue);
        return static_cast<BOOL32>(70);
    }
    BOOL32 SetColor(i32 nRegion, i32 nBrightness, i32 nContrast, i32 nSaturation, i32 nHue) override {
        Rec(71, nRegion, nBrightness, nContrast, nSaturation, nHue);
        return static_cast<BOOL32>(71);
    }
    BOOL32 SetDisplayRegion(i32 nRegion, TVXVPRect* pRect, DUDOVO_HWND hWnd, BOOL32 bEnable) override {
        // The rectangle is copied into an "r" token; a null rectangle gives "p0".
        Rec(72, nRegion, pRect, hWnd, bEnable);
        return static_cast<BOOL32>(72);
    }
    BOOL32 RefreshPlay(i32 nRegion) override {
        Rec(73, nRegion);
        return static_cast<BOOL32>(73);
    }
    BOOL32 VerticalSyncEnable(BOOL32 bEnable) override {
        Rec(74, bEnable);
        return static_cast<BOOL32>(74);
    }
    BOOL32 GetPictureSize(i32* pnWidth, i32* pnHeight) override {
        Rec(75, pnWidth, pnHeight);
        return static_cast<BOOL32>(75);
    }
    BOOL32 SetRotateAngle(i32 nAngle) override {
        Rec(76, nAngle);
        return static_cast<BOOL32>(76);
    }
    BOOL32 GetDecoderStatis(TVxvDecStatis* pStatis) override {
        Rec(77, pStatis);
        return static_cast<BOOL32>(77);
    }
    BOOL32 GetDecoderStatisEx(TVxvDecStatisEx* pStatis) override {
        Rec(78, pStatis);
        return static_cast<BOOL32>(78);
    }
    BOOL32 DenoiseFilter(BOOL32 bEnable, i32 nLevel) override {
        Rec(79, bEnable, nLevel);
        return static_cast<BOOL32>(79);
    }
    BOOL32 ResetBuffer(i32 nBufKind) override {
        Rec(80, nBufKind);
        return static_cast<BOOL32>(80);
    }
    BOOL32 SetDecoderMode(i32 nMode) override {
        Rec(81, nMode);
        return static_cast<BOOL32>(81);
    }
    BOOL32 EnableHwAcceleration(BOOL32 bEnable) override {
        Rec(82, bEnable);
        return static_cast<BOOL32>(82);
    }
    BOOL32 SetDecodeDelay(i32 nVideoStart, i32 nVideoFast, i32 nAudioStart, i32 nAudioMax) override {
        Rec(83, nVideoStart, nVideoFast, nAudioStart, nAudioMax);
        return static_cast<BOOL32>(83);
    }
    // Written by hand: the parameter block is copied as sizeof(__tVXFrameInfo) bytes whatever
    // nKind is, and nKind follows in decimal.
    BOOL32 ConfigReEncode(void* pParam, i32 nKind) override {
        m_nOrder = 84;
        m_dfSum = Val(pParam) + nKind;
        if (Keeping())
            KeepText(84, (pParam ? "r" + Hex(pParam, sizeof(__tVXFrameInfo)) : std::string("p0")) + " " +
                             Dec(nKind));
        return static_cast<BOOL32>(84);
    }
    BOOL32 SetOsdParam(TVXOsdBmpParam* pParam, BOOL32 bOn) override {
        // The bitmap record is kept with its image as two "r" tokens, then the flag.
        Rec(85, pParam, bOn);
        return static_cast<BOOL32>(85);
    }
    BOOL32 SetOsdParamEx(VX_OSD_MODECONFIG* pConfig) override {
        Rec(86, pConfig);
        return static_cast<BOOL32>(86);
    }
    BOOL32 SetModuConfig(i32 nBits, TModuConfig* pConfig, i32 nValue) override {
        // The modulation record is copied as bytes between the two integers.
        Rec(87, nBits, pConfig, nValue);
        return static_cast<BOOL32>(87);
    }
    BOOL32 SetModuRegion(i32 nRegion, TVXVPRect* pRect) override {
        Rec(88, nRegion, pRect);
        return static_cast<BOOL32>(88);
    }
    BOOL32 GetModuConfig(i32* pnBits, TModuConfig* pConfig) override {
        Rec(89, pnBits, pConfig);
        return static_cast<BOOL32>(89);
    }
    BOOL32 GetOsdParam(i32 nIndex, const char* szPath, DUDOVO_HWND* phWnd, i32* pnEnabled, i32* pnFlags) override {
        // The path string is copied as an "s" token; the three outputs give only p tokens.
        Rec(90, nIndex, szPath, phWnd, pnEnabled, pnFlags);
        return static_cast<BOOL32>(90);
    }
    BOOL32 GetDisplayBuf(i32* pnCount, i32* pnFilled) override {
        Rec(91, pnCount, pnFilled);
        return static_cast<BOOL32>(91);
    }
    BOOL32 SetDisplayBuf(i32 nCount) override {
        Rec(92, nCount);
        return static_cast<BOOL32>(92);
    }
    BOOL32 SetDemuxAdpcm(BOOL32 bDemux) override {
        Rec(93, bDemux);
        return static_cast<BOOL32>(93);
    }
    BOOL32 GetDemuxAdpcm(BOOL32* pbDemux) override {
        Rec(94, pbDemux);
        return static_cast<BOOL32>(94);
    }
    BOOL32 ConfigRenderState(i32 nItem, i32 nState) override {
        Rec(95, nItem, nState);
        return static_cast<BOOL32>(95);
    }
    BOOL32 ResetTimeStamp(i32 nKind) override {
        Rec(96, nKind);
        return static_cast<BOOL32>(96);
    }
    i32 SetPort(i32 nPort) override {
        Rec(97, nPort);
        return static_cast<i32>(97);
    }
    BOOL32 SetVKEK(tagExtVkekInfo* pVkek) override {
        // Any record type not listed in Tokens, such as this one, shows only as "p0" or "p1".
        Rec(98, pVkek);
        return static_cast<BOOL32>(98);
    }
};

}  // namespace

// Exported with C names so a loader can find them by name; each object comes from new here and
// must go back through deleteDecode.
extern "C" __attribute__((visibility("default"))) IDevProxy* createDecoder() { return new CRecAdapter; }
extern "C" __attribute__((visibility("default"))) void deleteDecode(IDevProxy* p) {
#ifdef RECADAPTER_CLEARS_HANDLE
    // A caller that reads the module handle only now finds nothing to unload.
    p->m_hModule = nullptr;
#endif
    // Deletes through the interface pointer; the overriding destructor raises the count
    // RecAdapterDeleted reports.
    delete p;
}
extern "C" __attribute__((visibility("default"))) int RecAdapterDeleted() { return g_nDeleted; }
// What the last call recorded.
extern "C" __attribute__((visibility("default"))) void RecAdapterLastCall(IDevProxy* p, int* pnOrder, double* pdfSum,
                                                                       float* pfArg) {
    // p must come from createDecoder of this library, and all three outputs must point to valid
    // storage.
    auto* r = static_cast<CRecAdapter*>(p);
    *pnOrder = r->m_nOrder;
    *pdfSum = r->m_dfSum;
    *pfArg = r->m_fArg;
}
// The calls kept of operation nOrder: their count, and the text of call
// nIndex copied into pBuf (at most nLen bytes with its zero); answers the
// text's length, -1 for no such call.
extern "C" __attribute__((visibility("default"))) int RecAdapterCallCount(int nOrder) {
    TCallLog& log = Calls();
    std::lock_guard lock(log.cs);
    const auto it = log.calls.find(nOrder);
    // An order number that was never kept answers 0.
    return it == log.calls.end() ? 0 : static_cast<int>(it->second.size());
}
extern "C" __attribute__((visibility("default"))) int RecAdapterCallText(int nOrder, int nIndex, char* pBuf,
                                                                       int nLen) {
    TCallLog& log = Calls();
    std::lock_guard lock(log.cs);
    const auto it = log.calls.find(nOrder);
    // An unknown operation or an index outside its calls answers -1.
    if (it == log.calls.end() || nIndex < 0 || nIndex >= static_cast<int>(it->second.size())) return -1;
    const std::string& text = it->second[static_cast<size_t>(nIndex)];
    if (pBuf && nLen > 0) {
        // Truncates to fit the buffer: text "12 34" with nLen 3 copies "12" and a zero and still
        // answers 5, so a result of nLen or more means the copy was cut.
        const size_t n = std::min(text.size(), static_cast<size_t>(nLen - 1));
        std::memcpy(pBuf, text.data(), n);
        pBuf[n] = 0;
    }
    // With a null buffer or nLen of 0 or less only the length is answered, which lets callers size
    // a buffer first.
    return static_cast<int>(text.size());
}
// Turns the keeping of calls on (1) or off (0): off at load, so callers
// passing made-up pointers are safe.
extern "C" __attribute__((visibility("default"))) void RecAdapterKeepCalls(int bOn) { Calls().bKeep = bOn != 0; }
// Forgets every kept call.
extern "C" __attribute__((visibility("default"))) void RecAdapterClearCalls() {
    TCallLog& log = Calls();
    std::lock_guard lock(log.cs);
    // The keeping switch stays as it was; only the texts are dropped.
    log.calls.clear();
}
