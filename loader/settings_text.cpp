/*
 * Both directions walk the string once from the front, copying what needs no escape and turning
 * each escape to or from one byte.
 */
#include "loader/settings_text.h"

#include "platform/text.h"

namespace {

constexpr size_t ESCAPE_LENGTH = sizeof SETTINGS_ESCAPE - 1;

bool escape_at(const std::string& text, size_t at)
{
    // Needs at <= text.size(), or compare throws; a tail shorter than the escape compares unequal.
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
        size_t length =
            utf8_sequence_length(reinterpret_cast<const unsigned char*>(bytes.data()) + at, bytes.size() - at);
        // An escape already among the bytes must not be copied as it is, or hexadecimal digits
        // after it would read back as one byte.
        if (length > 0 && !escape_at(bytes, at)) {
            text.append(bytes, at, length);
            at += length;
            continue;
        }
        // A lone 0xE9 becomes the escape, then E and 9: five bytes for one.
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
        // An escape without two upper-case digits after it is kept as plain text.
        bytes += text[at++];
    }
    return bytes;
}
