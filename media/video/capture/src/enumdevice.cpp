/*
 * Builds the camera table from the V4L2 device folder. ListCaptureNodes opens each node and keeps
 * those that QueryCaptureNode reports as streaming video capture nodes with a card name, each
 * paired with a stable path. GetDevicesNum rescans and refills the table under m_cs, and
 * GetDeviceInfo copies one record out, so a record read after a rescan reflects only that rescan.
 */
#include "enumdevice.h"

#include <linux/videodev2.h>

#include <cstring>
#include <filesystem>

#include "nexort/nexolog.h"

namespace {
constexpr const char* kTag = "VideoCap";
constexpr size_t kTextBuffer = 1024;  // the caller's name and path buffers
}  // namespace

bool QueryCaptureNode(const plat::V4l2Fd& fd, std::string* pName, bool* pbCapture) {
    v4l2_capability cap{};
    if (fd.Ioctl(VIDIOC_QUERYCAP, &cap) != 0) return false;
    // When the driver sets V4L2_CAP_DEVICE_CAPS, device_caps describes this node alone rather than
    // the whole device, so a metadata node of a camera is not taken for its capture node.
    const u32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    *pbCapture = (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0;
    const char* card = reinterpret_cast<const char*>(cap.card);
    // The card field need not be terminated, so strnlen bounds the name to the array.
    pName->assign(card, strnlen(card, sizeof cap.card));
    return true;
}

bool ListCaptureNodes(const std::string& strDir, std::vector<TV4l2Node>* pNodes) {
    pNodes->clear();
    std::error_code ec;
    if (!std::filesystem::is_directory(strDir, ec)) return false;
    // Nodes that cannot be opened or queried, do not stream video capture, or report an empty card
    // name are skipped. The result is true even when no node remains.
    for (const std::string& node : plat::V4l2ListNodes(strDir)) {
        plat::V4l2Fd fd = plat::V4l2Fd::Open(node);
        if (!fd.Valid()) continue;
        std::string name;
        bool bCapture = false;
        if (!QueryCaptureNode(fd, &name, &bCapture) || !bCapture || name.empty()) continue;
        pNodes->push_back(TV4l2Node{node, name, plat::V4l2StablePath(strDir, node)});
    }
    return true;
}

int CEnumDevice::GetDevicesNum() {
    const std::string dir = plat::V4l2Folder();
    std::vector<TV4l2Node> nodes;
    // The scan runs without the lock; only the table refill below holds m_cs.
    if (!ListCaptureNodes(dir, &nodes)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "get device enum fail 0x%x", 0);
        return -1;
    }
    std::lock_guard<std::mutex> g(m_cs);
    // The table is emptied before the empty check, so a scan that finds no camera also forgets the
    // cameras of the previous scan.
    m_atDev = {};
    m_nCount = 0;
    if (nodes.empty()) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "get IEnumMoniker enum fail 0x%x", 1);
        return -1;
    }
    for (const TV4l2Node& n : nodes) {
        // Nodes beyond the sixth are left out, and record n takes the n-th node in list order.
        if (m_nCount >= VC_MAX_CAMERAS) break;
        TRecord& rec = m_atDev[static_cast<size_t>(m_nCount)];
        rec.strName = n.strName;
        NexoPrintLog(NEXO_LOG_WARN, kTag, "[%d]<%s>DeviceNameUTF8 %s", m_nCount, "CEnumDevice::GetDevicesNum",
                     rec.strName.c_str());
        rec.strPath = n.strPath;
        rec.nIndex = m_nCount++;
    }
    return m_nCount;
}

int CEnumDevice::GetDeviceInfo(int nIndex, TVXCaptureDevInfo* pInfo) const {
    if (nIndex < 0 || nIndex >= VC_MAX_CAMERAS) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]GetDeviceInfo papram failed\n", nIndex);
        return VC_CAM_PARAM;
    }
    std::lock_guard<std::mutex> g(m_cs);
    const TRecord& rec = m_atDev[static_cast<size_t>(nIndex)];
    // An empty record answers 7010 before the caller's record is looked at.
    if (rec.strName.empty() || rec.strPath.empty()) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]GetDeviceInfo no UTF8", nIndex);
        return VC_CAM_NO_DEVICE;
    }
    if (!pInfo || !pInfo->m_pszName) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]GetDeviceInfo papram failed\n", nIndex);
        return VC_CAM_PARAM;
    }
    // A text filling the whole buffer would leave the caller without a terminator.
    if (rec.strName.size() >= kTextBuffer || rec.strPath.size() >= kTextBuffer) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]GetDeviceInfo strlen too long :%d %d\n", nIndex,
                     static_cast<int>(rec.strName.size()), static_cast<int>(rec.strPath.size()));
        return VC_CAM_PARAM;
    }
    pInfo->m_nIndex = rec.nIndex;
    std::memcpy(pInfo->m_pszName, rec.strName.data(), rec.strName.size());
    // The path buffer is optional; only the name buffer is required.
    if (pInfo->m_pszPath) std::memcpy(pInfo->m_pszPath, rec.strPath.data(), rec.strPath.size());
    return 0;
}
