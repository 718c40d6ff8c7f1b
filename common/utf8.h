// Well-formed UTF-8, as the terminal and the JSON escapers both judge it.
#pragma once

#include <cstddef>
#include <string>

namespace kova {

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at `text[i]`, with its code point in `codePoint`; 0 when the bytes
// there are not one (an ASCII byte, a stray continuation byte, a sequence cut
// short, an overlong form, a UTF-16 surrogate or a value past U+10FFFF).
size_t utf8Sequence(const std::string& text, size_t i, char32_t& codePoint);

}  // namespace kova
