#pragma once
// The cameras: V4L2 video capture nodes of the device folder, in node order.
// Camera n of the table belongs to capture channel n.
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "platform/v4l2dev.h"
#include "vxmedia/vxmediarec.h"

constexpr int VC_MAX_CAMERAS = 6;

// Codes of the camera layer.
enum : int {
    VC_CAM_NOT_FOUND = 7001,  // camera not found, or no capability fits
    VC_CAM_PARAM = 7002,      // bad index, caller record or text; capability choice failed at start
    VC_CAM_BUSY = 7003,       // device already running
    VC_CAM_STREAM = 7007,     // the node cannot be opened, or its stream cannot be started
    VC_CAM_NO_CAPS = 7008,    // the capabilities cannot be listed
    VC_CAM_NO_DEVICE = 7010,  // no device for the channel, or a record without name or path
};

// One capture node: the node, its card name and its stable path.
struct TV4l2Node {
    std::string strNode;
    std::string strName;
    std::string strPath;
};

// The video capture nodes of the folder, in node order (metadata, output and
// other nodes left out). False when the folder cannot be read.
bool ListCaptureNodes(const std::string& strDir, std::vector<TV4l2Node>* pNodes);
// Card name of an open node, and whether it captures video; false when it
// does not answer the capability query.
bool QueryCaptureNode(const plat::V4l2Fd& fd, std::string* pName, bool* pbCapture);

class CEnumDevice {
public:
    CEnumDevice() = default;
    virtual ~CEnumDevice() = default;
    CEnumDevice(const CEnumDevice&) = delete;
    CEnumDevice& operator=(const CEnumDevice&) = delete;

    // Scans the device folder again and refills the table from record 0:
    // the number of cameras entered, -1 when there is none or the folder
    // cannot be read.
    int GetDevicesNum();
    // Copies index, name and path of record nIndex into the caller's record
    // (its buffers of 1024 bytes, no terminator written): 0, 7002 or 7010.
    int GetDeviceInfo(int nIndex, TVXCaptureDevInfo* pInfo) const;

private:
    struct TRecord {
        int nIndex = 0;
        std::string strName;  // empty: no camera
        std::string strPath;
    };
    mutable std::mutex m_cs;  // guards the table
    std::array<TRecord, VC_MAX_CAMERAS> m_atDev{};
    int m_nCount = 0;
};
