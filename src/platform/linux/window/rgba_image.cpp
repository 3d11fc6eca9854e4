/*
 * Loads image files and makes solid-colour images as tightly packed 8-bit RGBA pixels through
 * gdk-pixbuf. Both paths end in copy_rgba, which drops row padding, and each pixbuf is held by a
 * unique_ptr that unrefs it. read_rgba_image reports any failure as nullopt, while
 * solid_rgba_image throws bad_alloc when no pixbuf can be made.
 */
#include "platform/rgba_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <memory>
#include <new>

namespace orvantix::platform {
namespace {

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Copies the rows of an 8-bit RGBA pixbuf without the padding gdk-pixbuf may put at their ends.
RgbaImage copy_rgba(GdkPixbuf* pb) {
    RgbaImage out;
    out.width = gdk_pixbuf_get_width(pb);
    out.height = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guint8* src = gdk_pixbuf_read_pixels(pb);
    // Four bytes per pixel, so width 3 gives a 12-byte row; the stride may exceed that, hence the
    // row-by-row copy.
    const std::size_t row = static_cast<std::size_t>(out.width) * 4;
    out.pixels.resize(row * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + row * static_cast<std::size_t>(y),
                    src + static_cast<std::ptrdiff_t>(stride) * y, row);
    return out;
}

}  // namespace

std::optional<RgbaImage> read_rgba_image(const std::string& path) noexcept {
    if (path.empty())
        return std::nullopt;
    try {
        GError* error = nullptr;
        Pixbuf loaded(gdk_pixbuf_new_from_file(path.c_str(), &error));
        // The error text goes unused; a null pixbuf alone marks failure.
        if (error != nullptr)
            g_error_free(error);
        if (!loaded || gdk_pixbuf_get_colorspace(loaded.get()) != GDK_COLORSPACE_RGB ||
            gdk_pixbuf_get_bits_per_sample(loaded.get()) != 8)
            return std::nullopt;
        // A copy with alpha either way: add_alpha also copies a pixbuf that has alpha already.
        Pixbuf rgba(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
        if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4)
            return std::nullopt;
        return copy_rgba(rgba.get());
    } catch (...) {
        // Failures such as a failed allocation while copying end here, so the noexcept function
        // never throws.
        return std::nullopt;
    }
}

RgbaImage solid_rgba_image(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                           std::uint8_t a) {
    Pixbuf pb(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
    if (!pb)
        throw std::bad_alloc();
    // Packs the colour as 0xRRGGBBAA; r=255 and a=255 with g=b=0 gives 0xFF0000FF.
    gdk_pixbuf_fill(pb.get(), (guint32{r} << 24) | (guint32{g} << 16) | (guint32{b} << 8) | a);
    return copy_rgba(pb.get());
}

}  // namespace orvantix::platform
