// A GA/T 669 vendor decoder library for the tests: every GAT669_* call is
// recorded with its arguments; answers are 1 unless the test sets others.
// With a decode callback registered, each input "decodes" on a thread of the
// library into the next of an I420, YV12 and ARGB picture of the stream's
// size and a block of PCM. Play draws the test picture into the window with
// Xlib's XPutImage.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gat669api.h"
#include "testctl.h"

// Last: its macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#define VENDOR_API extern "C" __attribute__((visibility("default")))

namespace {

// data holds a copy of an InputVideoData payload; it stays empty for other calls and under
// DropData.
struct TRec {
    std::string name;
    TGat669TestCall call;
    std::vector<unsigned char> data;
};

struct TPortState {
    PFN_GAT669_DecCallBack pfn = nullptr;
    void* pUser = nullptr;
    int nWidth = kVendorDefaultWidth;
    int nHeight = kVendorDefaultHeight;
    // Cycles 0 to 3, which index I420, YV12, ARGB and PCM in DecodeOne.
    int nNext = 0;  // next kind in the decode cycle
    // The decodes of this port that are queued or still running; Drain waits for 0.
    int nPending = 0;
};

// All state of the library; cs guards it, cv signals the decode thread and
// the drains.
struct TVendor {
    std::mutex cs;
    std::condition_variable cv;
    std::vector<TRec> recs;
    std::map<std::string, long long> answers;
    std::map<int, TPortState> ports;
    std::deque<std::pair<int, int>> queue;  // port, kind
    std::thread decoder;
    bool bQuit = false;
    // The port whose callback is running, or -1 when none is.
    int nInCallback = -1;

