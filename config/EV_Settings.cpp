// EV_Settings: reads `elevator.conf` once at start. The file is the
// operator's: every mistake in it stops the program with a message that names
// the file and the line, because a silently ignored line would leave the
// logger talking to the wrong database or the alarm mail going nowhere.
#include "config/EV_Settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char kLocalUser[] = "pi";

struct EV_Settings gSettings;

std::string trim(const std::string& text) {
    const char* blanks = " \t";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string at(const char* path, int line) { return std::string(path) + ":" + std::to_string(line) + ": "; }

// A whole number from 1 to `most` (at most five digits) in plain decimal
// digits; anything else (a sign, blanks inside, a trailing letter) is a
// typing error worth reporting.
bool parseWholeNumber(const std::string& text, long most, long* value) {
    if (text.empty() || text.size() > 5) return false;
    long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > most) return false;
    *value = number;
    return true;
}

bool parsePort(const std::string& text, int* port) {
    long value = 0;
    if (!parseWholeNumber(text, 65535, &value)) return false;
    *port = static_cast<int>(value);
    return true;
}

bool hasControlCharacter(const std::string& text) {
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// A speed is a plain decimal number (no sign, no exponent, no "inf" or
// "nan") within the sane range; 0.5 is slow motion, 4 hurries.
bool parseSpeed(const std::string& text, double* speed) {
    if (text.empty() || text.size() > 16) return false;
    for (char c : text) {
        if ((c < '0' || c > '9') && c != '.') return false;
    }
    char* end = nullptr;
    const double value = strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return false;
    if (value < kMinKernelSpeed || value > kMaxKernelSpeed) return false;
    *speed = value;
    return true;
}

bool parseClock(const std::string& text, EV_KernelClock* clock) {
    if (text == "passes") {
        *clock = EV_KernelClock::Passes;
        return true;
    }
    if (text == "wall") {
        *clock = EV_KernelClock::Wall;
        return true;
    }
    return false;
}

// The name goes into a table column and a mail subject line: printable ASCII
// keeps both plain.
bool isElevatorName(const std::string& text) {
    if (text.size() > kMaxElevatorNameLength) return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// Five line offsets (address, data, address clock, data clock, enable),
// separated by blanks or commas. A line named twice would be driven by two
// signals at once: refused here, where the message can name the setting.
bool parseGpioLines(const std::string& text, std::vector<int>* lines, std::string* problem) {
    std::vector<int> parsed;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == ',') {
            ++i;
            continue;
        }
        long value = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (value <= kMaxGpioLineOffset) value = value * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        const bool separated = i == text.size() || text[i] == ' ' || text[i] == ',';
        if (digits == 0 || !separated || value > kMaxGpioLineOffset) {
            *problem = "must be five line offsets from 0 to " + std::to_string(kMaxGpioLineOffset) +
                       " (address, data, address clock, data clock, enable), not \"" + text + "\"";
            return false;
        }
        parsed.push_back(static_cast<int>(value));
    }
    if (parsed.size() != static_cast<size_t>(kGpioSettingLines)) {
        *problem = "must be five line offsets (address, data, address clock, data clock, enable), not " +
                   std::to_string(parsed.size());
        return false;
    }
    for (size_t a = 0; a < parsed.size(); ++a) {
        for (size_t b = a + 1; b < parsed.size(); ++b) {
            if (parsed[a] == parsed[b]) {
                *problem = "names line " + std::to_string(parsed[a]) + " twice";
                return false;
            }
        }
    }
    *lines = parsed;
    return true;
}

// web_bind is an IPv4 address (the page listens on exactly one).
bool isAddressLiteral(const std::string& host);
// The same address as written everywhere else: 127.000.000.001 is 127.0.0.1.
std::string canonicalAddress(const std::string& address);

