/*
 * Decodes and checks one multi-byte character: the lead byte fixes the length and smallest allowed
 * value, continuation bytes add six bits each, and the result is range-checked last.
 */
#include "common/utf8.h"

namespace kova {

size_t utf8Sequence(const std::string& text, size_t i, char32_t& codePoint) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    char32_t minimum;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        // codePoint is already changed when this fails, so callers must look at the length first.
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        // The bytes e2 82 ac grow from 0x2 to 0x82 to 0x20ac.
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if (codePoint < minimum || (codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint > 0x10ffff) return 0;
    return length;
}

}  // namespace kova