    // The static state dies at library unload; the quit flag is set under the lock so the thread's
    // wait cannot miss it, then the thread is joined.
    ~TVendor() {
        {
            std::lock_guard lock(cs);
            bQuit = true;
        }
        cv.notify_all();
        if (decoder.joinable()) decoder.join();
    }
};
TVendor& V() {
    static TVendor v;
    return v;
}

long long Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Unset functions answer 1; the value getters pass 0 as their default.
long long Answer(const std::string& name, long long def = 1) {
    TVendor& v = V();
    std::lock_guard lock(v.cs);
    auto it = v.answers.find(name);
    return it == v.answers.end() ? def : it->second;
}

void Record(const char* name, int port, long long a = 0, long long b = 0, const unsigned char* data = nullptr,
            unsigned len = 0) {
    TVendor& v = V();
    std::lock_guard lock(v.cs);
    TRec r{name, TGat669TestCall{port, a, b, Now()}, {}};
    // The presence of "DropData", whatever its value, stops payload copies.
    if (data && v.answers.count("DropData") == 0) r.data.assign(data, data + len);
    v.recs.push_back(std::move(r));
}

// Records the call, then answers it; each step takes the lock on its own.
int Call(const char* name, int port, long long a = 0, long long b = 0) {
    Record(name, port, a, b);
    return static_cast<int>(Answer(name));
}

void DecodeOne(int port, int kind, PFN_GAT669_DecCallBack pfn, void* user, int w, int h, int stamp) {
    static const int kTypes[] = {GAT669_FRAME_I420, GAT669_FRAME_YV12, GAT669_FRAME_ARGB, GAT669_FRAME_PCM};
    TGat669FrameInfo info{kTypes[kind], {}};
    std::vector<char> buf;
    if (info.nType == GAT669_FRAME_PCM) {
        // PCM is 640 zero bytes described as 8000, 16 and 1.
        buf.assign(640, 0);
        info.anValue[0] = 8000;
        info.anValue[1] = 16;
        info.anValue[2] = 1;
    } else {
        // ARGB takes w*h*4 bytes and the planar formats w*h*3/2; for example, at 64x48 that is
        // 12288 and 4608 bytes.
        buf.assign(info.nType == GAT669_FRAME_ARGB ? static_cast<std::size_t>(w) * h * 4
                                                   : static_cast<std::size_t>(w) * h * 3 / 2,
                   0x55);
        info.anValue[0] = 1;
        info.anValue[1] = 25;
        info.anValue[2] = w;
        info.anValue[3] = h;
        info.anValue[4] = stamp;
    }
    pfn(port, buf.data(), static_cast<int>(buf.size()), &info, user);
}

void DecoderLoop() {
    TVendor& v = V();
    std::unique_lock lock(v.cs);
    // Each decode first lowers the stamp by 40, so the stamps run -80, -120 and so on.
    int stamp = -40;
    for (;;) {
        v.cv.wait(lock, [&] { return v.bQuit || !v.queue.empty(); });
        if (v.bQuit) return;
        auto [port, kind] = v.queue.front();
        v.queue.pop_front();
        TPortState& ps = v.ports[port];
        // The callback, its user value and the size are copied under the lock, because the lock is
        // released during the call.
        const auto pfn = ps.pfn;
        void* user = ps.pUser;
        const int w = ps.nWidth, h = ps.nHeight;
        // Set before unlocking, so Drain cannot see the port idle while its callback runs.
        v.nInCallback = port;
        stamp -= 40;  // negative stamps: the sign must survive
        // Calling outside the lock lets the callback reenter the library, for example through
        // Record, without deadlocking.
        lock.unlock();
        if (pfn) DecodeOne(port, kind, pfn, user, w, h, stamp);
        lock.lock();
        v.nInCallback = -1;
        // Counted down only after the callback returned; notify_all wakes the drains.
        --v.ports[port].nPending;
        v.cv.notify_all();
    }
}

// Waits until no decode of the port is queued or running.
void Drain(int port) {
    TVendor& v = V();
    std::unique_lock lock(v.cs);
    // Both conditions are needed: nPending falls only after the callback, and nInCallback covers
    // the call itself.
    v.cv.wait(lock, [&] { return v.ports[port].nPending == 0 && v.nInCallback != port; });
}

void DrawTestPicture(GAT669_HWND hWnd, int w, int h) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const int scr = DefaultScreen(d);
    // malloc, because XDestroyImage frees the pixels itself.
    auto* pixels = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4));
    for (int i = 0; i < w * h; ++i) {
        // Memory order is B, G, R, then 0 for each 32-bit pixel.
        pixels[i * 4] = static_cast<char>(kVendorB);
        pixels[i * 4 + 1] = static_cast<char>(kVendorG);
        pixels[i * 4 + 2] = static_cast<char>(kVendorR);
        pixels[i * 4 + 3] = 0;
    }
    XImage* img = XCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap, 0,
                               pixels, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    if (img) {
        GC gc = XCreateGC(d, hWnd, 0, nullptr);
        XPutImage(d, hWnd, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        // XSync makes the picture reach the window before the display closes.
        XSync(d, False);
        XFreeGC(d, gc);
        XDestroyImage(img);  // frees the pixels
    } else {
        // Without an image nothing took the pixels, so they are freed here.
        std::free(pixels);
    }
    XCloseDisplay(d);
}

}  // namespace

#ifndef GAT669_TEST_NO_INIT
// Built with GAT669_TEST_NO_INIT, the library has no Init.
VENDOR_API int GAT669_Init() { return Call("Init", -1); }
#endif
VENDOR_API int GAT669_Clear() { return Call("Clear", -1); }

VENDOR_API int GAT669_OpenStream(int nPort, void* pHead, unsigned dwHeadLen, unsigned dwBufSize) {
    // The head's first 8 bytes are read as two uint32 values, width then height; a shorter head
    // keeps 64x48.
    if (pHead && dwHeadLen >= 8) {
        std::uint32_t wh[2];
        std::memcpy(wh, pHead, 8);
        std::lock_guard lock(V().cs);
        V().ports[nPort].nWidth = static_cast<int>(wh[0]);
        V().ports[nPort].nHeight = static_cast<int>(wh[1]);
    }
    return Call("OpenStream", nPort, dwHeadLen, dwBufSize);
}

