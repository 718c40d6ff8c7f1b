// Text from an untrusted source as a JSON string, for the programs' --json
// output.
#pragma once

#include <string>

namespace kova {

// `text` as a quoted JSON string that any JSON reader accepts, whatever bytes
// it holds: `"` and `\` escaped; the characters that change the display
// (kova::changesTheDisplay, as the terminal escaper judges them) escaped,
// line feed and tab as \n and \t and the others as \uNNNN; the rest of
// well-formed UTF-8 (kova::utf8Sequence) kept as it is, and each byte that is
// not part of it as \ufffd.
std::string jsonString(const std::string& text);

}  // namespace kova
