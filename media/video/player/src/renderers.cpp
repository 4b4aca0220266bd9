#include "renderers.h"

#include <new>

#include "drawdibrect.h"

int NewShowRect(int nKind, TVPRegion* pRegion, CXConn* pConn, std::unique_ptr<CShowRect>* ppOut) {
    ppOut->reset();
    switch (nKind) {
        case VP_RENDER_DRAWDIB:
            ppOut->reset(new (std::nothrow) CDrawDibShowRect(pRegion, pConn));
            return *ppOut ? 0 : VP_ERR_NO_MEMORY;
        case VP_RENDER_DDRAW:
        default:
            NexoPrintLog(NEXO_LOG_INFO, kVpTag, "[%d]<%s> renderer kind %d is not in this library", pRegion->nPort,
                         "NewShowRect", nKind);
            return VP_ERR_NOT_SUPPORTED;
    }
}
