// Text from an untrusted source made safe to show on a terminal or in a log.
#pragma once

#include <string>

namespace kova {

// `text` with everything escaped that could start a line, move the cursor,
// send a terminal command or reorder what is shown:
// - line feed, carriage return and tab as \n, \r and \t;
// - the other C0 controls and DEL as \xNN;
// - C1 controls, raw (0x80-0x9f) or UTF-8 encoded (U+0080-U+009F), and the
//   bidirectional embeddings, overrides and isolates (U+202A-U+202E,
//   U+2066-U+2069), as \xNN for each of their bytes;
// - every byte that is not part of well-formed UTF-8, as \xNN;
// - the backslash itself as \\, so that an escape always reads as one.
// Other printable text, UTF-8 included, is unchanged.
std::string escapeForTerminal(const std::string& text);

}  // namespace kova
