#pragma once
// The one place where renderers are made, by kind.
#include <memory>

#include "showrect.h"

// A new renderer of the kind (VP_RENDER_*) for the region, in *ppOut.
// 0; 6 when memory cannot be had; 34 for a kind this library has no
// renderer of, so that the player falls back to the next kind.
int NewShowRect(int nKind, TVPRegion* pRegion, CXConn* pConn, std::unique_ptr<CShowRect>* ppOut);
