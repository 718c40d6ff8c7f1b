/*
 * Compares a descriptor's device and inode with the pair in JOURNAL_STREAM, and builds and inserts
 * the line prefixes that depend on the answer. A false `journal` gives an empty prefix, with which
 * prefixLines returns its text as it came. Nothing is remembered between calls, so the caller must
 * track whether earlier text ended its line.
 */
#include "common/journal_stream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace kova {

namespace {

// What a line may hold and still show nothing.
constexpr char kBlanks[] = " \t\r\v\f";

// One decimal number of `text` from `*position`, up to `end` (a character
// that must follow it). False for no digits, overflow or another character.
bool parseNumber(const char*& position, char end, unsigned long long& value) {
    // strtoull would skip leading blanks and take a sign, so "-1" must be turned away here.
    if (*position < '0' || *position > '9') return false;
    char* after = nullptr;
    errno = 0;
    value = std::strtoull(position, &after, 10);
    if (errno != 0 || *after != end) return false;
    position = after;
    return true;
}

}  // namespace

bool isJournalStream(int fd) {
    const char* text = std::getenv("JOURNAL_STREAM");
    if (text == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    if (!parseNumber(text, ':', device)) return false;
    // parseNumber left `text` on the ':'.
    ++text;
    if (!parseNumber(text, '\0', inode)) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

std::string priorityPrefix(Priority priority, bool journal) {
    if (!journal) return "";
    return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

std::string prefixLines(const std::string& text, const std::string& prefix, bool atLineStart) {
    if (prefix.empty()) return text;
    std::string result;
    result.reserve(text.size() + prefix.size());
    size_t begin = 0;
    if (!atLineStart) {
        const size_t end = text.find('\n');
        if (end == std::string::npos) return text;
        begin = end + 1;
        result.append(text, 0, begin);
    }
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        // '\n' is not in kBlanks, so for " \t\nab" the search stops at 2, equal to `end`, and that
        // line is dropped.
        if (end == std::string::npos || text.find_first_not_of(kBlanks, begin) < end) {
            result += prefix;
            result.append(text, begin, next - begin);
        }
        begin = next;
    }
    return result;
}

}  // namespace kova
