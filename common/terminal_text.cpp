/*
 * Turns text into a form whose escapes show the original bytes. escapeForTerminal takes one
 * character at a time, decoded by utf8Sequence when its first byte is 0x80 or above.
 * changesTheDisplay judges the code point, and hexEscape writes the bytes of malformed input and
 * of flagged characters without a named escape.
 */
#include "common/terminal_text.h"

#include "common/utf8.h"

namespace kova {
namespace {

void hexEscape(std::string& out, unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

}  // namespace

bool changesTheDisplay(char32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f) || codePoint == 0x061c ||
           codePoint == 0x200e || codePoint == 0x200f || (codePoint >= 0x202a && codePoint <= 0x202e) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

std::string escapeForTerminal(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t codePoint = byte;
        size_t length = 1;
        if (byte >= 0x80) {
            length = utf8Sequence(text, i, codePoint);
            if (length == 0) {
                hexEscape(escaped, byte);
                ++i;
                continue;
            }
        }
        // The named escapes come before changesTheDisplay, which is also true for these three
        // controls and would give \x0a for a line feed.
        if (codePoint == '\n') {
            escaped += "\\n";
        } else if (codePoint == '\r') {
            escaped += "\\r";
        } else if (codePoint == '\t') {
            escaped += "\\t";
        } else if (codePoint == '\\') {
            escaped += "\\\\";
        } else if (changesTheDisplay(codePoint)) {
            // Escapes the bytes, not the code point: U+202E becomes \xe2\x80\xae.
            for (size_t k = 0; k < length; ++k) hexEscape(escaped, static_cast<unsigned char>(text[i + k]));
        } else {
            escaped.append(text, i, length);
        }
        i += length;
    }
    return escaped;
}

}  // namespace kova
