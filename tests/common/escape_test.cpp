// The UTF-8 validator and the two escapers over it: for the terminal (logs,
// tables) and for JSON (--json output).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json_text.h"
#include "common/terminal_text.h"
#include "common/utf8.h"

namespace {

// Well-formed UTF-8 by the byte ranges of the Unicode standard (its table
// 3-7), a judge written apart from the validator under test.
bool wellFormedUtf8(const std::string& text) {
    const struct {
        unsigned char lowLead, highLead, low2, high2;  // the second byte's range
        int length;
    } forms[] = {
        {0x00, 0x7f, 0, 0, 1},       {0xc2, 0xdf, 0x80, 0xbf, 2}, {0xe0, 0xe0, 0xa0, 0xbf, 3},
        {0xe1, 0xec, 0x80, 0xbf, 3}, {0xed, 0xed, 0x80, 0x9f, 3}, {0xee, 0xef, 0x80, 0xbf, 3},
        {0xf0, 0xf0, 0x90, 0xbf, 4}, {0xf1, 0xf3, 0x80, 0xbf, 4}, {0xf4, 0xf4, 0x80, 0x8f, 4},
    };
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (size_t i = 0; i < text.size();) {
        int length = 0;
        for (const auto& form : forms) {
            if (at(i) < form.lowLead || at(i) > form.highLead) continue;
            length = form.length;
            if (length > 1 && (i + 1 >= text.size() || at(i + 1) < form.low2 || at(i + 1) > form.high2)) return false;
        }
        if (length == 0 || i + length > text.size()) return false;
        for (int k = 2; k < length; ++k) {
            if (at(i + k) < 0x80 || at(i + k) > 0xbf) return false;
        }
        i += length;
    }
    return true;
}

std::string utf8(char32_t codePoint) {
    std::string out;
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xc0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xe0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    }
    return out;
}

// Whether `text` (UTF-8) holds a control character, C0 or C1, or a
// bidirectional mark, embedding, override or isolate (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069), judged on the encoded bytes.
bool changesTheDisplay(const std::string& text) {
    const auto at = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    for (size_t i = 0; i < text.size(); ++i) {
        if (at(i) < 0x20 || at(i) == 0x7f) return true;
        if (at(i) == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) return true;
        if (at(i) == 0xd8 && at(i + 1) == 0x9c) return true;
        if (at(i) == 0xe2 && at(i + 1) == 0x80 && (at(i + 2) == 0x8e || at(i + 2) == 0x8f)) return true;
        if (at(i) == 0xe2 && at(i + 1) == 0x80 && at(i + 2) >= 0xaa && at(i + 2) <= 0xae) return true;
        if (at(i) == 0xe2 && at(i + 1) == 0x81 && at(i + 2) >= 0xa6 && at(i + 2) <= 0xa9) return true;
    }
    return false;
}

