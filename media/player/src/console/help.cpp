// nexohelp and the print switches of the console: nexopl, nexotimer, nexolog.
#include "console/console.h"
#include "nexoplay/nexoplay.h"
#include "nexort/nexolock.h"

namespace {

// One line per command, in the order the help lists them.
constexpr const char* kHelpLines[] = {
    "nexoshowall()  -- 显示所有解码器状态\n",
    "nexoshow(u32 nID)  -- 显示解码器状态和统计\n",
    "nexogettimer(u32 nID)  -- 显示记录的解码模式\n",
    "nexosettimer(u32 nID, int nMode)  -- 设置解码模式\n",
    "nexosavebit(u32 nID, char* szPath, int nSaveType, int nKeyInterval)  -- 保存视频码流,无路径停止\n",
    "nexosavevidencbit(u32 nID, char* szPath, int nSaveType, int nKeyInterval, int nKind)  -- 保存重编码视频码流\n",
    "nexosaveyuv(u32 nID, char* szPath, int nCount)  -- 保存解码图像\n",
    "nexogeterror(u32 nID)  -- 获取错误码\n",
    "nexosetregion(u32 nID, int nRegion, int left, int top, int right, int bottom, u32 hWnd, BOOL32 bEnable)  -- \n",
    "nexoresetbuf(u32 nID)  -- 清空缓冲\n",
    "nexosetvb(u32 nID, BOOL32 bEnable)  -- 垂直同步\n",
    "nexoclrwin(u32 nID,int eFlag)  -- 设置清屏0冻结,1七彩条,2蓝屏,3黑屏,4正常显示*/\n",
    "nexosetangle(u32 nID, int nAngle)  -- 旋转角度\n",
    "nexogetdrawmode(u32 nID)  -- 获取显示模式\n",
    "nexosetstreammode(u32 nID, int nMode)  -- 0实时,1文件流\n",
    "nexosnap(u32 nID, char* szPath, int nPicType, u32 hWnd)  -- 抓拍\n",
    "nexocat(u32 nID, char* szPath, int nWidth, int nHeight, int nType)  -- 缩放抓拍\n",
    "nexoconvertfile(char* szSrc, int nWidth, int nHeight, int nPixType[112:i420,111:nv12], char* szDst, "
    "int nDstType[0:bmp,1:jpeg])  -- \n",
    "nexofast(u32 nID, BOOL32 bFast)  -- 快放或慢放\n",
    "nexospeed(u32 nID, int iSpeed[div_8:1,div_4:2;div_2:3,1:4,2:5,4:6,8:7,16:8])  -- \n",
    "nexopause(u32 nID, BOOL32 bPause)  -- 暂停\n",
    "nexosetcolor(u32 nID, int nRegion, int nBright, int nContrast, int nSaturation, int nHue)  -- 设置色彩\n",
    "nexogetcolor(u32 nID, int nRegion)  -- 获取色彩\n",
    "nexorefresh(u32 nID, int nRegion)  -- 刷新\n",
    "nexodenoise(u32 nID, BOOL32 bEnable, int nLevel)  -- 降噪\n",
    "nexoosd(u32 nID, BOOL32 bOn, char* szBmpPath, int nWidth, int nHeight)  -- 图片OSD\n",
    "nexoosdex(u32 nID, u32 dwMode, BOOL32 bOn, u32 dwArgb, u32 dwFontSize, int nAngle, char* szText)  -- 文字OSD\n",
    "nexobmp(u32 nID)  -- 当前图像存为getbmp.bmp\n",
    "nexosetdrawnum(u32 nID, int nCount)  -- 设置显示缓冲数\n",
    "nexogetdrawnum(u32 nID)  -- 获取显示缓冲数\n",
    "nexogetosd(u32 nID, char* szPath)  -- OSD状态\n",
    "nexogetosdall(char* szPathPrefix)  -- 所有解码器OSD状态\n",
    "nexosethw(u32 nID, BOOL32 bOn)  -- 硬件加速\n",
    "nexogetremain(u32 nID)  -- 缓冲剩余\n",
    "nexogetvolume(u32 nID)  -- 获取音量\n",
    "nexosetvolume(u32 nID, int nVolume)  -- 设置音量\n",
    "nexosetmute(u32 nID, BOOL32 bMute)  -- 采集静音\n",
    "nexosetmutex(u32 nID, BOOL32 bMute)  -- 播放静音\n",
    "nexoablemutex(u32 nID, BOOL32 bOn)  -- 混音\n",
    "nexojustwave(u32 nID, int nCoefficient[-100,100])  -- 音频增益\n",
    "nexosaveaudbit(u32 nID, char* szPath)  -- 保存音频码流\n",
    "nexosavepcm(u32 nID, char* szPath)  -- 保存解码音频\n",
    "nexosavecap(u32 nID, char* szPath)  -- 保存采集音频\n",
    "nexosetcapvolume(u32 nID, int nVolume)  -- 设置采集音量\n",
    "nexogetcapvolume(u32 nID)  -- 获取采集音量\n",
    "nexogetcapmute(u32 nID)  -- 获取采集静音\n",
    "nexosavecappcm(u32 nID, BOOL32 bAgc, int nAgcLevel, BOOL32 bNs, int nNsLevel, BOOL32 bAec, int nSave)  -- \n",
    "nexosetcap(u32 nID, BOOL32 bOn, int nType, int nChannels, int nBits, int nSampleRate)  -- 音频采集\n",
    "nexoplaysound(u32 nID, BOOL32 bOn)  -- 播放声音\n",
    "nexosetadpcm(u32 nID, BOOL32 bOn)  -- \n",
    "nexogetadpcm(u32 nID)  -- \n",
    "nexoaudreenc(u32 nID, int nType, int nChannels, int nBits, int nSampleRate, int nStream[0aud1,1vid,2aud2])  -- \n",
    "nexoaudsync(u32 nID, BOOL32 bOn, int nTsKind[1rtp,2ntp])  -- 音视频同步\n",
    "nexoplaysoundex(u32 nID, char* szListFile)  -- 多设备播放声音\n",
    "nexoaudstream(u32 nID, int nStream[1,2])  -- 音频流\n",
    "nexoplayinfo(u32 nID, u32 nSlot[0,1], u32 nFileType[1,4], char* szPath, int nControl[0,4])  -- 播放dump文件\n",
    "nexoplayall(u32 nSlot, u32 nFileType, char* szPath, int nControl)  -- 所有解码器播放dump文件\n",
    "nexoplaydecfile(u32 nID, char* szFile1, char* szCodec1, int nWidth1, int nHeight1, int nDuration1, "
    "char* szFile2, char* szCodec2, int nWidth2, int nHeight2, int nDuration2)  -- \n",
    "nexosetfiletime(u32 nID, int nTime)  -- 文件跳转时间\n",
    "nexosetfilepos(u32 nID, int nPos[0,1000])  -- 文件跳转位置\n",
    "nexofilestatis(u32 nID)  -- 文件播放统计\n",
    "nexorecord(u32 nID, char* szRecFileName, int nRecordType)  -- 录像\n",
    "nexorecordex(u32 nID, szRecFileName,nRecordType[0buf,1catch],iStreamType[0all,1aud,2vid], iFileLen, "
    "bFirstVideoFrame)  -- \n",
    "nexocatdata(u32 nID, int nTimeLen, int nBufUnits)  -- \n",
    "nexoonebyone(u32 nID)  -- 单帧播放\n",
    "nexooneback(u32 nID)  -- 单帧回退\n",
    "nexosetmodu(u32 nID, u32 dwFlags, int nDenoise, int nSharpen, int nFrc, int nStab, int nEnable)  -- 后处理\n",
    "nexogetmodu(u32 nID)  -- \n",
    "nexosetmoduregion(u32 nID, int nCount, int x, int y, int dx, int dy)  -- \n",
    "nexodelay(u32 nID, uiVidStartthr[0,200,1200], uividfastthr[500,600,1200], uiaudstartthr[0,200,1200], "
    "uiMaxBufTimeLen[ms])  -- play之前调用\n",
    "nexodectype(u32 nID, int nFrameType[0,2])  -- \n",
    "nexogetdectype(u32 nID)  -- \n",
    "nexocreatedecode(u32 nIgnored, char* szCompany)  -- 创建解码器\n",
    "nexodeldecode(u32 nID)  -- 删除解码器\n",
    "nexodeleteall()  -- 删除所有解码器\n",
    "nexoplay(u32 nID, u32 hWnd)  -- 播放\n",
    "nexostop(u32 nID)  -- 停止\n",
    "nexoplayround(u32 nID, char* szPath, u32 hWnd)  -- 循环播放文件\n",
    "nexoplayfile(u32 nID, char* szPath, u32 hWnd)  -- 播放文件\n",
    "nexostopfile(u32 nID)  -- 停止文件\n",
    "nexopl(int byPrintLevel) info=4,debug=8 \n",
    "nexotimer(int nLevel)  -- 帧间隔打印级别\n",
    "nexolog(int nLevel, BOOL32 bFile, BOOL32 bTelnet, BOOL32 bPrint, BOOL32 bLogcat, char* szDir, int nFiles)  -- \n",
    "nexoopenps(u32 nID)  -- 播放ps.dat\n",
    "nexocallback(u32 nID,u32 nNum, BOOL32 bEnable)  --0(HDC),1(EncChange),2(PCM),3(Dat),4(YUV),5(info),6(end),"
    "7)reencode),8(err)\n",
    "nexoreencmode(u32 nID, int nMode)  -- 重编码模式\n",
    "nexoosdsave(u32 nPort, char* szPath)  -- 保存OSD图像\n",
};

}  // namespace

