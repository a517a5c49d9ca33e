/*
 * Compares byte strings and checks UTF-8 one sequence at a time: the lead byte fixes the length
 * and the second byte's range, then the remaining bytes are tested.
 */
#include "platform/text.h"

namespace {

// Locale-free: a Turkish locale must not make "I" and "i" differ.
unsigned char ascii_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& ending)
{
    // The size test must come first: with a shorter text the subtraction would wrap and compare
    // would throw std::out_of_range.
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool starts_with_nocase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++) {
        if (ascii_lower(static_cast<unsigned char>(text[i])) != ascii_lower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

size_t utf8_sequence_length(const unsigned char* p, size_t left)
{
    unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range depends on the lead byte
    // C0 and C1 are excluded: they could only encode ASCII in two bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length test comes first so that p[1] is not read past the end. E0 80 80 fails here, as
    // 80 is below the A0 set for E0.
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; i++)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}
