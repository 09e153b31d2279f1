/*
 * Moves whole files through plain descriptors, looping because one call may take or give fewer
 * bytes than asked. A write that fails throws; a file that cannot be opened for reading gives an
 * empty optional, which ReadFileOrEmpty turns into an empty string.
 */
#include "tests/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

void WriteFile(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // Kept before close, which may set errno itself and hide the cause of the failed
            // write.
            const std::string reason = strerror(errno);
            close(fd);
            throw std::runtime_error("cannot write " + path + ": " + reason);
        }
        done += static_cast<size_t>(wrote);
    }
    close(fd);
}

std::optional<std::string> ReadFileIfAny(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return content;
}

std::string ReadFileOrEmpty(const std::string& path) { return ReadFileIfAny(path).value_or(""); }

bool FileExists(const std::string& path) {
    // A folder counts too, and a link only when its target exists, since stat follows links.
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// A file or an empty folder, as remove(3) does.
void RemoveFile(const std::string& path) { remove(path.c_str()); }