VENDOR_API int GAT669_Play(int nPort, GAT669_HWND hWnd) {
    int w = kVendorDefaultWidth, h = kVendorDefaultHeight;
    {
        std::lock_guard lock(V().cs);
        w = V().ports[nPort].nWidth;
        h = V().ports[nPort].nHeight;
    }
    // The size is read before the call; the picture is drawn only when the answer is 1 and the
    // window is nonzero.
    const int ret = Call("Play", nPort, static_cast<long long>(hWnd));
    if (ret == 1 && hWnd) DrawTestPicture(hWnd, w, h);
    return ret;
}

VENDOR_API int GAT669_ChangePlayWnd(int nPort, GAT669_HWND hWnd) {
    return Call("ChangePlayWnd", nPort, static_cast<long long>(hWnd));
}

VENDOR_API int GAT669_InputVideoData(int nPort, unsigned char* pData, unsigned dwLen) {
    long long first = 0;
    // a holds the payload's first 8 bytes, or 0 when it is shorter; b holds the length.
    if (pData && dwLen >= 8) std::memcpy(&first, pData, 8);
    Record("InputVideoData", nPort, first, dwLen, pData, dwLen);
    const int ret = static_cast<int>(Answer("InputVideoData"));
    if (ret == 1) {
        TVendor& v = V();
        std::lock_guard lock(v.cs);
        TPortState& ps = v.ports[nPort];
        // A decode is queued only with a callback set and an answer of 1.
        if (ps.pfn) {
            v.queue.emplace_back(nPort, ps.nNext);
            ps.nNext = (ps.nNext + 1) % 4;
            ++ps.nPending;
            // The decode thread starts on the first queued input.
            if (!v.decoder.joinable()) v.decoder = std::thread(DecoderLoop);
            v.cv.notify_all();
        }
    }
    return ret;
}

VENDOR_API int GAT669_InputAudioData(int nPort, unsigned char*, unsigned dwLen) {
    // Audio is only recorded and never decoded.
    return Call("InputAudioData", nPort, 0, dwLen);
}

VENDOR_API int GAT669_CloseStream(int nPort) {
    // Draining first means no callback for the port runs after CloseStream returns.
    Drain(nPort);
    return Call("CloseStream", nPort);
}

VENDOR_API int GAT669_SetDecCallBack(int nPort, PFN_GAT669_DecCallBack pfn, void* pUser) {
    const int ret = Call("SetDecCallBack", nPort, pfn ? 1 : 0);
    // A refused answer leaves the callback unchanged.
    if (ret != 1) return ret;
    // Clearing waits for pending decodes, which still use the old callback, so none runs after the
    // call returns.
    if (!pfn) Drain(nPort);
    std::lock_guard lock(V().cs);
    V().ports[nPort].pfn = pfn;
    V().ports[nPort].pUser = pUser;
    return ret;
}

VENDOR_API unsigned GAT669_GetSdkVersion() { return static_cast<unsigned>(Call("GetSdkVersion", -1)); }

VENDOR_API int GAT669_GetLastError(char* szText, int nSize) {
    Record("GetLastError", -1, nSize);
    // Returns the "LastError" value, 0 by default; the text is always the same.
    if (szText && nSize > 0) std::snprintf(szText, static_cast<std::size_t>(nSize), "%s", "test vendor error");
    return static_cast<int>(Answer("LastError", 0));
}

VENDOR_API int GAT669_StartDataRecord(int nPort, const char*) { return Call("StartDataRecord", nPort); }
VENDOR_API int GAT669_StopDataRecord(int nPort) { return Call("StopDataRecord", nPort); }
VENDOR_API int GAT669_OpenFile(int nPort, const char*) { return Call("OpenFile", nPort); }
VENDOR_API int GAT669_CloseFile(int nPort) { return Call("CloseFile", nPort); }
VENDOR_API int GAT669_Pause(int nPort, int bPause) { return Call("Pause", nPort, bPause); }
VENDOR_API int GAT669_ReplaySpeed(int nPort, int nSpeed) { return Call("ReplaySpeed", nPort, nSpeed); }
VENDOR_API int GAT669_OneByOneBegin(int nPort) { return Call("OneByOneBegin", nPort); }
VENDOR_API int GAT669_OneByOneEnd(int nPort) { return Call("OneByOneEnd", nPort); }
VENDOR_API int GAT669_OneByOne(int nPort) { return Call("OneByOne", nPort); }

