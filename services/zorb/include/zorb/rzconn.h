#pragma once
// The byte parser of one control-port connection: plain requests, the
// WebSocket upgrade and client frames. It owns no socket and no thread: the
// server feeds it each receive under its client-table lock, and everything it
// finds goes out through a sink (pool jobs, bytes for the client, a close).
#include <memory>
#include <string>
#include <vector>

#include "zorb/httpparse.h"

// Pool jobs of the server and their parameter blocks.
enum : i32 {
    RZ_JOB_HTTP = 1,     // THttpRsp
    RZ_JOB_UPGRADE = 2,  // TWsUpgradeReq
    RZ_JOB_MESSAGE = 3,  // net id, then the message's payload
    RZ_JOB_CLOSED = 4,   // net id
    RZ_JOB_PONG = 5,     // net id
    RZ_JOB_DROP = 6,     // net id: close the connection and report it closed
    RZ_JOB_IDLE = 7,     // none
    RZ_JOB_DRAIN = 8,    // net id: the client's waiting messages go to the callback in order (the server's own)
};

class IRzConnSink {
public:
    // A job for the server's pool; the block is copied before the call returns.
    virtual void Job(i32 nJob, const void* pParam, u32 dwLen) = 0;
    // Bytes to the client, in order with everything sent on the connection.
    virtual void Send(const void* pData, u32 dwLen) = 0;
    // Close the connection once what was sent has gone out.
    virtual void CloseAfterSend() = 0;

protected:
    ~IRzConnSink() = default;
};

// Largest pending input of one connection: an unfinished frame of the largest
// message with generous room for a request head.
constexpr u32 RZ_MAX_PENDING = 2 * WS_MAX_MESSAGE + 16384;

class CRzConn {
public:
    explicit CRzConn(i32 nNetId) : m_nNetId(nNetId) {}

    // One receive. strOrigins: the origins an upgrade may come from (see
    // TRzServerParam). After a refusal, a drop or a close frame the
    // connection takes no more input.
    void Receive(const u8* pData, u32 dwLen, const std::string& strOrigins, IRzConnSink& sink);

    // 0 undecided, 1 plain HTTP, 2 WebSocket; never changes once set.
    u8 Type() const { return m_byType; }
    // Bytes of client frames the frame reader has looked at, headers and
    // payloads, over the connection's life.
    u64 FrameBytesRead() const { return m_pMsg ? m_pMsg->qwBytesRead : 0; }

private:
    // Bytes received and not yet consumed: [m_dwRead, m_dwWrite).
    class CPending {
    public:
        // False when the bytes would pass RZ_MAX_PENDING (nothing stored then).
        bool Write(const u8* pSrc, u32 dwLen);
        void Consume(u32 dwLen);
        void Clear() { m_dwRead = m_dwWrite = 0; }
        const u8* Data() const { return m_vData.data() + m_dwRead; }
        u32 Size() const { return m_dwWrite - m_dwRead; }

    private:
        std::vector<u8> m_vData;
        u32 m_dwRead = 0;
        u32 m_dwWrite = 0;
    };

    // Each returns the bytes it consumed; m_bDone set when the connection ends.
    u32 ParseUpgrade(const u8* p, u32 len, const std::string& strOrigins, IRzConnSink& sink, bool* pbTaken);
    u32 ParseHttp(const u8* p, u32 len, IRzConnSink& sink);
    u32 ParseFrames(const u8* p, u32 len, IRzConnSink& sink);
    void Drop(IRzConnSink& sink);

    const i32 m_nNetId;
    u8 m_byType = 0;
    bool m_bDone = false;
    CPending m_cPending;
    // The message being assembled from frames (net id in front), kept
    // between receives; made on the first frame.
    std::unique_ptr<TWsMessage> m_pMsg;
};

// Whether an upgrade's Origin is admitted by a comma-separated allow-list.
bool RzOriginAllowed(const std::string& strList, const TWsUpgradeReq& req);
