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

#include "ev/EV_Simulator.h"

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

// The words of a text, split at blanks (a value holds no tab).
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        const size_t begin = text.find_first_not_of(' ', i);
        if (begin == std::string::npos) break;
        size_t end = text.find(' ', begin);
        if (end == std::string::npos) end = text.size();
        words.push_back(text.substr(begin, end - begin));
        i = end;
    }
    return words;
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

// How each key's value is taken: false, with what is wrong with the value
// (the message's words after the key's name), for a value it refuses; true
// once the value is stored in `settings`.
struct Key;
using TakeValue = bool (*)(const Key& key, const std::string& value, struct EV_Settings* settings,
                           std::string* problem);

// A key of the file: its name, how its value is taken, and the field of
// EV_Settings it goes to when that field depends on the key (a text, a
// number or a switch). A secret's line has no comment: a password may hold
// anything.
struct Key {
    const char* name;
    TakeValue take;
    bool secret;
    std::string EV_Settings::*text;
    int EV_Settings::*number;
    bool EV_Settings::*flag;
};

bool takeText(const Key& key, const std::string& value, struct EV_Settings* settings, std::string*) {
    settings->*key.text = value;
    return true;
}

bool takeRequiredText(const Key& key, const std::string& value, struct EV_Settings* settings,
                      std::string* problem) {
    if (value.empty()) {
        *problem = "needs a value";
        return false;
    }
    return takeText(key, value, settings, problem);
}

// db_host: a list of servers, each host[:port].
bool takeHostList(const Key& key, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    std::vector<EV_DbHost> hosts;
    if (!value.empty() && EV_ParseDbHosts(value, 1, &hosts, problem) != 0) return false;
    return takeRequiredText(key, value, settings, problem);
}

bool takePort(const Key& key, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    if (parsePort(value, &(settings->*key.number))) return true;
    *problem = "must be a port number from 1 to 65535, not \"" + value + "\"";
    return false;
}

bool takeClock(const Key&, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    if (parseClock(value, &settings->kernelClock)) return true;
    *problem = "must be passes or wall, not \"" + value + "\"";
    return false;
}

bool takeSpeed(const Key&, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    if (parseSpeed(value, &settings->kernelSpeed)) return true;
    *problem = "must be a number of kernel seconds per wall second from 0.01 to 100, not \"" + value + "\"";
    return false;
}

bool takeName(const Key& key, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    if (isElevatorName(value)) return takeText(key, value, settings, problem);
    *problem = "must be at most " + std::to_string(kMaxElevatorNameLength) + " printable ASCII characters";
    return false;
}

bool takeSwitch(const Key& key, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    if (parseSwitch(value, &(settings->*key.flag))) return true;
    *problem = "must be on or off, not \"" + value + "\"";
    return false;
}

// Empty: no lines.
bool takeGpioLines(const Key&, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    return value.empty() || parseGpioLines(value, &settings->gpioLines, problem);
}

bool takeTraceLimit(const Key&, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    if (parseTraceLimit(value, &settings->traceLimitBytes)) return true;
    *problem = "must be a whole number of megabytes from 1 to " + std::to_string(kMaxTraceLimitMb) + ", not \"" +
               value + "\"";
    return false;
}

bool takeAddress(const Key& key, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    if (!isAddressLiteral(value)) {
        *problem = "must be an IPv4 address such as 127.0.0.1, not \"" + value + "\"";
        return false;
    }
    settings->*key.text = canonicalAddress(value);
    return true;
}

// Empty: no names besides the bind's own.
bool takeHostNames(const Key&, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    return value.empty() || parseHostNames(value, &settings->webHosts, problem);
}