VENDOR_API unsigned GAT669_GetRecordTime(int nPort) {
    Record("GetRecordTime", nPort);
    return static_cast<unsigned>(Answer("RecordTime", 0));
}

VENDOR_API int GAT669_SetReplayPos(int nPort, unsigned dwSeconds) { return Call("SetReplayPos", nPort, dwSeconds); }

VENDOR_API unsigned GAT669_GetReplayPos(int nPort) {
    Record("GetReplayPos", nPort);
    return static_cast<unsigned>(Answer("ReplayPos", 0));
}

VENDOR_API int GAT669_Stop(int nPort) { return Call("Stop", nPort); }
VENDOR_API int GAT669_SnapShot(int nPort, const char*, int nType) { return Call("SnapShot", nPort, nType); }
VENDOR_API int GAT669_SetAudioMute(int nPort, int bMute) { return Call("SetAudioMute", nPort, bMute); }
VENDOR_API int GAT669_SetAudioVolume(int nPort, int nVolume) { return Call("SetAudioVolume", nPort, nVolume); }
VENDOR_API int GAT669_SetStreamOpenMode(int nPort, int nMode) { return Call("SetStreamOpenMode", nPort, nMode); }
VENDOR_API int GAT669_ReSetBuffer(int nPort) { return Call("ReSetBuffer", nPort); }

VENDOR_API int GAT669_SetZoomWnd(int nPort, GAT669_HWND hWnd, TVXVPRect*, int nRegion, int bEnable) {
    // b packs the region and the flag; for example, region 2 enabled gives 21.
    return Call("SetZoomWnd", nPort, static_cast<long long>(hWnd), nRegion * 10 + bEnable);
}

VENDOR_API int GAT669_GetBuffValue(int nPort, int nKind) { return Call("GetBuffValue", nPort, nKind); }

// ---- control

VENDOR_API void Gat669TestReset() {
    TVendor& v = V();
    // Clears the calls and answers but not the port state, the queue or the decode thread.
    std::lock_guard lock(v.cs);
    v.recs.clear();
    v.answers.clear();
}

VENDOR_API void Gat669TestSet(const char* szName, long long value) {
    std::lock_guard lock(V().cs);
    V().answers[szName] = value;
}

VENDOR_API int Gat669TestCount(const char* szName) {
    TVendor& v = V();
    std::lock_guard lock(v.cs);
    int n = 0;
    for (const TRec& r : v.recs) n += r.name == szName ? 1 : 0;
    return n;
}

VENDOR_API int Gat669TestCall(const char* szName, int nth, TGat669TestCall* pCall) {
    TVendor& v = V();
    std::lock_guard lock(v.cs);
    std::vector<const TRec*> found;
    for (const TRec& r : v.recs)
        if (r.name == szName) found.push_back(&r);
    // nth -1 picks the last call with that name.
    if (nth < 0) nth = static_cast<int>(found.size()) - 1;
    // Returns 0 and leaves *pCall untouched when no such call exists.
    if (nth < 0 || nth >= static_cast<int>(found.size())) return 0;
    *pCall = found[static_cast<std::size_t>(nth)]->call;
    return 1;
}

VENDOR_API int Gat669TestData(int nth, unsigned char* pBuf, int nCap) {
    TVendor& v = V();
    std::lock_guard lock(v.cs);
    int i = 0;
    for (const TRec& r : v.recs) {
        // nth counts only InputVideoData records.
        if (r.name != "InputVideoData" || i++ != nth) continue;
        const int n = std::min(nCap, static_cast<int>(r.data.size()));
        // Copies at most nCap bytes, but returns the full size, so a call with nCap 0 learns how
        // large the buffer must be; it returns -1 when there is no such record.
        if (n > 0) std::memcpy(pBuf, r.data.data(), static_cast<std::size_t>(n));
        return static_cast<int>(r.data.size());
    }
    return -1;
}
