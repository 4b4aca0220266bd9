#pragma once
// Owners of the libavcodec objects the codec library's encoders and decoders
// keep for their lifetime.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

struct AvCodecCtxFree {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct AvFrameFree {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct AvPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
