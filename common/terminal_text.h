// Text from an untrusted source made safe to show on a terminal or in a log.
#pragma once

#include <string>

namespace kova {

// Whether the character `codePoint` changes the display rather than showing
// itself: the C0 controls and DEL, the C1 controls (U+0080-U+009F), and the
// bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069), which can start a line, move the
// cursor, send a terminal command or reorder what is shown. The terminal
// escaper and the JSON escaper (json_text.h) escape exactly these.
bool changesTheDisplay(char32_t codePoint);

// `text` with every character that changes the display escaped:
// - line feed, carriage return and tab as \n, \r and \t;
// - the others as \xNN for each of their bytes (one for a C0 control or
//   DEL, two or three for a UTF-8 encoded one, one for a raw C1 byte);
// - every byte that is not part of well-formed UTF-8, as \xNN;
// - the backslash itself as \\, so that an escape always reads as one.
// Other printable text, UTF-8 included, is unchanged.
std::string escapeForTerminal(const std::string& text);

}  // namespace kova