// lab_stuck: position-letter pairs, "3y 4n"; empty: none stuck.
bool takeLabStuck(const Key&, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    std::array<char, 8> stuck{};
    for (const std::string& pair : wordsOf(value)) {
        if (pair.size() != 2 || pair[0] < '0' || pair[0] > '7' || (pair[1] != 'y' && pair[1] != 'n')) {
            *problem = "must be Limit.txt positions 0 to 7, each with the letter y or n (3y 4n), not \"" + value + "\"";
            return false;
        }
        const size_t position = static_cast<size_t>(pair[0] - '0');
        if (!EV_StuckSensorAllowed(static_cast<int>(position), pair[1])) {
            *problem = "may not hold the door-closed sensor at y (" + pair +
                       "): the controller would drive the basket with the door open";
            return false;
        }
        if (stuck[position] != 0) {
            *problem = "names position " + std::string(1, pair[0]) + " twice";
            return false;
        }
        stuck[position] = pair[1];
    }
    settings->labStuck = stuck;
    return true;
}

// lab_stall: hoist, door, or both; empty: neither.
bool takeLabStall(const Key&, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    bool hoist = false;
    bool door = false;
    for (const std::string& word : wordsOf(value)) {
        bool& drive = word == "hoist" ? hoist : door;
        if ((word != "hoist" && word != "door") || drive) {
            *problem = "must be hoist, door or hoist door, not \"" + value + "\"";
            return false;
        }
        drive = true;
    }
    settings->labStallHoist = hoist;
    settings->labStallDoor = door;
    return true;
}

bool takeLabSlow(const Key&, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    long factor = 0;
    if (parseWholeNumber(value, kMaxLabSlow, &factor)) {
        settings->labSlow = static_cast<int>(factor);
        return true;
    }
    *problem = "must be a whole number from 1 to " + std::to_string(kMaxLabSlow) + ", not \"" + value + "\"";
    return false;
}

// Empty: no greedy lab task.
bool takeLabHog(const Key&, const std::string& value, struct EV_Settings* settings, std::string* problem) {
    if (value.empty()) {
        settings->labHog = EV_LabHogSetting();
        return true;
    }
    if (EV_ParseLabHog(value, &settings->labHog)) return true;
    *problem = "must be \"M every P\" or \"M every P sliced\" in milliseconds, M from 1 to 1000 and below P, P "
               "from 10 to 60000, not \"" + value + "\"";
    return false;
}

