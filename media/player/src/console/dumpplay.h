#pragma once
// The dump players of the debug console: threads that feed dump files and
// hand-made stream files back into a port through the port calls and the
// built-in back end's decoded-picture and decoded-sound entry points, so the
// played data takes the road of live data. What the three players share:
// their buffers, files, threads and the direct entry points.
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dumpfile/dumpread.h"
#include "nexoplay/idevproxy.h"
#include "platform/thread.h"

// Ports 0..71 can be played (the task table's size).
constexpr u32 kDumpPlayTasks = 72;
// Log tag of the players.
inline constexpr const char* kDumpPlayTag = "NexoDump";

// A player's frame buffer: grows to the frame it must hold, up to
// kDumpMaxPayload; nothing is ever read past its end.
class CPlayBuffer {
public:
    explicit CPlayBuffer(size_t nBytes) : m_abyData(nBytes) {}
    // False when the frame is too large for any buffer.
    bool Fit(size_t nBytes) {
        if (nBytes > kDumpMaxPayload) return false;
        if (nBytes > m_abyData.size()) m_abyData.resize(nBytes);
        return true;
    }
    u8* Data() { return m_abyData.data(); }
    size_t Size() const { return m_abyData.size(); }

private:
    std::vector<u8> m_abyData;
};

// A player thread at time-critical priority with its stop request. Stop
// waits until the thread function has returned; the thread sees the
// request in its sleeps (which it leaves at once) and before each frame.
class CPlayerThread {
public:
    CPlayerThread() = default;
    ~CPlayerThread() { Stop(); }
    CPlayerThread(const CPlayerThread&) = delete;
    CPlayerThread& operator=(const CPlayerThread&) = delete;

    // Starts fn(stop state); false when no thread could be made. The thread
    // must not be running.
    bool Start(std::function<void()> fn);
    void Stop();
    bool Running() const;
    // The player's sleep: false when a stop was asked for (then at once).
    bool Sleep(u32 dwMs);
    bool Stopping() const;

private:
    std::unique_ptr<plat::Thread> m_pThread;
    mutable std::mutex m_mu;  // guards m_bStop
    std::condition_variable m_cv;
    bool m_bStop = false;
};

// Pacing of a player: frame n is due duration × n ms after the run's start.
// Waits for the next frame's turn; false when a stop was asked for.
bool PaceFrame(CPlayerThread& thread, u64 qwStartMs, u32 dwDurationMs, u32 dwFrame);

// The built-in back end's decoded-picture and decoded-sound entry points,
// called with the port's own back end under the port's lock (so the port
// cannot be freed under the call). False when the port has no built-in
// back end.
bool PlayDecodedPicture(i32 nPort, __tVXFrameInfo* pFrame);
bool PlayDecodedSound(i32 nPort, const __tVXFrameInfo* pFrame);
// True when the port has a back end; true with *pbBuiltIn for the built-in one.
bool PortHasBackEnd(i32 nPort, bool* pbBuiltIn = nullptr);


// ---- nexoplaydecfile

// One stream of the decoded-file player: the file name (NAME.dat with
// NAME.txt), codec name, picture size and frame duration in ms (values
// of 0 or less, or above 1000, play at 40 ms).
struct TDecFileStream {
    const char* szFile;
    const char* szCodec;
    i32 nWidth, nHeight, nDurationMs;
};
// Starts the port's decoded-file player (a player already running on the
// port ends first); false for a port above 71 or without a thread.
bool PlayDecFile(u32 dwPort, const TDecFileStream (&atStream)[2]);
// Waits until the port's decoded-file player has ended; false after dwMs.
bool DecFileWaitIdle(u32 dwPort, u32 dwMs);

// ---- nexoopenps

// Waits until the port's program-stream player has ended; false after dwMs.
bool OpenPsWaitIdle(u32 dwPort, u32 dwMs);

// ---- nexoplayinfo

// The command: port, slot 0..1, file type (1 compressed video, 2 decoded
// pictures, 3 compressed sound, 4 decoded sound), path (null stops the
// port's players) and control code.
void PlayInfo(u32 dwPort, u32 dwSlot, u32 dwType, const char* szPath, i32 nControl);
// Waits until neither player of the port runs; false after dwMs.
bool PlayInfoWaitIdle(u32 dwPort, u32 dwMs);
