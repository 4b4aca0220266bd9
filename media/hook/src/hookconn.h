#pragma once
// The overlay hook's own connection to the display: window checks with
// checked requests, the sizes of the windows the hook draws on (kept, and
// kept right by the windows' structure events), and each slot layer's
// pixels as an ARGB32 picture on the server, uploaded once per layer build
// and composited from there by every caller's connection.
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "osdlayer.h"
#include "vxplay/xwindow.h"
#include "xcompose.h"

namespace subtitle {

// The part of a layer that is not transparent, as a picture.
struct TLayerPicture {
    xcb_render_picture_t pic = 0;
    int x0 = 0, y0 = 0;  // where the picture's (0, 0) lies in the layer
    int w = 0, h = 0;    // 0 x 0: the layer is all transparent
};

class CHookConnection {
public:
    // True when id names an input-output window (opens the connection when
    // it is not open or the server closed it).
    bool IsWindow(std::uint32_t id);
    // The same, with the window's size and depth; known windows are answered
    // without a round trip.
    bool QueryWindow(std::uint32_t id, TXWindowInfo* pInfo);
    // The picture of the layer as built under qwId. The upload is complete
    // on the server when this returns, so that any connection may use the
    // picture in its next request; the pixels go up with pPut. False without
    // RENDER or a connection.
    bool LayerPicture(const COsdLayer& layer, std::uint64_t qwId, TLayerPicture* pOut, PFN_xcb_put_image pPut);

private:
    struct XcbDisconnect {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    struct TWindow {
        std::uint32_t id = 0;
        TXWindowInfo info;
    };
    // One layer's picture: a pixmap of at least the ink box's size.
    struct TPicture {
        const COsdLayer* pLayer = nullptr;
        std::uint64_t qwId = 0;
        xcb_pixmap_t pix = 0;
        int nCapW = 0, nCapH = 0;
        TLayerPicture pic;
    };
    // A picture replaced: freed once no request sent before could still be
    // waiting for the server.
    struct TRetired {
        xcb_pixmap_t pix = 0;
        xcb_render_picture_t pic = 0;
        std::uint64_t qwSinceMs = 0;
    };

    bool Connected();
    // Reads the events that arrived: sizes follow configure events, a
    // destroyed window is forgotten. Events already read for window
    // idOlder came before a fresh answer for it and are dropped.
    void ReadEvents(bool bQueuedOnly, std::uint32_t idOlder);
    void FreeRetired(bool bAll);

    // m_cs guards every member below.
    std::mutex m_cs;
    std::unique_ptr<xcb_connection_t, XcbDisconnect> m_conn;
    std::vector<TWindow> m_windows;
    std::vector<TPicture> m_pictures;
    std::vector<TRetired> m_retired;
    xcb_render_pictformat_t m_argb32 = 0;
    bool m_bFormatsAsked = false;
};

}  // namespace subtitle
