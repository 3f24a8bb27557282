/*
 * Pure rectangle arithmetic that draws nothing and keeps no state. The presenter hands the result
 * of letterbox_destination to letterbox_bars, which covers what the picture leaves of the client
 * area, and to border_bands, which frames it from the inside. Empty rectangles are dropped, so a
 * list may hold fewer than four.
 */
#include "present/letterbox.hpp"

#include <algorithm>

namespace qv::kernel {

PixelRect letterbox_destination(const PixelRect& client, std::int32_t source_width, std::int32_t source_height) {
    const std::int32_t client_width = client.width();
    const std::int32_t client_height = client.height();
    if (client_width <= 0 || client_height <= 0 || source_width <= 0 || source_height <= 0) return client;
    PixelRect destination = client;
    // Cross-multiplying compares the two aspects without a division, in 64 bits so the products
    // cannot overflow. A 1920x1080 source in a 1000x1000 client gives 1,920,000 against 1,080,000,
    // so width fills and height becomes 562, from 219 to 781.
    const std::int64_t wide = static_cast<std::int64_t>(source_width) * client_height;
    const std::int64_t tall = static_cast<std::int64_t>(source_height) * client_width;
    if (wide < tall) {
        const auto width = static_cast<std::int32_t>(wide / source_height);
        destination.left = client.left + (client_width - width) / 2;
        destination.right = destination.left + width;
    } else {
        const auto height = static_cast<std::int32_t>(tall / source_width);
        destination.top = client.top + (client_height - height) / 2;
        destination.bottom = destination.top + height;
    }
    // Rounding down can leave a sliver: 1920x1080 in 1366x768 gives a width of 1365, and the whole
    // client is used instead.
    if (client_width - destination.width() <= 2 && client_height - destination.height() <= 2) return client;
    return destination;
}

RectList letterbox_bars(const PixelRect& client, const PixelRect& destination) {
    RectList bars;
    bars.add_unless_empty({client.left, client.top, client.right, destination.top});
    bars.add_unless_empty({client.left, destination.bottom, client.right, client.bottom});
    bars.add_unless_empty({client.left, destination.top, destination.left, destination.bottom});
    bars.add_unless_empty({destination.right, destination.top, client.right, destination.bottom});
    return bars;
}

RectList border_bands(const PixelRect& destination, std::int32_t border_px) {
    RectList bands;
    if (border_px <= 0) return bands;
    const PixelRect& d = destination;
    // A border wider than half the picture must still stay inside it.
    const std::int32_t across = std::min(border_px, d.height());
    const std::int32_t beside = std::min(border_px, d.width());
    bands.add_unless_empty({d.left, d.top, d.right, d.top + across});
    // The max starts this band where the top one ends: height 5 with border 3 gives rows 0 to 3,
    // then 3 to 5.
    bands.add_unless_empty({d.left, std::max(d.bottom - across, d.top + across), d.right, d.bottom});
    bands.add_unless_empty({d.left, d.top + across, d.left + beside, d.bottom - across});
    bands.add_unless_empty({std::max(d.right - beside, d.left + beside), d.top + across, d.right, d.bottom - across});
    return bands;
}

}  // namespace qv::kernel
