/*
 * Scans the arguments after the program name in order and answers the first help or version
 * option, flushing the stream so that the text is out before the caller exits.
 */
#include "common/command_line.h"

#include <cstring>
#include <ostream>

#include "common/version.h"

namespace kova {

bool answerHelpOrVersion(int argc, const char* const* argv, const char* program, const char* help,
                         std::ostream& out) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            out << help << std::flush;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            out << program << " " << kVersion << "\n" << std::flush;
            return true;
        }
    }
    return false;
}

}  // namespace kova
