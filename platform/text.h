// Small text helpers every program shares: prefixes, endings and UTF-8.
// Platform-free; the comparisons take bytes as they are, with no locale.
#pragma once

#include <cstddef>
#include <string>

bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& ending);

// Compares ASCII letters without their case; other bytes must be equal.
// Hardware IDs and file endings come in any case.
bool starts_with_nocase(const std::string& text, const std::string& prefix);

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of the
// `left` bytes at `p`, or 0 when they do not begin one: a stray or missing
// continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a sequence cut off by the end.  `left` must be at least 1.
size_t utf8_sequence_length(const unsigned char* p, size_t left);
