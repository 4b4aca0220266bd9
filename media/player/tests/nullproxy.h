/*
 * A do-nothing back end for the player interface, used where frames have to pass through without
 * reaching a device. Every operation ignores its arguments, keeps nothing and returns 0, which is
 * false for the BOOL32 operations. The one exception is GetLastError, which hands back the stored
 * error code and then resets it. No call depends on an earlier one, so they can come in any order.
 */
#pragma once
// A back end that does nothing: every operation the interface leaves open
// answers 0; the defaults stay. For the frame tests and the benchmark.
#include "nexoplay/idevproxy.h"

// The class holds no state of its own, so one instance can stand in for any number of streams. All
// it touches is the error code that GetLastError reads.
class CNullProxy : public IDevProxy {
public:
    u32 GetVersion() override { return 0; }
    i32 GetFileHeadLen() override { return 0; }
    // The error is read and then cleared, so each stored error is reported once. For example, with
    // 5 stored, the first call returns 5 and the next returns 0 until something stores a new code.
    u32 GetLastError() override {
        const u32 e = m_dwLastError;
        m_dwLastError = 0;
        return e;
    }
    // The buffer pointer and sizes are not kept, so the caller still owns that memory and may free
    // it straight away.
    BOOL32 OpenStream(void*, u32, u32) override { return 0; }
    BOOL32 SetStreamMode(i32) override { return 0; }
    BOOL32 StopStream() override { return 0; }
    BOOL32 PlaySound() override { return 0; }
    BOOL32 PlaySoundEx(const char**, i32) override { return 0; }
    BOOL32 StopSound() override { return 0; }
    BOOL32 StartFile(const char*) override { return 0; }
    BOOL32 StopFile() override { return 0; }
    BOOL32 PlayWndStart(DUDOVO_HWND) override { return 0; }
    BOOL32 PlayWndStop() override { return 0; }
    BOOL32 SetPlayTime(i32) override { return 0; }
    BOOL32 SetPlayPos(float) override { return 0; }
    // Totals, rates, positions and times all come back as 0, so the player looks like an empty
    // stream stopped at the start.
    i32 GetTotalFrameNum() override { return 0; }
    i32 GetTotalTime() override { return 0; }
    // Callbacks and their context pointers are dropped, so none of them is ever called.
    BOOL32 SetRunTimeInfoCallBack(PFN_DUDOVO_Callback, void*) override { return 0; }
    BOOL32 GetKeyFramePos(i32, i32, void*) override { return 0; }
    BOOL32 GetNextKeyFramePos(i32, i32, void*) override { return 0; }
    i32 GetCurrentFrameRate() override { return 0; }
    float GetPlayPos() override { return 0; }
    i32 GetPlayTime() override { return 0; }
    i32 GetPlayedFrames() override { return 0; }
    BOOL32 StartLocalRecord(const char*) override { return 0; }
    BOOL32 StopLocalRecord() override { return 0; }
    BOOL32 SetAudioVolume(i32) override { return 0; }
    i32 GetAudioVolume() override { return 0; }
    BOOL32 SetAudioMutex(BOOL32) override { return 0; }
    BOOL32 AdjustWaveAudio(i32) override { return 0; }
    BOOL32 Snapshot(i32) override { return 0; }
    BOOL32 SaveSnapshot(const char*, i32) override { return 0; }
    // Output pointers such as the size here are never written, so the caller's values stay as they
    // were. The same holds for GetColor, GetPictureSize and GetDecoderStatis.
    BOOL32 GetBmp(u8*, i32, i32*) override { return 0; }
    BOOL32 CatchResizePic(const char*, i32, i32, i32) override { return 0; }
    BOOL32 SetDrawCallBack(PFN_DUDOVO_Callback, void*) override { return 0; }
    BOOL32 SetPlaySpeed(i32) override { return 0; }
    BOOL32 Fast() override { return 0; }
    BOOL32 Slow() override { return 0; }
    BOOL32 SetPlayPause(BOOL32) override { return 0; }
    BOOL32 OneByOne() override { return 0; }
    BOOL32 PlayOneBack() override { return 0; }
    BOOL32 RevertPlay() override { return 0; }
    BOOL32 SetYUVDataCallback(PFN_DUDOVO_Callback, void*, i32) override { return 0; }
    BOOL32 SetDecInfoCallback(PFN_DUDOVO_Callback, void*) override { return 0; }
    BOOL32 SetPCMDataCallback(PFN_DUDOVO_Callback, void*, i32) override { return 0; }
    BOOL32 SetRawDataCallback(PFN_DUDOVO_Callback, void*) override { return 0; }
    BOOL32 SetEncTypeChangeCallBack(PFN_DUDOVO_Callback, void*) override { return 0; }
    // Stream, video and audio data are all dropped, and returning 0 reports each input as not
    // taken.
    BOOL32 InputStreamData(u8*, u32, u32) override { return 0; }
    BOOL32 InputVideoData(tagRawData*) override { return 0; }
    BOOL32 InputAudioData(tagRawData*) override { return 0; }
    BOOL32 GetColor(i32, i32*, i32*, i32*, i32*) override { return 0; }
    BOOL32 SetColor(i32, i32, i32, i32, i32) override { return 0; }
    BOOL32 SetDisplayRegion(i32, TVXVPRect*, DUDOVO_HWND, BOOL32) override { return 0; }
    BOOL32 RefreshPlay(i32) override { return 0; }
    BOOL32 VerticalSyncEnable(BOOL32) override { return 0; }
    BOOL32 GetPictureSize(i32*, i32*) override { return 0; }
    BOOL32 SetRotateAngle(i32) override { return 0; }
    BOOL32 GetDecoderStatis(TVxvDecStatis*) override { return 0; }
    BOOL32 DenoiseFilter(BOOL32, i32) override { return 0; }
    BOOL32 ResetBuffer(i32) override { return 0; }
    BOOL32 SetDecoderMode(i32) override { return 0; }
};
