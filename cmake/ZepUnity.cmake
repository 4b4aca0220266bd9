# Sources kept out of the batches of the unity build (ZEP_LIB_UNITY): each
# defines file-local names that another source of its target defines too.
# zep_unity_skip(target source...) with paths relative to the top folder.
function(zep_unity_skip target)
  list(TRANSFORM ARGN PREPEND "${PROJECT_SOURCE_DIR}/")
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

zep_unity_skip(audio_dsp media/audio/dsp/src/nsx_fft.cpp)        # the tables of nsx_tables.inc
zep_unity_skip(platform_sound platform/src/soundplay_alsa.cpp)   # Pcm()
zep_unity_skip(zep zep/src/zepapp.cpp)                             # kAliasSrc
zep_unity_skip(vxmfile media/container/src/asf/asffileread.cpp      # kFormatTag*, LibPrint()
                       media/container/src/mp4/mp4writermovie.cpp)  # ToMovieScale()
zep_unity_skip(media_runtime media/runtime/src/dllmanage.cpp)       # kTag
zep_unity_skip(medianet_objs net/medianet/src/netsndpack.cpp       # PackSize()
                             net/medianet/src/rtcpparse.cpp)        # Middle32()
zep_unity_skip(audio_capture media/audio/capture/src/acapi.cpp      # kTag
                             media/audio/capture/src/acproc.cpp
                             media/audio/capture/src/acstream.cpp)
zep_unity_skip(audio_decode media/audio/decode/src/addecode.cpp     # kTag
                            media/audio/decode/src/admgr.cpp
                            media/audio/decode/src/adstatis.cpp)
zep_unity_skip(audio_player media/audio/player/src/apapi.cpp        # kTag, kWriteWaitMs
                            media/audio/player/src/apmgr.cpp
                            media/audio/player/src/apstream.cpp
                            media/audio/player/src/apwinmm.cpp)
zep_unity_skip(nexoplay_stream media/player/src/streamcache.cpp)   # kTag
zep_unity_skip(vxdecode media/video/decode/src/vdreverse.cpp        # kDrainMax, ScaleBySpeed()
                        media/video/decode/src/vxx86codec.cpp)      # kErrMediaType
zep_unity_skip(vxencode media/video/encode/src/vesnapshot.cpp)      # FileClose
zep_unity_skip(vxdecode media/video/decode/src/vdplaybuf.cpp)       # kMiB
zep_unity_skip(vxplayer_obj media/video/player/src/glpipe.cpp)      # GL_GLEXT_PROTOTYPES before GL's headers
zep_unity_skip(vxcapture media/video/capture/src/capapi.cpp         # kTag
                         media/video/capture/src/dshowdevice.cpp
                         media/video/capture/src/dshowframe.cpp
                         media/video/capture/src/enumdevice.cpp
                         media/video/capture/src/vcstreammgr.cpp
                         media/video/capture/src/vxcapchannel.cpp)
zep_unity_skip(vxdecode media/video/decode/src/gpu/dxva2codec.cpp)  # kKindNoPending
# The player front's sources include the audio player's and the outside
# sound processor's headers, which both define VXAP_ERR_PARAM: compiled one by one.
set_target_properties(nexoplay_obj PROPERTIES UNITY_BUILD OFF)
zep_unity_skip(nexogathook_obj media/hook/src/hookconn.cpp)      # FreeDeleter
if(TARGET vxcodec_decode)  # a fuzz target holding the codec stand-in's sources
  zep_unity_skip(vxcodec_decode outside/src/vxdecoder.cpp)   # kMaxSide
endif()
