// Json: text written as a JSON string, for the trace file and the page's
// state. A quote and a backslash take a backslash; a line end is written
// "\n" and every other control character (below 0x20, and 0x7F) as \u00XX.
// Well-formed UTF-8 stays as it is; a byte that is not part of a well-formed
// UTF-8 sequence (a signal file may hold any byte) is written \u00XX, so the
// JSON stays valid UTF-8 whatever the text.
#ifndef OBSERVE_JSON_H
#define OBSERVE_JSON_H

#include <cstddef>
#include <string>

// Appends the `length` bytes of `text`, escaped, without quotes.
void Json_AppendEscaped(std::string& out, const char* text, size_t length);

// The text as a JSON string, quotes included.
std::string Json_String(const std::string& text);

#endif
