#pragma once
// The accelerator's H.264 decoding: checks every submission against what
// its surfaces hold, re-forms an H.264 stream from the buffers (a sequence
// and a picture parameter set written from the picture parameters and the
// matrix, then the slices at each control entry's location and size) and
// decodes it in decode order, one picture per execute, into the surface the
// picture parameters name.
#include <memory>
#include <vector>

#include "zep/zeptypes.h"

class CVdAccelSurface;
struct TVdExecBuffer;

class CVdAccelH264 {
public:
    // bCheckOnly: the checks alone, no decoding (surfaces keep their pixels).
    CVdAccelH264(std::vector<CVdAccelSurface*> surfaces, u32 dwSliceEntry, bool bCheckOnly);
    ~CVdAccelH264();
    CVdAccelH264(const CVdAccelH264&) = delete;
    CVdAccelH264& operator=(const CVdAccelH264&) = delete;

    // One frame's buffers (descriptions and the bytes of each, by type):
    // 0, or -1 with a log line when a check or the decoding fails.
    int Execute(const TVdExecBuffer* pBuffers, u32 dwCount, const std::vector<u8>* pTypeBytes);
    // The last check that failed, for tests ("" when none did).
    const char* LastFailure() const { return m_szFailure; }

    struct TCodec;

private:
    struct TSurfaceState {
        bool bDecoded = false;
        u32 dwFields = 0;  // 1 top, 2 bottom
        u32 dwFrameNum = 0;
        i32 poc[2] = {0, 0};
    };
    int Fail(const char* szWhat);
    int Decode(const std::vector<u8>& stream, u32 dwSurface, bool bSecondField);

    std::vector<CVdAccelSurface*> m_surfaces;
    std::vector<TSurfaceState> m_state;
    u32 m_dwSliceEntry;
    bool m_bCheckOnly;
    u32 m_bMbaff = 0;  // the sequence's MBAFF flag as last seen on a frame picture
    const char* m_szFailure = "";
    std::unique_ptr<TCodec> m_pCodec;  // made on the first picture
};