// web_hosts: the names (or addresses) a page may be opened at besides the
// bind's own, "elevator.lan, 192.168.1.20". Kept in lower case, as a Host
// header is compared.
bool parseHostNames(const std::string& text, std::vector<std::string>* names, std::string* problem) {
    std::vector<std::string> parsed;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string name = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (name.empty() || name.size() > 253 || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") !=
                                                     std::string::npos) {
            *problem = "must list host names or IPv4 addresses, separated by commas (elevator.lan, 192.168.1.20), "
                       "not \"" + text + "\"";
            return false;
        }
        parsed.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *names = parsed;
    return true;
}

// A trace limit is a whole number of megabytes, 1 to kMaxTraceLimitMb.
bool parseTraceLimit(const std::string& text, uint64_t* bytes) {
    long megabytes = 0;
    if (!parseWholeNumber(text, kMaxTraceLimitMb, &megabytes)) return false;
    *bytes = static_cast<uint64_t>(megabytes) * 1024 * 1024;
    return true;
}

bool parseSwitch(const std::string& text, bool* on) {
    if (text == "on" || text == "off") {
        *on = text == "on";
        return true;
    }
    return false;
}

// The value of a line: the text after '=' up to a comment, trimmed. A '#'
// after a blank or a tab starts a comment, so that a line may say what it
// is for (db_port = 3306   # the default); a '#' inside a word (ops#1@plant)
// belongs to the value. A password may hold anything: its line has no
// comment.
std::string valueOf(const std::string& afterEquals, bool mayHoldComment) {
    if (!mayHoldComment) return trim(afterEquals);
    for (size_t i = 1; i < afterEquals.size(); ++i) {
        if (afterEquals[i] == '#' && (afterEquals[i - 1] == ' ' || afterEquals[i - 1] == '\t')) {
            return trim(afterEquals.substr(0, i));
        }
    }
    return trim(afterEquals);
}

enum class Kind { Text, TextRequired, Secret, HostList, Port, Clock, Speed, Name, Switch, GpioLines, TraceLimit, Address,
                  HostNames };

struct Key {
    const char* name;
    Kind kind;
    std::string EV_Settings::*text;
    int EV_Settings::*number;
    bool EV_Settings::*flag;
};

const Key kKeys[] = {
    {"db_host", Kind::HostList, &EV_Settings::dbHost, nullptr, nullptr},
    {"db_port", Kind::Port, nullptr, &EV_Settings::dbPort, nullptr},
    {"db_user", Kind::TextRequired, &EV_Settings::dbUser, nullptr, nullptr},
    {"db_password", Kind::Secret, &EV_Settings::dbPassword, nullptr, nullptr},
    {"db_name", Kind::TextRequired, &EV_Settings::dbName, nullptr, nullptr},
    {"mail_server", Kind::Text, &EV_Settings::mailServer, nullptr, nullptr},
    {"mail_port", Kind::Port, nullptr, &EV_Settings::mailPort, nullptr},
    {"mail_helo", Kind::Text, &EV_Settings::mailHelo, nullptr, nullptr},
    {"mail_from", Kind::Text, &EV_Settings::mailFrom, nullptr, nullptr},
    {"mail_to", Kind::Text, &EV_Settings::mailTo, nullptr, nullptr},
    {"pulse_trace", Kind::Text, &EV_Settings::pulseTrace, nullptr, nullptr},
    {"kernel_clock", Kind::Clock, nullptr, nullptr, nullptr},
    {"kernel_speed", Kind::Speed, nullptr, nullptr, nullptr},
    {"diagnostics", Kind::Text, &EV_Settings::diagnostics, nullptr, nullptr},
    {"elevator_name", Kind::Name, &EV_Settings::elevatorName, nullptr, nullptr},
    {"gpio_chip", Kind::Text, &EV_Settings::gpioChip, nullptr, nullptr},
    {"gpio_lines", Kind::GpioLines, nullptr, nullptr, nullptr},
    {"trace", Kind::Text, &EV_Settings::trace, nullptr, nullptr},
    {"trace_limit_mb", Kind::TraceLimit, nullptr, nullptr, nullptr},
    {"demo", Kind::Switch, nullptr, nullptr, &EV_Settings::demo},
    {"web_port", Kind::Port, nullptr, &EV_Settings::webPort, nullptr},
    {"web_bind", Kind::Address, &EV_Settings::webBind, nullptr, nullptr},
    {"web_token", Kind::Secret, &EV_Settings::webToken, nullptr, nullptr},
    {"web_hosts", Kind::HostNames, nullptr, nullptr, nullptr},
};
const int kKeyCount = static_cast<int>(sizeof(kKeys) / sizeof(kKeys[0]));