const Key kKeys[] = {
    // name            take              secret text                        number                  flag
    {"db_host",        takeHostList,     false, &EV_Settings::dbHost,       nullptr,                nullptr},
    {"db_port",        takePort,         false, nullptr,                    &EV_Settings::dbPort,   nullptr},
    {"db_user",        takeRequiredText, false, &EV_Settings::dbUser,       nullptr,                nullptr},
    {"db_password",    takeText,         true,  &EV_Settings::dbPassword,   nullptr,                nullptr},
    {"db_name",        takeRequiredText, false, &EV_Settings::dbName,       nullptr,                nullptr},
    {"mail_server",    takeText,         false, &EV_Settings::mailServer,   nullptr,                nullptr},
    {"mail_port",      takePort,         false, nullptr,                    &EV_Settings::mailPort, nullptr},
    {"mail_helo",      takeText,         false, &EV_Settings::mailHelo,     nullptr,                nullptr},
    {"mail_from",      takeText,         false, &EV_Settings::mailFrom,     nullptr,                nullptr},
    {"mail_to",        takeText,         false, &EV_Settings::mailTo,       nullptr,                nullptr},
    {"pulse_trace",    takeText,         false, &EV_Settings::pulseTrace,   nullptr,                nullptr},
    {"kernel_clock",   takeClock,        false, nullptr,                    nullptr,                nullptr},
    {"kernel_speed",   takeSpeed,        false, nullptr,                    nullptr,                nullptr},
    {"diagnostics",    takeText,         false, &EV_Settings::diagnostics,  nullptr,                nullptr},
    {"elevator_name",  takeName,         false, &EV_Settings::elevatorName, nullptr,                nullptr},
    {"gpio_chip",      takeText,         false, &EV_Settings::gpioChip,     nullptr,                nullptr},
    {"gpio_lines",     takeGpioLines,    false, nullptr,                    nullptr,                nullptr},
    {"trace",          takeText,         false, &EV_Settings::trace,        nullptr,                nullptr},
    {"trace_limit_mb", takeTraceLimit,   false, nullptr,                    nullptr,                nullptr},
    {"demo",           takeSwitch,       false, nullptr,                    nullptr,                &EV_Settings::demo},
    {"web_port",       takePort,         false, nullptr,                    &EV_Settings::webPort,  nullptr},
    {"web_bind",       takeAddress,      false, &EV_Settings::webBind,      nullptr,                nullptr},
    {"web_token",      takeText,         true,  &EV_Settings::webToken,     nullptr,                nullptr},
    {"web_hosts",      takeHostNames,    false, nullptr,                    nullptr,                nullptr},
    {"lab_stuck",      takeLabStuck,     false, nullptr,                    nullptr,                nullptr},
    {"lab_stall",      takeLabStall,     false, nullptr,                    nullptr,                nullptr},
    {"lab_slow",       takeLabSlow,      false, nullptr,                    nullptr,                nullptr},
    {"lab_hog",        takeLabHog,       false, nullptr,                    nullptr,                nullptr},
    {"view_user",      takeText,         false, &EV_Settings::viewUser,     nullptr,                nullptr},
    {"view_password",  takeText,         true,  &EV_Settings::viewPassword, nullptr,                nullptr},
    {"view_port",      takePort,         false, nullptr,                    &EV_Settings::viewPort, nullptr},
    {"view_bind",      takeAddress,      false, &EV_Settings::viewBind,     nullptr,                nullptr},
    {"view_token",     takeText,         true,  &EV_Settings::viewToken,    nullptr,                nullptr},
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

// The lines of the file that say something, one by one: each without its
// line end (a "\r\n" too) and its outer blanks; blank lines and comment
// lines ('#' first) are passed over. Number() is the line's number in the
// file.
class SettingLines {
public:
    explicit SettingLines(const std::string& content) : content_(content) {}

    bool Next(std::string* line) {
        while (start_ < content_.size()) {
            size_t end = content_.find('\n', start_);
            if (end == std::string::npos) end = content_.size();
            std::string text = content_.substr(start_, end - start_);
            start_ = end + 1;
            ++number_;
            if (!text.empty() && text.back() == '\r') text.pop_back();
            text = trim(text);
            if (text.empty() || text[0] == '#') continue;
            *line = text;
            return true;
        }
        return false;
    }

    int Number() const { return number_; }

private:
    const std::string& content_;
    size_t start_ = 0;
    int number_ = 0;
};

// The line on which each key of kKeys was set; 0: not set.
using FirstLines = int[kKeyCount];

// A line split at its first '=': the key's name and the text after '='.
// Empty, with the message in `problem`, when the line has no '=' or no name
// before it.
std::string splitKey(const std::string& line, std::string* afterEquals, std::string* problem) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        *problem = "expected a line of the form key = value";
        return std::string();
    }
    const std::string name = trim(line.substr(0, equals));
    if (name.empty()) {
        *problem = "no key before '='";
        return std::string();
    }
    *afterEquals = line.substr(equals + 1);
    return name;
}

// One line that says something, taken into `settings`: the message for the
// line's mistake, or empty.
std::string takeLine(const char* path, int lineNumber, const std::string& line, FirstLines* firstLine,
                     struct EV_Settings* settings) {
    std::string afterEquals;
    std::string problem;
    const std::string name = splitKey(line, &afterEquals, &problem);
    if (name.empty()) return at(path, lineNumber) + problem;
    const int index = findKey(name);
    if (index < 0) return at(path, lineNumber) + "unknown key \"" + name + "\"";
    if ((*firstLine)[index] != 0) {
        return at(path, lineNumber) + name + " is set twice (first on line " + std::to_string((*firstLine)[index]) +
               ")";
    }
    (*firstLine)[index] = lineNumber;
    const Key& key = kKeys[index];
    const std::string value = valueOf(afterEquals, !key.secret);
    if (hasControlCharacter(value)) return at(path, lineNumber) + "the value of " + name + " holds a control character";
    if (!key.take(key, value, settings, &problem)) return at(path, lineNumber) + name + " " + problem;
    return std::string();
}

