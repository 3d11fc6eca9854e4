// Images as the tray wants them: 8-bit RGBA, read from a file or filled with one colour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvantix::platform {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 bytes a pixel (R, G, B, A), no gaps
};

// Reads the image file at `path` (ICO, PNG and whatever else the image library reads) and turns
// it into RGBA; an image without alpha becomes opaque. Of a multi-size ICO the library's choice
// (the largest) is taken. Nothing for an empty path, a missing file or content that is not an
// image. Never throws.
std::optional<RgbaImage> read_rgba_image(const std::string& path) noexcept;

// A width x height image with every pixel (r, g, b, a).
RgbaImage solid_rgba_image(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                           std::uint8_t a);

}  // namespace orvantix::platform