int findKey(const std::string& name) {
    for (int i = 0; i < kKeyCount; ++i) {
        if (name == kKeys[i].name) return i;
    }
    return -1;
}

std::string tooLarge(const char* path) {
    return std::string(path) + ": larger than " + std::to_string(kMaxSettingsFileBytes) +
           " bytes, which no settings file is";
}

#ifndef _WIN32
// Reads the whole file; false with a message when it exists but cannot be
// read. `missing` tells a file that is not there at all. The open does not
// wait for a writer (a named pipe in its place), and only a regular file of
// a sane size is read.
bool readWholeFile(const char* path, std::string* content, bool* missing, unsigned* mode, std::string* error) {
    *missing = false;
    *mode = 0;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        *error = std::string(path) + ": cannot be read: " + strerror(errno);
        return false;
    }
    // The mode of the file actually opened, so a swap after the check
    // cannot slip past it.
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        *error = std::string(path) + ": cannot be read: not a regular file";
        return false;
    }
    *mode = static_cast<unsigned>(status.st_mode & 07777);
    char chunk[4096];
    bool failed = false;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        content->append(chunk, static_cast<size_t>(got));
        if (content->size() > static_cast<size_t>(kMaxSettingsFileBytes)) {
            close(fd);
            *error = tooLarge(path);
            return false;
        }
    }
    close(fd);
    if (failed) {
        *error = std::string(path) + ": cannot be read";
        return false;
    }
    return true;
}
#else
bool readWholeFile(const char* path, std::string* content, bool* missing, unsigned* mode, std::string* error) {
    *missing = false;
    *mode = 0;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        if (errno == ENOENT) {
            *missing = true;
            return true;
        }
        *error = std::string(path) + ": cannot be read: " + strerror(errno);
        return false;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        content->append(chunk, got);
        if (content->size() > static_cast<size_t>(kMaxSettingsFileBytes)) {
            fclose(file);
            *error = tooLarge(path);
            return false;
        }
    }
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        *error = std::string(path) + ": cannot be read";
        return false;
    }
    return true;
}
#endif

// The page drives the elevator: on any address but 127.0.0.1 only with a
// token, and a token long enough not to be guessed.
std::string webProblem(const char* path, const struct EV_Settings& settings) {
    if (!settings.webToken.empty() && settings.webToken.size() < kMinWebTokenLength) {
        return std::string(path) + ": web_token must be at least " + std::to_string(kMinWebTokenLength) +
               " characters long";
    }
    if (settings.webPort != 0 && settings.webBind != "127.0.0.1" && settings.webToken.empty()) {
        return std::string(path) + ": web_bind = " + settings.webBind +
               " lets other machines drive the elevator: set web_token (at least " +
               std::to_string(kMinWebTokenLength) + " characters) as well";
    }
    return std::string();
}

}  // namespace