// A strict reader of one JSON string (RFC 8259): the text it stands for, or
// false when `json` is not exactly one string.
bool readJsonString(const std::string& json, std::string& text) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
    text.clear();
    for (size_t i = 1; i + 1 < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') {
            text += json[i];
            continue;
        }
        if (i + 2 >= json.size()) return false;
        const char e = json[++i];
        const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
        if (simple.find(e) != std::string::npos) {
            text += meaning[simple.find(e)];
        } else if (e == 'u' && i + 5 < json.size()) {
            const std::string hex = json.substr(i + 1, 4);
            if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
            const auto codePoint = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
            if (codePoint >= 0xd800 && codePoint <= 0xdfff) return false;  // never needed here
            text += utf8(codePoint);
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

TEST(Utf8Sequence, AcceptsWellFormedSequencesOnly) {
    const struct {
        const char* bytes;
        size_t length;
        char32_t codePoint;
    } cases[] = {
        {"\xc2\x80", 2, 0x80},
        {"\xc3\xa9x", 2, 0xe9},
        {"\xe2\x80\xae", 3, 0x202e},
        {"\xef\xbf\xbd", 3, 0xfffd},
        {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
        {"a", 0, 0},                  // ASCII is no sequence
        {"\x80", 0, 0},               // a stray continuation byte
        {"\xc0\x80", 0, 0},           // overlong NUL
        {"\xe0\x9f\xbf", 0, 0},       // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", 0, 0},   // overlong U+FFFF
        {"\xed\xa0\x80", 0, 0},       // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", 0, 0},   // past U+10FFFF
        {"\xf8\x88\x80\x80\x80", 0, 0},
        {"\xe2\x80", 0, 0},           // cut short at the end
        {"\xe2\x80" "a", 0, 0},       // cut short by ASCII
    };
    for (const auto& c : cases) {
        char32_t codePoint = 0;
        EXPECT_EQ(kova::utf8Sequence(c.bytes, 0, codePoint), c.length) << testing::PrintToString(c.bytes);
        if (c.length > 0) {
            EXPECT_EQ(codePoint, c.codePoint) << testing::PrintToString(c.bytes);
        }
    }
}

TEST(EscapeForTerminal, EscapesWhatCouldChangeTheDisplay) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text, caf\xc3\xa9 \xe2\x82\xac", "plain text, caf\xc3\xa9 \xe2\x82\xac"},
        {"a\nb\rc\td\\", "a\\nb\\rc\\td\\\\"},
        {"\x1b[31m\x07\x7f", "\\x1b[31m\\x07\\x7f"},
        {"\x9b" "2J \xc2\x9b" "2J", "\\x9b2J \\xc2\\x9b2J"},                   // C1, raw and encoded
        {"\xe2\x80\xae" "evil\xe2\x81\xa9", "\\xe2\\x80\\xaeevil\\xe2\\x81\\xa9"},  // bidi override, isolate
        {"\xd8\x9c \xe2\x80\x8e \xe2\x80\x8f", "\\xd8\\x9c \\xe2\\x80\\x8e \\xe2\\x80\\x8f"},  // bidi marks
        {"\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa", "\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},  // neighbours kept
        {"\xff\xc0\x80\xe2\x80", "\\xff\\xc0\\x80\\xe2\\x80"},               // no UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(kova::escapeForTerminal(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(JsonString, EscapesWhatChangesTheDisplayAndReplacesWhatIsNoUtf8) {
    using namespace std::string_literals;
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", "\"\""},
        {"say \"hi\" C:\\", "\"say \\\"hi\\\" C:\\\\\""},
        {"a\nb\tc\rd\x1b\x7f"s + '\0', "\"a\\nb\\tc\\u000dd\\u001b\\u007f\\u0000\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // UTF-8 kept
        // C1 controls, bidirectional overrides, isolates and marks.
        {"\xc2\x9b" "2J \xc2\x85 \xe2\x80\xae" "evil\xe2\x81\xa9 \xd8\x9c\xe2\x80\x8e\xe2\x80\x8f",
         "\"\\u009b2J \\u0085 \\u202eevil\\u2069 \\u061c\\u200e\\u200f\""},
        {"\xff \xed\xa0\x80 \xe2\x80 \x9b", "\"\\ufffd \\ufffd\\ufffd\\ufffd \\ufffd\\ufffd \\ufffd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(kova::jsonString(c.in), c.out) << testing::PrintToString(c.in);
}

// One rule for both escapers: every character, C0 to U+10FFFF, is escaped
// by the terminal escaper exactly when the JSON escaper escapes it, and
// exactly when the test's own judge says it changes the display (the
// backslash is escaped by both, and `"` only in JSON).
TEST(Escapers, EscapeTheSameCharactersAsEachOther) {
    for (char32_t codePoint = 0; codePoint <= 0x10ffff; ++codePoint) {
        if (codePoint >= 0xd800 && codePoint <= 0xdfff) continue;
        const std::string character = utf8(codePoint);
        const bool judged = changesTheDisplay(character) || codePoint == '\\';
        const bool shownEscaped = kova::escapeForTerminal(character) != character;
        const bool jsonEscaped = kova::jsonString(character) != "\"" + character + "\"";
        ASSERT_EQ(shownEscaped, judged) << std::hex << static_cast<unsigned long>(codePoint);
        ASSERT_EQ(jsonEscaped, judged || codePoint == '"') << std::hex << static_cast<unsigned long>(codePoint);
    }
}

// Arbitrary bytes, weighted towards the lead and continuation bytes where
// UTF-8 goes wrong: the JSON is always one valid string that stands for the
// text itself when the text is UTF-8, and the terminal text is UTF-8 with
// nothing in it that changes the display. The standard's byte ranges judge
// what UTF-8 is.
TEST(Escapers, ArbitraryBytesGiveValidJsonAndSafeTerminalText) {
    const unsigned char interesting[] = {0x00, 0x09, 0x0a, 0x1b, 0x22, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9b,
                                         0x9f, 0xa0, 0xad, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe2, 0xed,
                                         0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::mt19937 random(19);
    std::uniform_int_distribution<int> length(1, 8), choice(0, 2), byte(0, 255);
    std::uniform_int_distribution<size_t> pick(0, sizeof interesting - 1);
    int validInputs = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        for (int n = length(random); n > 0; --n) {
            in += static_cast<char>(choice(random) == 0 ? byte(random) : interesting[pick(random)]);
        }
        SCOPED_TRACE(testing::PrintToString(in));
        const bool valid = wellFormedUtf8(in);
        validInputs += valid ? 1 : 0;

        const std::string json = kova::jsonString(in);
        std::string decoded;
        ASSERT_TRUE(readJsonString(json, decoded)) << json;
        ASSERT_TRUE(wellFormedUtf8(json)) << json;
        // Replacing a byte with U+FFFD (three bytes) always changes the text.
        ASSERT_EQ(decoded == in, valid) << json;
        ASSERT_FALSE(changesTheDisplay(json)) << json;

        const std::string shown = kova::escapeForTerminal(in);
        ASSERT_TRUE(wellFormedUtf8(shown)) << shown;
        ASSERT_FALSE(changesTheDisplay(shown)) << shown;
    }
    EXPECT_GT(validInputs, 1000);  // the weighting still makes plenty of UTF-8
}

}  // namespace
