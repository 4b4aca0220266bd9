#pragma once
// A test camera: answers the calls of the V4L2 device layer (open, close,
// ioctl, mmap, munmap, poll) as a video capture node does, for the node
// names it is given. Capability, formats, sizes and intervals come from the
// test; frames are ffmpeg-made files (MJPEG, or raw YUYV/YU12/RGB24) that it
// hands out in turn, paced at the interval in use, with buffer times the
// test may set. Calls on other files go to the kernel.
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/v4l2dev.h"

namespace testcam {

// One format and size of a node.
struct TSize {
    uint32_t fourcc = V4L2_PIX_FMT_MJPEG;
    int w = 0, h = 0;
    std::vector<std::pair<uint32_t, uint32_t>> intervals;  // num/den seconds, in order
    std::string frames;                                    // file of the frames
    uint32_t field = V4L2_FIELD_NONE;
};

struct TNodeConf {
    std::string node;  // full path of the node
    std::string card;
    std::vector<TSize> sizes;  // a format's sizes one after another
    bool metadata = false;     // a metadata node (no video capture)
    bool failEnumFmt = false;  // ENUM_FMT answers EIO
    bool busy = false;         // S_FMT answers EBUSY (another program streams from it)
    bool noSizeList = false;   // ENUM_FRAMESIZES answers ENOTTY (not implemented)
    bool noRateList = false;   // ENUM_FRAMEINTERVALS answers ENOTTY
    // With a step (stepwise; 1x1 continuous): ENUM_FRAMESIZES answers this
    // range for every format instead of the sizes' list.
    struct TRange {
        uint32_t minW = 0, minH = 0, maxW = 0, maxH = 0, stepW = 0, stepH = 0;
    } sizeRange;
    bool hflip = true;         // the camera has the flip control
    double timeBase = 1000.0;  // buffer time of the first frame, seconds
    int jumpAfter = -1;        // frames after this one are jumpSeconds later
    double jumpSeconds = 0;
    bool zeroTimes = false;    // every buffer time is 0 (a driver that gives none)
    int failAfter = -1;        // after this many frames were taken, the device fails (EIO)
};

// Parses a configuration text: "node PATH", "card NAME", "size FOURCC WxH
// FILE N/D...", "field N", "metadata", "failenumfmt", "busy", "nosizelist",
// "sizerange MINWxMINH MAXWxMAXH STEPWxSTEPH",
// "noratelist", "noflip",
// "timebase S", "jump AFTER SECONDS", "zerotimes", "failafter N"; each
// "node" line begins a node.
bool ParseConf(const std::string& text, std::vector<TNodeConf>* pNodes);

// What a node did, for the tests.
struct TStats {
    uint64_t delivered = 0;  // frames put into buffers
    uint64_t dropped = 0;    // frames due while no buffer was queued
    int hflip = 0;
    uint32_t parmNum = 0, parmDen = 0;  // the interval in use
    int opens = 0;                      // opens that are still open
    bool streaming = false;
};

class CTestCams {
public:
    // The kernel calls for everything that is not a test node.
    explicit CTestCams(const plat::TV4l2Calls& next);
    ~CTestCams();

    // Replaces the nodes; false when a frames file cannot be read.
    bool Configure(const std::vector<TNodeConf>& nodes);
    TStats Stats(const std::string& node) const;

    bool Owns(const char* szPath) const;
    bool OwnsFd(int fd) const;
    int Open(const char* szPath, int nFlags);
    int Close(int fd);
    int Ioctl(int fd, unsigned long req, void* arg);
    void* Mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
    int Munmap(void* addr, size_t len);
    int Poll(struct pollfd* fds, nfds_t n, int timeoutMs);

    struct Node;

private:
    Node* NodeOfFd(int fd) const;
    plat::TV4l2Calls m_next;
    mutable std::mutex m_cs;  // guards the node and fd tables
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::map<int, Node*> m_fds;
};

// In-process use: the test nodes behind the device layer's table while alive.
class CInstalled {
public:
    explicit CInstalled(const std::vector<TNodeConf>& nodes);
    ~CInstalled();
    bool Ok() const { return m_bOk; }
    CTestCams& Cams();

private:
    bool m_bOk = false;
};

// Frames made with ffmpeg from its test pattern "testsrc2": n frames of w x h
// into file; a file named ".mjpeg" gets MJPEG (pixFmt the JPEG sampling,
// e.g. "yuvj422p", q the quality scale), any other raw frames (pixFmt
// "yuyv422", "yuv420p", "rgb24"...). False when ffmpeg fails.
bool MakeFrames(const std::string& file, const std::string& pixFmt, int w, int h, int n, int q = 4);
// The JPEG pictures of a concatenated MJPEG file.
std::vector<std::vector<uint8_t>> SplitMjpeg(const std::vector<uint8_t>& data);
std::vector<uint8_t> ReadFile(const std::string& file);

}  // namespace testcam
