/*
 * Takes pictures of windows as 0x00RRGGBB pixels and writes them as PNG files without a
 * compression library. One capture asks the window to draw its client area into a memory bitmap,
 * the other copies an area of the window's full size from its own DC. Both report failure by
 * leaving the pixels empty, which the saving functions turn into false. The PNG is built in
 * memory, its pixels packed in stored zlib blocks, and goes out in one write.
 */
#include "qv/testing/window_picture.hpp"

#include <array>
#include <fstream>
#include <string>

#include "qv/core/win/unique_handle.hpp"

namespace qv::testing {

Picture capture_window(HWND window, int width, int height) {
    Picture picture{width, height, {}};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const qv::win::unique_memory_dc memory(CreateCompatibleDC(nullptr));
    const HDC dc = memory.get();
    const qv::win::unique_bitmap bitmap(CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    // On failure the size is kept but the pixels stay empty, so callers must look at the pixels.
    if (!dc || !bitmap || !bits) return picture;
    HGDIOBJ old = SelectObject(dc, bitmap.get());
    SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
    // GDI may batch drawing calls; they must be done before the bits are read directly.
    GdiFlush();
    const auto* source = static_cast<const std::uint32_t*>(bits);
    picture.pixels.assign(source, source + static_cast<std::size_t>(width) * height);
    // The top byte of a 32-bit BI_RGB pixel carries no colour, so it is cleared to make pixels
    // comparable.
    for (auto& pixel : picture.pixels) pixel &= 0xFFFFFF;
    SelectObject(dc, old);  // before the bitmap goes
    return picture;
}

namespace {

std::uint32_t crc32(const std::string& data) {
    // Built once, on the first call: an entry holds the effect of eight one-bit steps, so the loop
    // below takes a whole byte at a time.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const unsigned char byte : data) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG and zlib's checksum want it: 258 becomes 00 00 01 02.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
    // The length counts the data alone, while the CRC covers the type as well.
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    put32(out, crc32(typed));
}

// A zlib stream of stored blocks.
std::string zlib_stored(const std::string& raw) {
    std::string out("\x78\x01", 2);
    std::size_t pos = 0;
    // A stored block's length has 16 bits: 70000 bytes become a block of 65535 and a last one of
    // 4465. The loop runs once even for empty input, since a stream needs a final block.
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
        const bool last = pos + n == raw.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xFF);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xFF);
        out += static_cast<char>((~n >> 8) & 0xFF);
        out.append(raw, pos, n);
        pos += n;
    } while (pos < raw.size());
    // Adler-32 of the raw bytes, not of the blocks: the single byte 1 gives a = 2 and b = 2, so
    // 0x00020002.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put32(out, (b << 16) | a);
    return out;
}

}  // namespace

bool write_png(const Picture& picture, const std::filesystem::path& file) {
    if (picture.width <= 0 || picture.height <= 0 || picture.pixels.empty()) return false;
    std::string raw;
    raw.reserve(static_cast<std::size_t>(picture.height) * (1 + 3 * picture.width));
    for (int y = 0; y < picture.height; ++y) {
        raw += '\0';  // no filter
        for (int x = 0; x < picture.width; ++x) {
            const std::uint32_t p = picture.at(x, y);
            // 0x00FF8040 goes out as FF 80 40: red, green, blue.
            raw += static_cast<char>((p >> 16) & 0xFF);
            raw += static_cast<char>((p >> 8) & 0xFF);
            raw += static_cast<char>(p & 0xFF);
        }
    }
    std::string header;
    put32(header, static_cast<std::uint32_t>(picture.width));
    put32(header, static_cast<std::uint32_t>(picture.height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib_stored(raw));
    chunk(png, "IEND", "");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    return static_cast<bool>(out);
}

Picture capture_window_surface(HWND window) {
    RECT rect{};
    if (!GetWindowRect(window, &rect)) return {};
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return {};
    // This only marks the window for painting; its own thread does the drawing, which the pause
    // leaves time for.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
    Sleep(300);

    // The window's own surface, which windows of other tests on the shared
    // screen cannot cover.
    const qv::win::WindowDc window_dc = qv::win::WindowDc::whole_window(window);
    const HDC source = window_dc.get();
    const qv::win::unique_memory_dc memory_dc(CreateCompatibleDC(source));
    const HDC memory = memory_dc.get();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const qv::win::unique_bitmap bitmap(CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    bool captured = false;
    if (bitmap) {
        const HGDIOBJ previous = SelectObject(memory, bitmap.get());
        captured = BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY) != 0;
        GdiFlush();
        // A bitmap still selected into a DC cannot be deleted, so the old one goes back first.
        SelectObject(memory, previous);
    }
    Picture picture;
    if (captured) {
        picture.width = width;
        picture.height = height;
        const auto* pixels = static_cast<const std::uint32_t*>(bits);
        picture.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (auto& pixel : picture.pixels) pixel &= 0x00FFFFFF;
    }
    return picture;
}

bool save_window_picture(HWND window, const std::filesystem::path& file) {
    const Picture picture = capture_window_surface(window);
    if (picture.pixels.empty()) return false;
    // The error needs no check: without the directory the file does not open, and write_png
    // returns false.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    return write_png(picture, file);
}

}  // namespace qv::testing