// Prints a fixed version line, then the build time and date that __TIME__ and __DATE__ give, then
// every entry of kHelpLines in the order the array holds them. Nothing here touches a port, so the
// list prints even with no decoder created. Each help line already ends in its own line break, so
// the lines are printed back to back with nothing added between them.
ZEP_API void nexohelp() {
    // The version text and the hexadecimal number are constants of the console, printed side by
    // side on one line that the next call finishes with its line break.
    nexocon::ZPrint(" nexoplay version: %s  %x ", "nexoplay 10.00.00.00.140828", 0x1020000);
    nexocon::ZPrint(" compile time: %s,%s \n", __TIME__, __DATE__);
    // Each line is passed as the argument to "%s" and not as the format, so a percent sign inside
    // a help text would be printed as written and never read as a conversion.
    for (const char* line : kHelpLines) nexocon::ZPrint("%s", line);
}

// Sets the console's own print level and hands back the level that PrintLevel then reports, so the
// caller sees what took effect. The help line names 4 for info and 8 for debug.
ZEP_API int nexopl(ZepParam byPrintLevel) {
    // The value is narrowed to u8 first, keeping only its low eight bits: 8 stays 8, while 264
    // would also become 8 and 256 would become 0.
    nexocon::SetPrintLevel(static_cast<u8>(byPrintLevel));
    // The level is read back rather than the argument echoed, so a wrapped value shows up in the
    // result.
    return nexocon::PrintLevel();
}

