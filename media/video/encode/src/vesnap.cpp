// Snapshot exports. The BMP and JPEG writers come with the snapshot encoder;
// until then a snapshot answers "not supported".
#include "veenc.h"
#include "zep/zeplog.h"

NEXO_API int VXVE_EncodeJpeg(TVERawFrame* /*pFrame*/, int /*nWidth*/, int /*nHeight*/, int /*nKind*/,
                             const char* /*szPath*/) {
    return 34;
}

ZEP_API void nexovesnap(ZepParam /*szFileName*/, ZepParam /*dwMediaType*/, ZepParam /*dwWidth*/,
                        ZepParam /*dwHeight*/) {
    ZepPrintf(TRUE, FALSE, "<%s> not supported yet\n", "nexovesnap");
}