int EV_ParseSettingsFile(const char* path, struct EV_Settings* settings, std::string* error) {
    struct EV_Settings parsed;
    std::string content;
    bool missing = false;
    unsigned mode = 0;
    std::string message;
    if (!readWholeFile(path, &content, &missing, &mode, &message)) {
        if (error != nullptr) *error = message;
        return 1;
    }
    if (missing) {
        *settings = parsed;
        return 0;
    }

    int firstLine[kKeyCount] = {0};
    int lineNumber = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;

        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            message = at(path, lineNumber) + "expected a line of the form key = value";
            break;
        }
        const std::string name = trim(line.substr(0, equals));
        if (name.empty()) {
            message = at(path, lineNumber) + "no key before '='";
            break;
        }
        const int index = findKey(name);
        if (index < 0) {
            message = at(path, lineNumber) + "unknown key \"" + name + "\"";
            break;
        }
        if (firstLine[index] != 0) {
            message = at(path, lineNumber) + name + " is set twice (first on line " +
                      std::to_string(firstLine[index]) + ")";
            break;
        }
        firstLine[index] = lineNumber;
        const Key& key = kKeys[index];
        const std::string value = valueOf(line.substr(equals + 1), key.kind != Kind::Secret);
        if (hasControlCharacter(value)) {
            message = at(path, lineNumber) + "the value of " + name + " holds a control character";
            break;
        }
        if (key.kind == Kind::Port) {
            if (!parsePort(value, &(parsed.*key.number))) {
                message = at(path, lineNumber) + name + " must be a port number from 1 to 65535, not \"" + value + "\"";
                break;
            }
        } else if (key.kind == Kind::Clock) {
            if (!parseClock(value, &parsed.kernelClock)) {
                message = at(path, lineNumber) + name + " must be passes or wall, not \"" + value + "\"";
                break;
            }
        } else if (key.kind == Kind::Speed) {
            if (!parseSpeed(value, &parsed.kernelSpeed)) {
                message = at(path, lineNumber) + name +
                          " must be a number of kernel seconds per wall second from 0.01 to 100, not \"" + value + "\"";
                break;
            }
        } else if (key.kind == Kind::GpioLines) {
            std::string problem;
            if (!value.empty() && !parseGpioLines(value, &parsed.gpioLines, &problem)) {
                message = at(path, lineNumber) + name + " " + problem;
                break;
            }
        } else if (key.kind == Kind::Address) {
            if (!isAddressLiteral(value)) {
                message = at(path, lineNumber) + name + " must be an IPv4 address such as 127.0.0.1, not \"" + value +
                          "\"";
                break;
            }
            parsed.*key.text = canonicalAddress(value);
        } else if (key.kind == Kind::HostNames) {
            std::string problem;
            if (!value.empty() && !parseHostNames(value, &parsed.webHosts, &problem)) {
                message = at(path, lineNumber) + name + " " + problem;
                break;
            }
        } else if (key.kind == Kind::TraceLimit) {
            if (!parseTraceLimit(value, &parsed.traceLimitBytes)) {
                message = at(path, lineNumber) + name + " must be a whole number of megabytes from 1 to " +
                          std::to_string(kMaxTraceLimitMb) + ", not \"" + value + "\"";
                break;
            }
        } else if (key.kind == Kind::Switch) {
            if (!parseSwitch(value, &(parsed.*key.flag))) {
                message = at(path, lineNumber) + name + " must be on or off, not \"" + value + "\"";
                break;
            }
        } else if (key.kind == Kind::Name && !isElevatorName(value)) {
            message = at(path, lineNumber) + name + " must be at most " + std::to_string(kMaxElevatorNameLength) +
                      " printable ASCII characters";
            break;
        } else {
            std::string listError;
            std::vector<EV_DbHost> hosts;
            if (key.kind == Kind::HostList && !value.empty() && EV_ParseDbHosts(value, 1, &hosts, &listError) != 0) {
                message = at(path, lineNumber) + name + " " + listError;
                break;
            }
            if ((key.kind == Kind::TextRequired || key.kind == Kind::HostList) && value.empty()) {
                message = at(path, lineNumber) + name + " needs a value";
                break;
            }
            parsed.*key.text = value;
        }
    }

    // The chip and its lines make sense only together.
    const int chipLine = firstLine[findKey("gpio_chip")];
    const int linesLine = firstLine[findKey("gpio_lines")];
    if (message.empty() && !parsed.gpioChip.empty() && parsed.gpioLines.empty()) {
        message = at(path, chipLine) + "gpio_chip needs gpio_lines: the five line offsets to drive";
    } else if (message.empty() && parsed.gpioChip.empty() && !parsed.gpioLines.empty()) {
        message = at(path, linesLine) + "gpio_lines needs gpio_chip: the chip that has these lines";
    }
    if (message.empty()) message = webProblem(path, parsed);
    if (message.empty() && (!parsed.dbPassword.empty() || !parsed.webToken.empty()) && (mode & 077) != 0) {
        char octal[16];
        snprintf(octal, sizeof octal, "%04o", mode);
        const char* secret = parsed.dbPassword.empty() ? "web_token" : "db_password";
        message = std::string(path) + ": holds " + secret + " but its permissions " + octal +
                  " let others at it; allow only its owner (chmod 600 " + path + ")";
    }
    if (!message.empty()) {
        if (error != nullptr) *error = message;
        return 1;
    }
    *settings = parsed;
    return 0;
}