// Sets the frame-interval print level, which is reached through the class CMfxDecFrequency and not
// through a port; the return is the level read back from the same class.
ZEP_API int nexotimer(ZepParam nLevel) {
    // Unlike nexopl, the value goes through Int and is not narrowed to eight bits.
    CMfxDecFrequency::SetPrintLevel(nexocon::Int(nLevel));
    return CMfxDecFrequency::PrintLevel();
}

// Sets the console's print level as nexopl does, then hands the library logger its flags, level
// mask, folder and file count; the return is DUDOVO_SetLogConfig's own result.
ZEP_API int nexolog(ZepParam nLevel, ZepParam bFile, ZepParam bTelnet, ZepParam bPrint, ZepParam bLogcat,
                    ZepParam szDir, ZepParam nFiles) {
    // The console level is changed before the library call and stays changed even if that call
    // fails.
    nexocon::SetPrintLevel(static_cast<u8>(nLevel));
    i32 files = nexocon::Int(nFiles);
    // A file count outside 1 to 1023 falls back to 32: 0, -5 or 1024 all become 32, while 10 is
    // kept.
    if (files <= 0 || files >= 1024) files = 32;
    // The level and the four switches are folded into one flag word and one level mask by
    // LogConfigOf; here the level goes in whole as u32, while the console level above got only its
    // low eight bits.
    const nexocon::TLogConfig c = nexocon::LogConfigOf(static_cast<u32>(nLevel), static_cast<u32>(bFile),
                                                      static_cast<u32>(bTelnet), static_cast<u32>(bPrint),
                                                      static_cast<u32>(bLogcat));
    // The folder text is passed exactly as Str gives it, with no check or default here, and the
    // last argument is always 0.
    return DUDOVO_SetLogConfig(c.dwFlags, c.dwLevelMask, nexocon::Str(szDir), files, 0);
}
