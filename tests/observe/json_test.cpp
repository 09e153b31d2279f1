// The JSON string form shared by the trace file and the page's state.
#include <gtest/gtest.h>

#include <string>

#include "observe/Json.h"

namespace {

struct EscapeCase {
    const char* what;
    // Holds its own length, so the zero byte row can carry two bytes, which a plain C string would
    // cut to none.
    std::string text;
    std::string json;  // quotes included
};

TEST(Json, StringEscapesWhatJsonRequiresAndKeepsUtf8) {
    const EscapeCase cases[] = {
        {"plain letters", "yynnyynn", "\"yynnyynn\""},
        {"empty", "", "\"\""},
        {"quote", "a\"b", "\"a\\\"b\""},
        {"backslash", "a\\b", "\"a\\\\b\""},
        {"line end", "u\n", "\"u\\n\""},
        {"tab", "\t", "\"\\u0009\""},
        {"carriage return", "\r", "\"\\u000d\""},
        {"escape character", "\x1b[2J", "\"\\u001b[2J\""},
        {"zero byte", std::string("\0s", 2), "\"\\u0000s\""},
        {"unit separator", "\x1f", "\"\\u001f\""},
        {"delete", "\x7f", "\"\\u007f\""},
        {"two-byte UTF-8", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
        {"three-byte UTF-8", "\xe2\x86\x91", "\"\xe2\x86\x91\""},
        {"four-byte UTF-8", "\xf0\x9f\x9b\x97", "\"\xf0\x9f\x9b\x97\""},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"a byte never in UTF-8", "\xff", "\"\\u00ff\""},
        {"a stray continuation byte", "a\x80", "\"a\\u0080\""},
        {"a sequence cut short at the end", "\xe2\x86", "\"\\u00e2\\u0086\""},
        {"a sequence cut short by ASCII", "\xc3u", "\"\\u00c3u\""},
        {"an overlong form", "\xc0\xaf", "\"\\u00c0\\u00af\""},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},
        {"a surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
        {"markup stays", "</script>", "\"</script>\""},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(Json_String(c.text), c.json) << c.what;
        // The leading bracket must survive, which shows that the function appends and does not
        // overwrite.
        std::string appended = "[";
        Json_AppendEscaped(appended, c.text.data(), c.text.size());
        EXPECT_EQ(appended, "[" + c.json.substr(1, c.json.size() - 2)) << c.what;
    }
}

// Only the given length is read: a text need not end in a zero byte.
TEST(Json, AppendReadsOnlyTheGivenLength) {
    // Length 2 cuts the two-byte sequence in half, so \xc3 is escaped; reading one byte further
    // would complete it and leave it unescaped.
    const char letters[] = {'u', '\xc3', '\xa9'};
    std::string out;
    Json_AppendEscaped(out, letters, 2);
    EXPECT_EQ(out, "u\\u00c3");
}

}  // namespace
