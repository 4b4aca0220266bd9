#pragma once
// Binding to the outside libraries ("DllManage"). Each outside DLL is loaded
// on first use from the folder of the library this layer is linked into, by
// its mapped shared-object name, and kept in one slot until Dll_CleanUp.
// Forwarders look their entry point up at every call and pass the arguments
// through; a missing library or entry point becomes an error number:
//   1024 the library cannot be loaded (loading forwarders),
//   44   the library is not loaded (other forwarders),
//   63   the entry point is missing.
#pragma GCC visibility push(default)
#include <vpl/mfxvideo.h>
#pragma GCC visibility pop

#include "nexort/nexoapi.h"
#include "outside/dezev.h"
#include "outside/hashmark.h"
#include "outside/vxaudcodec.h"
#include "outside/vxaudprocv2.h"
#include "outside/vxcodec.h"
#include "outside/vxssl.h"

enum : u32 { NEXO_ERR_DLL_NOT_LOADED = 44, NEXO_ERR_ENTRY_MISSING = 63, NEXO_ERR_DLL_LOAD_FAIL = 1024 };

// Any address inside the library whose folder the outside DLLs come from
// (a function of that library). NULL: the host program's folder.
using HMODULE = const void*;
NEXO_API int Dll_StartUp(HMODULE hModule);
// Unloads every outside DLL except the media cipher library.
NEXO_API int Dll_CleanUp();

// Audio codec ("vxaudcodec.dll") and audio processing ("vxaudprocv2.dll").
// Their records belong to the outside libraries and pass through by pointer.
NEXO_API int AudEncOpen(HVXAUDCODEC* phCodec, const TAudEncParam* pParam, int nFlag);
NEXO_API int AudEncProcess(HVXAUDCODEC hCodec, const TAudEncInput* pIn, TAudEncOutput* pOut);
NEXO_API int AudEncClose(HVXAUDCODEC hCodec);
NEXO_API int AudDecOpen(HVXAUDCODEC* phCodec, const TAudDecParam* pParam, TAudDecOpenOutput* pOut);
NEXO_API int AudDecProcess(HVXAUDCODEC hCodec, const TAudDecInput* pIn, TAudDecOutput* pOut);
NEXO_API int AudDecClose(HVXAUDCODEC hCodec);
NEXO_API int AudProcOpen(HVXAUDPROC* phProc, const TAudProcOpenParam* pParam, int nFlag);
NEXO_API int AudProcess(HVXAUDPROC hProc, const TAudProcInput* pIn, TAudProcOutput* pOut);
NEXO_API int AudProcClose(HVXAUDPROC hProc);

// The loaded audio codec library, NULL while it is not loaded: the audio
// ports close their codecs through its own entry point.
void* Dll_AudCodecModule();
// The loaded audio processing library, NULL while it is not loaded: the audio
// re-encoder converts and closes through its own entry points.
void* Dll_AudProcModule();

// Image library ("dezev.dll"); records and kinds in outside/dezev.h.
NEXO_API int ImageUnitOpen(void** phHandle, void* pParam, void* pReserved, int nKind);
NEXO_API int ImageUnitProcess(void* hHandle, void* pIn, void* pOut);
NEXO_API int ImageUnitClose(void* hHandle);

// Digest library ("hashmark.dll").
NEXO_API int H264MD5Create(TNexoMD5Buffer* pCtx);
NEXO_API int H264EncoderMD5(TNexoMD5Buffer* pCtx, u32 dwBytes);
NEXO_API void H264MD5Delete(TNexoMD5Buffer* pCtx);

// Video codec ("vxcodec.dll"). The decoder's records belong to the outside
// library and pass through by pointer.
NEXO_API int VideoUnitDecoderOpen(HVXCODEC* phCodec, const TVxDecParam* pParam, void* pReserved);
NEXO_API int VideoUnitDecoderProcess(HVXCODEC hCodec, const TVxDecInput* pIn, TVxDecOutput* pOut);
NEXO_API int VideoUnitDecoderClose(HVXCODEC hCodec);
NEXO_API int VideoUnitDecoderAnalyzeErrorCode(HVXCODEC hCodec, int nErrCode, int nTextSize, char* szText);
NEXO_API int VideoUnitEncoderOpen(void* pParam, void* pArg2, void* pArg3);
NEXO_API int VideoUnitEncoderSetParam(void* hHandle, void* pParam);
NEXO_API int VideoUnitEncoderProcess(void* hHandle, void* pIn, void* pOut);
NEXO_API int VideoUnitEncoderClose(void* hHandle);
NEXO_API int VideoUnitEncoderAnalyzeErrorCode(void* hHandle, int nErrCode, int nTextSize, char* szText);

// Direct3D and DXVA2 ("d3d9.dll", "dxva2.dll"), looked for in the same folder.
NEXO_API void* GetDirect3DCreate9Ex();
NEXO_API int DXVA2_CreateVideoService(void* pDevice, const void* riid, void** ppService);
NEXO_API int DXVA2_CreateDirect3DDeviceManager9(u32* pResetToken, void** ppManager);

// Media cipher library ("libvxssl-ext.dll"); stays loaded until the process ends.
NEXO_API void* MediaCipherCreate_DLL(tagMediaCipherCreateParam* pParam);
NEXO_API int MediaCipherDecSetParam_DLL(void* hCipher, tagMediaCipherDecParam* pParam);
NEXO_API int MediaCipherDecUpdateVkek_DLL(void* hCipher, tagExtVkekInfo* pVkek);
NEXO_API int MediaCipherDecProcess_DLL(void* hCipher, tagFrameData* pIn, tagFrameData* pOut, tagExtMediaInfo* pMedia,
                                       tagExtAuthInfo* pAuth);
NEXO_API int MediaCipherDestory_DLL(void* hCipher);

// Media SDK ("hwmedia.dll"), under the SDK's own names, bound to its
// "MFXLoad" + name entry points. Beyond the common numbers: 49 NULL session.
enum : int { NEXO_ERR_MFX_OLD_SYSTEM = 18, NEXO_ERR_MFX_NULL_SESSION = 49 };
// The binding layer's own numbers, answered in place of a Media SDK status.
inline bool MfxBindingError(int st) {
    return st == NEXO_ERR_MFX_OLD_SYSTEM || st == NEXO_ERR_DLL_NOT_LOADED || st == NEXO_ERR_ENTRY_MISSING ||
           st == NEXO_ERR_DLL_LOAD_FAIL || st == NEXO_ERR_MFX_NULL_SESSION;
}
// Failure of a Media SDK step: a negative status or a binding number.
inline bool MfxFailed(int st) { return st < 0 || MfxBindingError(st); }
struct MFXPlugin;  // opaque plug-in object of the Media SDK library
NEXO_API mfxStatus MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession session, mfxFrameSurface1* in,
                                                  mfxFrameSurface1* surface_work, mfxFrameSurface1** surface_out,
                                                  mfxSyncPoint* syncp);
NEXO_API MFXPlugin* MFXLoad_LoadPlugin(mfxSession session, mfxVideoParam* par);
NEXO_API MFXPlugin* MFXLoad_EncPlugin(mfxSession session, mfxVideoParam* par);

// Bitmap file of 32-bit pixels: 1 written, 36 no path, 13 cannot create, 35 write failed.
NEXO_API int SaveBmpFile(const u8* pPixels, const char* szPath, int nReserved, int nWidth, int nHeight);
