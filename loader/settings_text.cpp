#include "loader/settings_text.h"

namespace {

constexpr size_t ESCAPE_LENGTH = sizeof SETTINGS_ESCAPE - 1;

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at `at` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t sequence_length(const std::string& text, size_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const size_t left = text.size() - at;
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    // The first continuation byte's range depends on the lead byte.
    unsigned char low = 0x80, high = 0xBF;
    size_t length;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (!continuation(p[k])) return 0;
    return length;
}

bool escape_at(const std::string& text, size_t at)
{
    return text.compare(at, ESCAPE_LENGTH, SETTINGS_ESCAPE) == 0;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string settings_text_from_bytes(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        size_t length = sequence_length(bytes, at);
        if (length > 0 && !escape_at(bytes, at)) {
            text.append(bytes, at, length);
            at += length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(bytes[at]);
        text += SETTINGS_ESCAPE;
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
        ++at;
    }
    return text;
}

std::string settings_bytes_from_text(const std::string& text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        if (escape_at(text, at) && at + ESCAPE_LENGTH + 2 <= text.size()) {
            int high = hex_digit(text[at + ESCAPE_LENGTH]);
            int low = hex_digit(text[at + ESCAPE_LENGTH + 1]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>((high << 4) | low);
                at += ESCAPE_LENGTH + 2;
                continue;
            }
        }
        bytes += text[at++];
    }
    return bytes;
}
