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

bool changesTheDisplay(char32_t codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9f) || (codePoint >= 0x202a && codePoint <= 0x202e) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

}  // namespace

std::string escapeForTerminal(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            char32_t codePoint = 0;
            const size_t length = utf8Sequence(text, i, codePoint);
            if (length == 0) {
                hexEscape(escaped, byte);
                ++i;
                continue;
            }
            for (size_t k = 0; k < length; ++k) {
                if (changesTheDisplay(codePoint)) {
                    hexEscape(escaped, static_cast<unsigned char>(text[i + k]));
                } else {
                    escaped += text[i + k];
                }
            }
            i += length;
            continue;
        }
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c == '\\') {
            escaped += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            hexEscape(escaped, byte);
        } else {
            escaped += c;
        }
        ++i;
    }
    return escaped;
}

}  // namespace kova
