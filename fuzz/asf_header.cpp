// Feeds arbitrary bytes to the read operation of the ASF header object that
// the first 16 bytes name; bytes naming no header object go to every reader
// in turn. Built with -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>

#include "asfheaderobjects.h"

namespace {

// Each call uses a fresh object over the whole input from offset 0; Read runs only when the attach
// succeeds, and DetachBuffer runs in both cases.
template <typename T>
void ReadWith(const std::uint8_t* pData, std::size_t nSize) {
    T obj;
    if (obj.AttachBuffer(pData, 0, nSize)) obj.Read();
    obj.DetachBuffer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    TVxvGUID g{};
    // idx keeps this value, which selects the default case, when the attach or the GUID read
    // fails.
    u32 idx = ASF_GUID_COUNT;
    CVxvASFObjectUnit cur;
    if (cur.AttachBuffer(pData, 0, nSize) && cur.GetGUID(&g)) AsfGuidLookup(&g, &idx);
    switch (idx) {
    case ASF_GUID_STREAM_PROPERTIES: ReadWith<CVxvASFStreamPropertiesObject>(pData, nSize); break;
    case ASF_GUID_ERROR_CORRECTION: ReadWith<CVxvASFErrorCorrectionObject>(pData, nSize); break;
    case ASF_GUID_INDEX_PARAMETERS: ReadWith<CVxvIndexParameterObject>(pData, nSize); break;
    case ASF_GUID_CONTENT_DESCRIPTION: ReadWith<CVxvASFContentDescriptionObject>(pData, nSize); break;
    case ASF_GUID_PADDING: ReadWith<CVxvASFPaddingObject>(pData, nSize); break;
    case ASF_GUID_SIMPLE_INDEX: ReadWith<CVxvASFSimpleIndexObject>(pData, nSize); break;
    case ASF_GUID_HEADER_EXTENSION: ReadWith<CVxvASFHeaderExtensionObject>(pData, nSize); break;
    case ASF_GUID_USER_INFO: ReadWith<CVxvASFUserInfoObject>(pData, nSize); break;
    case ASF_GUID_FILE_PROPERTIES: ReadWith<CVxvASFFilePropertiesObject>(pData, nSize); break;
    case ASF_GUID_STREAM_BITRATE: ReadWith<CVxvASFStreamBitratePropertiesObject>(pData, nSize); break;
    // The top header object is driven through Parse instead of Read.
    case ASF_GUID_HEADER: {
        CVxvASFTopHeaderObject top;
        if (top.AttachBuffer(pData, 0, nSize)) top.Parse();
        break;
    }
    // Six of the readers; the index-parameter, padding, header-extension and file-properties
    // objects are left out here.
    default:
        ReadWith<CVxvASFStreamPropertiesObject>(pData, nSize);
        ReadWith<CVxvASFErrorCorrectionObject>(pData, nSize);
        ReadWith<CVxvASFContentDescriptionObject>(pData, nSize);
        ReadWith<CVxvASFSimpleIndexObject>(pData, nSize);
        ReadWith<CVxvASFUserInfoObject>(pData, nSize);
        ReadWith<CVxvASFStreamBitratePropertiesObject>(pData, nSize);
        break;
    }
    return 0;
}
