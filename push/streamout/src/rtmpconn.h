#pragma once
// Opening a librtmp session on a TCP connection of our own making, so that the
// connect is bounded and the socket has the options the design asks for; and
// checks that librtmp leaves to its caller.
#include <librtmp/rtmp.h>

#include <memory>
#include <string>

#include "platform/pipe.h"
#include "zep/zeptypes.h"

namespace sio {

constexpr u32 CONNECT_LIMIT_MS = 6000;     // TCP connect, and the whole open
constexpr int SOCKET_BUF_BYTES = 256 * 1024;
constexpr int OUT_CHUNK_SIZE = 4096;

struct RtmpDeleter {
    void operator()(RTMP* r) const {
        RTMP_Close(r);
        RTMP_Free(r);
    }
};
// A session together with the URL text librtmp keeps pointers into.
struct TRtmpSession {
    std::unique_ptr<RTMP, RtmpDeleter> rtmp;
    std::unique_ptr<char[]> url;
    RTMP* get() const { return rtmp.get(); }
};

// Allocates and sets up a session for url with librtmp's time-out in seconds
// (also our socket time-outs); publish or live play. Empty on failure, with
// the librtmp step that failed in *pszFailed.
TRtmpSession RtmpSetup(const char* url, int timeoutSec, bool publish, const char** pszFailed);
// Connects the session: our own TCP connect, then the handshake, the connect
// command and the stream (publish or play). For a publish, also that the
// server really accepted it: librtmp reports a refused publish as a success.
// Everything within CONNECT_LIMIT_MS. False with the failed step named.
bool RtmpOpen(RTMP* r, bool publish, const char** pszFailed);
// A descriptor of our own for the session's socket (librtmp closes its own on
// errors, and the number may then be reused): shutting it down makes a read or
// write blocked on the session return at once.
int DupSocket(RTMP* r);

// Ignores SIGPIPE once for the process.
void IgnoreSigPipe();

}  // namespace sio
