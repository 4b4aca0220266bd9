#pragma once
// Stages of the capture chain: conversion through the outside conversion
// library, and echo cancellation, noise suppression and gain control through
// the audio DSP library. Every stage owns its output frame; all run on the
// capture thread.
#include <cstdio>
#include <memory>
#include <string>

#include "acdevice.h"
#include "outside/vxaudprocv2.h"

// One dump file: opened ("wb") in the library's folder at the first frame
// written while its switch is on, each frame appended and flushed, closed at
// the first frame after the switch went off.
class CDumpFile {
public:
    explicit CDumpFile(const char* szName) : m_szName(szName) {}
    void Write(bool bOn, const void* p, std::size_t n);
    void Close() { m_pFile.reset(); }
    bool IsOpen() const { return m_pFile != nullptr; }

private:
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    const char* m_szName;
    std::unique_ptr<std::FILE, FileClose> m_pFile;
};

// The library's folder, ending in "/" ("" until set).
std::string ACModulePath();
void ACSetModulePath(std::string path);

class CResample {
public:
    virtual ~CResample();
    // Converts and appends to the queue: 0, -1 (input above 0x8000 bytes) or
    // the conversion library's error.
    int ProceAFrame(const TAudPcmFrame* pIn, u32 dwOutRate, u32 dwOutBits, u32 dwOutChannels);
    // Takes exactly dwLength bytes in the output format: 0 or 4010.
    int ReadAFrame(TAudPcmFrame* pOut, u32 dwLength);
    // Milliseconds queued in the output format.
    u32 GetPcmFrameMs() const;
    u32 Queued() const { return m_dwWrite - m_dwRead; }
    void Clear() { m_dwRead = m_dwWrite = 0; }

private:
    void CloseConverter();

    HVXAUDPROC m_hProc = nullptr;
    u32 m_dwInRate = 16000, m_dwInChannels = 1, m_dwInBits = 16;
    u32 m_dwOutRate = 16000, m_dwOutChannels = 1, m_dwOutBits = 16;
    // Byte queue: bytes [m_dwRead, m_dwWrite) of m_tOut.abyData.
    TAudPcmFrame m_tOut;
    u32 m_dwRead = 0;
    u32 m_dwWrite = 0;
};

// The format and setting (policy or level) a DSP stage's context was opened for.
struct TStageFormat {
    u32 dwRate = 16000, dwChannels = 1, dwBits = 16;
    int nSetting = 0;
    bool Differs(const TAudPcmFrame* pIn, int n) const {
        return pIn->dwSampleRate != dwRate || pIn->dwChannels != dwChannels || pIn->dwBits != dwBits || n != nSetting;
    }
    void Store(const TAudPcmFrame* pIn, int n) { *this = {pIn->dwSampleRate, pIn->dwChannels, pIn->dwBits, n}; }
};

class CSPE {
public:
    virtual ~CSPE();
    // 0, -1 (NULL input, or a failed process) or the open error.
    int ProceAFrame(const TAudPcmFrame* pIn, TAudPcmFrame** ppOut, bool bOn, int nPolicy);
    void Close();
    void SetDump(bool bOn) { m_bDump = bOn; }

private:
    void* m_hSpe = nullptr;
    TStageFormat m_tFormat{16000, 1, 16, 1};  // policy 1
    TAudPcmFrame m_tOut;
    std::atomic<bool> m_bDump{false};  // written by the host's thread
    CDumpFile m_tDump{"spe.pcm"};
};

class CAGC {
public:
    virtual ~CAGC();
    // 0, -1 (NULL input) or the DSP error.
    int ProceAFrame(const TAudPcmFrame* pIn, TAudPcmFrame** ppOut, bool bOn, int nLevel);
    void Close();
    void SetDump(bool bOn) { m_bDump = bOn; }

private:
    void* m_hAgc = nullptr;
    TStageFormat m_tFormat{16000, 1, 16, 3};  // level 3
    TAudPcmFrame m_tOut;
    std::atomic<bool> m_bDump{false};
    CDumpFile m_tDump{"agc.pcm"};
};

class CAEC {
public:
    virtual ~CAEC();
    // Reference and capture: 16000 Hz 16-bit mono of equal length.
    // 0, -1 (NULL argument) or the DSP error.
    int ProceAFrame(const TAudPcmFrame* pRef, const TAudPcmFrame* pCap, TAudPcmFrame** ppOut);
    void Close();
    void SetDump(bool bOn) { m_bDump = bOn; }

private:
    void* m_hAec = nullptr;
    u32 m_dwCapMs = 20;
    TAudPcmFrame m_tOut;
    std::atomic<bool> m_bDump{false};
    CDumpFile m_tDumpCap{"aeccap.pcm"};
    CDumpFile m_tDumpRef{"aecref.pcm"};
    CDumpFile m_tDumpOut{"aecout.pcm"};
};

// Level in dB of 320 16-bit samples: 20 log10(0.8892 x peak / 32768).
float CalcPcmDbLevel(const std::int16_t* pSamples);