// The name of the first secret the settings hold, or null.
const char* firstSecret(const struct EV_Settings& settings) {
    if (!settings.dbPassword.empty()) return "db_password";
    if (!settings.webToken.empty()) return "web_token";
    if (!settings.viewPassword.empty()) return "view_password";
    if (!settings.viewToken.empty()) return "view_token";
    return nullptr;
}

// The checks that need the whole file: the GPIO chip and its lines make
// sense only together, the page's address and token (webProblem), and a
// secret in a file that others may read. The message, or empty.
std::string wholeFileProblem(const char* path, const struct EV_Settings& settings, const FirstLines& firstLine,
                             unsigned mode) {
    if (!settings.gpioChip.empty() && settings.gpioLines.empty()) {
        return at(path, firstLine[findKey("gpio_chip")]) + "gpio_chip needs gpio_lines: the five line offsets to drive";
    }
    if (settings.gpioChip.empty() && !settings.gpioLines.empty()) {
        return at(path, firstLine[findKey("gpio_lines")]) +
               "gpio_lines needs gpio_chip: the chip that has these lines";
    }
    const std::string webMessage = webProblem(path, settings);
    if (!webMessage.empty()) return webMessage;
    const char* secret = firstSecret(settings);
    if (secret != nullptr && (mode & 077) != 0) {
        char octal[16];
        snprintf(octal, sizeof octal, "%04o", mode);
        return std::string(path) + ": holds " + secret + " but its permissions " + octal +
               " let others at it; allow only its owner (chmod 600 " + path + ")";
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

    SettingLines lines{content};
    FirstLines firstLine = {0};
    std::string line;
    while (message.empty() && lines.Next(&line)) {
        message = takeLine(path, lines.Number(), line, &firstLine, &parsed);
    }
    if (message.empty()) message = wholeFileProblem(path, parsed, firstLine, mode);
    if (!message.empty()) {
        if (error != nullptr) *error = message;
        return 1;
    }
    *settings = parsed;
    return 0;
}

std::string EV_ParseLabLine(const std::string& line, struct EV_Settings* settings, std::string* problem) {
    std::string afterEquals;
    const std::string name = splitKey(line, &afterEquals, problem);
    if (name.empty()) return std::string();
    const int index = findKey(name);
    if (index < 0 || name.compare(0, 4, "lab_") != 0) {
        *problem = "\"" + name + "\" is not a lab key (lab_stuck, lab_stall, lab_slow, lab_hog)";
        return std::string();
    }
    const Key& key = kKeys[index];
    const std::string value = valueOf(afterEquals, true);
    if (hasControlCharacter(value)) {
        *problem = "the value of " + name + " holds a control character";
        return std::string();
    }
    if (!key.take(key, value, settings, problem)) {
        *problem = name + " " + *problem;
        return std::string();
    }
    return name;
}

bool EV_ParseLabHog(const std::string& text, struct EV_LabHogSetting* hog) {
    const std::vector<std::string> words = wordsOf(text);
    if (words.size() != 3 && words.size() != 4) return false;
    if (words[1] != "every" || (words.size() == 4 && words[3] != "sliced")) return false;
    long work = 0;
    long period = 0;
    if (!parseWholeNumber(words[0], kMaxLabHogWorkMs, &work) || work < kMinLabHogWorkMs) return false;
    if (!parseWholeNumber(words[2], kMaxLabHogPeriodMs, &period) || period < kMinLabHogPeriodMs) return false;
    if (work >= period) return false;
    hog->workMs = static_cast<int>(work);
    hog->periodMs = static_cast<int>(period);
    hog->sliced = words.size() == 4;
    return true;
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
