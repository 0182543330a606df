#pragma once
// A minimal PNG writer for the window pictures of the test programs: 8-bit RGB, the image data
// in stored (uncompressed) deflate blocks. Not shipped.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tsly::installer::win32_view {

// Writes `rgb` (rows top to bottom, 3 bytes a pixel) as a PNG file. Returns whether it was
// written.
bool write_png(const std::filesystem::path& file, int width, int height,
               const std::vector<std::uint8_t>& rgb);

}  // namespace tsly::installer::win32_view
