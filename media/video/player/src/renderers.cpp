/*
 * Builds a renderer for a region by kind and hands ownership to the caller through *ppOut. *ppOut
 * is emptied first, so it holds nothing after any failure.
 */
#include "renderers.h"

#include <new>

#include "d3drect.h"
#include "ddrawrect.h"
#include "drawdibrect.h"

int NewShowRect(int nKind, TVPRegion* pRegion, CXConn* pConn, std::unique_ptr<CShowRect>* ppOut) {
    ppOut->reset();
    switch (nKind) {
        case VP_RENDER_DRAWDIB:
            // With nothrow new, a failed allocation gives a null pointer and VP_ERR_NO_MEMORY
            // instead of an exception.
            ppOut->reset(new (std::nothrow) CDrawDibShowRect(pRegion, pConn));
            return *ppOut ? 0 : VP_ERR_NO_MEMORY;
        case VP_RENDER_D3D:
            ppOut->reset(new (std::nothrow) CD3DShowRect(pRegion, pConn));
            return *ppOut ? 0 : VP_ERR_NO_MEMORY;
        case VP_RENDER_DDRAW:
            ppOut->reset(new (std::nothrow) CDDrawShowRect(pRegion, pConn));
            return *ppOut ? 0 : VP_ERR_NO_MEMORY;
        // An unknown kind is logged only at info level and returns VP_ERR_NOT_SUPPORTED.
        default:
            NexoPrintLog(NEXO_LOG_INFO, kVpTag, "[%d]<%s> renderer kind %d is not in this library", pRegion->nPort,
                         "NewShowRect", nKind);
            return VP_ERR_NOT_SUPPORTED;
    }
}
