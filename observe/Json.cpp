#include "observe/Json.h"

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at text[0], or 0 when none starts there (a stray continuation byte,
// an overlong form, a surrogate, a code point past U+10FFFF, or a sequence
// cut short).
size_t utf8Length(const unsigned char* text, size_t left) {
    const unsigned char lead = text[0];
    size_t length;
    unsigned char low = 0x80;   // the bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuation(text[i])) return 0;
    }
    return length;
}

void appendUnicodeEscape(std::string& out, unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

}  // namespace

void Json_AppendEscaped(std::string& out, const char* text, size_t length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char byte = bytes[i];
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            appendUnicodeEscape(out, byte);
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else if (const size_t sequence = utf8Length(bytes + i, length - i)) {
            out.append(text + i, sequence);
            i += sequence;
            continue;
        } else {
            appendUnicodeEscape(out, byte);
        }
        ++i;
    }
}

std::string Json_String(const std::string& text) {
    std::string json = "\"";
    Json_AppendEscaped(json, text.data(), text.size());
    return json + "\"";
}
