/*
 * Builds a JSON string in one pass over the bytes. ASCII is judged as it stands, while higher
 * bytes go through utf8Sequence first, and changesTheDisplay then picks what needs a numeric
 * escape.
 */
#include "common/json_text.h"

#include "common/terminal_text.h"
#include "common/utf8.h"

namespace kova {

std::string jsonString(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t codePoint = byte;
        size_t length = 1;
        if (byte >= 0x80) {
            length = utf8Sequence(text, i, codePoint);
            if (length == 0) {
                out += "\\ufffd";
                // Skips one byte only, so a well-formed character right after a stray byte
                // survives.
                ++i;
                continue;
            }
        }
        if (codePoint == '"' || codePoint == '\\') {
            out += '\\';
            out += static_cast<char>(codePoint);
        } else if (codePoint == '\n') {
            out += "\\n";
        } else if (codePoint == '\t') {
            out += "\\t";
        } else if (changesTheDisplay(codePoint)) {
            // Every such character lies in the Basic Multilingual Plane.
            out += "\\u";
            // Four hex digits, highest first: U+202E takes shifts 12, 8, 4 and 0 and gives 202e.
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(codePoint >> shift) & 15];
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out + "\"";
}

}  // namespace kova
