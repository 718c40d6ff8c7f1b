// Text from an untrusted source as a JSON string, for the programs' --json
// output.
#pragma once

#include <string>

namespace kova {

// `text` as a quoted JSON string that any JSON reader accepts, whatever bytes
// it holds: `"` and `\` escaped, line feed and tab as \n and \t, the other C0
// controls and DEL as \u00NN, well-formed UTF-8 (kova::utf8Sequence) kept as
// it is, and each byte that is not part of it as \ufffd.
std::string jsonString(const std::string& text);

}  // namespace kova