int EV_ParseDbHosts(const std::string& text, int defaultPort, std::vector<struct EV_DbHost>* hosts,
                    std::string* error) {
    std::vector<EV_DbHost> parsed;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string entry = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        EV_DbHost server = {entry, defaultPort};
        std::string port;
        if (!entry.empty() && entry[0] == '[') {
            // [address] or [address]:port
            const size_t close = entry.find(']');
            if (close == std::string::npos || (close + 1 < entry.size() && entry[close + 1] != ':')) {
                if (error != nullptr) *error = "has an unclosed or misplaced bracket in \"" + entry + "\"";
                return 1;
            }
            server.host = entry.substr(1, close - 1);
            if (close + 1 < entry.size()) port = entry.substr(close + 2);
            if (close + 1 < entry.size() && port.empty()) port = "-";
        } else if (entry.find(':') != std::string::npos && entry.find(':') == entry.rfind(':')) {
            // host:port; more than one colon is an IPv6 address without one.
            server.host = entry.substr(0, entry.find(':'));
            port = entry.substr(entry.find(':') + 1);
            if (port.empty()) port = "-";
        }
        if (server.host.empty()) {
            if (error != nullptr) *error = "has an empty entry: a list is host[:port],host[:port],...";
            return 1;
        }
        if (!port.empty() && !parsePort(port, &server.port)) {
            if (error != nullptr) *error = "has the port \"" + port + "\" in \"" + entry + "\", not a number from 1 to 65535";
            return 1;
        }
        parsed.push_back(server);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *hosts = parsed;
    return 0;
}

int EV_LoadSettings() {
    std::string error;
    if (EV_ParseSettingsFile(kSettingsFileName, &gSettings, &error) != 0) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

const struct EV_Settings& EV_GetSettings() { return gSettings; }

void EV_SetSettings(const struct EV_Settings& settings) { gSettings = settings; }

std::string EV_MailHeloName(const struct EV_Settings& settings) {
    return settings.mailHelo.empty() ? std::string(kLocalUser) : settings.mailHelo;
}

std::string EV_MailSender(const struct EV_Settings& settings) {
    return settings.mailFrom.empty() ? std::string(kLocalUser) : settings.mailFrom;
}

// Four dot-separated numbers of 0 to 255: an IPv4 address, not a name.
namespace {
bool isAddressLiteral(const std::string& host) {
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = host.find('.', start);
        const std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) return parts == 4;
        start = dot + 1;
    }
}

std::string canonicalAddress(const std::string& address) {
    std::string canonical;
    size_t start = 0;
    for (;;) {
        const size_t dot = address.find('.', start);
        canonical += std::to_string(std::stoi(address.substr(start, dot == std::string::npos ? std::string::npos
                                                                                               : dot - start)));
        if (dot == std::string::npos) return canonical;
        canonical += '.';
        start = dot + 1;
    }
}
}  // namespace

// A mailbox at an address is written with the address in brackets
// (pi@[127.0.0.1]); pi@127.0.0.1 is no valid mailbox.
std::string EV_MailRecipient(const struct EV_Settings& settings) {
    if (!settings.mailTo.empty()) return settings.mailTo;
    const std::string& server = settings.mailServer;
    return std::string(kLocalUser) + "@" + (isAddressLiteral(server) ? "[" + server + "]" : server);
}
