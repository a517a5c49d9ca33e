/*
 * Finds windows of other processes, reads their text and saves their picture, using only calls
 * that work from outside the owning process. Searches pass a small struct through the system's
 * enumeration calls to a callback, which records its matches there. log_text builds on these
 * searches and on window_text, and may open the log window as a side effect. save_window_png
 * copies screen pixels, packs them with zlib and assembles the PNG in memory before it writes the
 * file.
 */
#include "other_windows.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

namespace {

// Shared by find_top_window and count_top_windows: the first three fields are the question, the
// last two the answer. The title is borrowed, which is enough because EnumWindows returns only
// after its last callback.
struct TopSearch {
    DWORD process;
    const std::string* title;
    bool visible_only;
    HWND found;
    int count;
};

// Returns TRUE even after a match, because the count needs the complete enumeration; found keeps
// the first match.
BOOL CALLBACK visit_top(HWND window, LPARAM context)
{
    auto* search = reinterpret_cast<TopSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (search->process != 0 && owner != search->process) return TRUE;
    if (search->visible_only && !IsWindowVisible(window)) return TRUE;
    // Holds 255 characters and a zero, so a longer title arrives cut off and cannot equal the one
    // sought.
    char text[256] = "";
    GetWindowTextA(window, text, sizeof text);
    if (*search->title != text) return TRUE;
    search->count++;
    if (search->found == nullptr) search->found = window;
    return TRUE;
}

struct ChildSearch {
    const std::string* class_name;
    HWND found;
};

BOOL CALLBACK visit_child(HWND window, LPARAM context)
{
    auto* search = reinterpret_cast<ChildSearch*>(context);
    char name[128] = "";
    GetClassNameA(window, name, sizeof name);
    // Window class names do not depend on case, so neither does the comparison. Returning FALSE
    // below stops the enumeration at the first match.
    if (_stricmp(name, search->class_name->c_str()) != 0) return TRUE;
    search->found = window;
    return FALSE;
}

void put_be32(std::vector<unsigned char>& out, uint32_t value)
{
    // Most significant byte first, as PNG stores its numbers: 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// Appends length, type, data and checksum. The length counts the data alone, while the CRC covers
// type and data, hence start is taken after the length. An empty chunk such as IEND still gets all
// but the data.
void put_chunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data)
{
    put_be32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

}  // namespace

HWND find_top_window(DWORD process, const std::string& title, bool visible_only)
{
    TopSearch search{process, &title, visible_only, nullptr, 0};
    EnumWindows(visit_top, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

int count_top_windows(DWORD process, const std::string& title)
{
    // Hidden windows count too.
    TopSearch search{process, &title, false, nullptr, 0};
    EnumWindows(visit_top, reinterpret_cast<LPARAM>(&search));
    return search.count;
}

HWND find_descendant(HWND parent, const std::string& class_name)
{
    ChildSearch search{&class_name, nullptr};
    EnumChildWindows(parent, visit_child, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string window_text(HWND window)
{
    DWORD_PTR length = 0;
    // Each message has a 5-second limit, so a hung process yields an empty text instead of
    // blocking the test.
    if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return "";
    // One more than the length, for the terminating zero that WM_GETTEXT writes but does not count
    // in its result.
    std::vector<char> text(length + 1, '\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             5000, &copied))
        return "";
    return std::string(text.data(), copied);
}

std::string log_text(DWORD process)
{
    HWND frame = find_top_window(process, "Verbose Information", false);
    if (frame == nullptr) return "";
    // The Loader keeps its lines while the log window is hidden and puts
    // them in when it opens: open it as a user does (Verbose Info, 10010).
    if (!IsWindowVisible(frame)) {
        // The command is sent, not posted, so the call returns after the window has handled it,
        // unless the time limit passes first.
        HWND main = find_top_window(process, "Zintra", true);
        DWORD_PTR ignored = 0;
        if (main != nullptr)
            SendMessageTimeoutA(main, WM_COMMAND, MAKEWPARAM(10010, 0), 0, SMTO_ABORTIFHUNG, 5000, &ignored);
    }
    // Accepts a plain edit control or either rich edit class, in this order, whichever the log
    // frame contains.
    for (const char* kind : {"Edit", "RICHEDIT50W", "RichEdit20W"}) {
        HWND text = find_descendant(frame, kind);
        if (text != nullptr) return window_text(text);
    }
    return "";
}

int save_window_png(HWND window, const std::string& path)
{
    RECT r;
    if (!GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top) return 0;
    const int width = r.right - r.left, height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first, as PNG wants
    info.bmiHeader.biPlanes = 1;
    // With 4 bytes a pixel the rows need no padding, so pixel (x, y) is simply element y * width +
    // x.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool copied = false;
    if (bitmap != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        // The source is the screen, at the window's screen coordinates, so whatever covers the
        // window is copied as well. CAPTUREBLT includes layered windows.
        copied = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY | CAPTUREBLT);
        // A bitmap cannot be deleted while it is selected into a device context, so the old one
        // goes back first.
        SelectObject(memory, old);
    }
    std::vector<unsigned char> raw;
    std::set<uint32_t> colours;
    if (copied) {
        const auto* pixels = static_cast<const uint32_t*>(bits);
        // Each row takes a filter byte and 3 bytes a pixel: 2 by 2 pixels need 2 * (1 + 6) = 14
        // bytes.
        raw.reserve(static_cast<size_t>(height) * (1 + 3 * width));
        for (int y = 0; y < height; y++) {
            raw.push_back(0);  // no filter
            for (int x = 0; x < width; x++) {
                uint32_t bgrx = pixels[static_cast<size_t>(y) * width + x];
                // The top byte carries no colour; masking it keeps equal colours from being
                // counted twice.
                colours.insert(bgrx & 0xFFFFFF);
                // Red, green, blue is the order PNG wants: 0x00112233 gives 11 22 33.
                raw.push_back(static_cast<unsigned char>(bgrx >> 16));
                raw.push_back(static_cast<unsigned char>(bgrx >> 8));
                raw.push_back(static_cast<unsigned char>(bgrx));
            }
        }
    }
    // The pixels belong to the bitmap and vanish with it; by now they have been copied to raw.
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!copied) return 0;

    // The upper bound for the packed data; compress2 replaces it with the real size, to which the
    // buffer is then cut.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return 0;
    packed.resize(packed_size);
    std::vector<unsigned char> header;
    put_be32(header, static_cast<uint32_t>(width));
    put_be32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // IHDR must come first and IEND last; the single IDAT between them holds the whole compressed
    // stream.
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // Closing flushes buffered data and can fail too, so it counts. It stands first in the
    // condition so that the file is closed even after a short write.
    written = std::fclose(file) == 0 && written;
    return written ? static_cast<int>(colours.size()) : 0;
}
