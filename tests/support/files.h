// Files in a test's scratch folder, read and written the one way every test
// uses. They go through open/read/write, not fopen, so that a test that
// watches the modules' fopen calls (tests/ev_core) sees only the modules'.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <optional>
#include <string>

// Creates or truncates `path` with exactly `content`; throws when it cannot.
void WriteFile(const std::string& path, const std::string& content);

// The whole content of `path`, or nothing when it cannot be opened.
std::optional<std::string> ReadFileIfAny(const std::string& path);

// The whole content of `path`; "" when it cannot be opened.
std::string ReadFileOrEmpty(const std::string& path);

bool FileExists(const std::string& path);
void RemoveFile(const std::string& path);

#endif
