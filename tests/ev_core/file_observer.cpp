/*
 * Wrapped fopen and fclose pass each call on to the real function and update shared records on the
 * way: the set of open streams at all times, the access list only while recording. A recorded
 * write stream is also tied to the index of its access, so that its close can fill in the content
 * read back from disk.
 */
#include "tests/ev_core/file_observer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

extern "C" {
FILE* __real_fopen(const char* name, const char* mode);
int __real_fclose(FILE* stream);
FILE* __wrap_fopen(const char* name, const char* mode);
int __wrap_fclose(FILE* stream);
}

namespace evcore {
namespace {

bool recording = false;
std::vector<FileAccess>& accesses() {
    static std::vector<FileAccess> list;
    return list;
}
// Streams from fopen that are still open; streams from fdopen and the like
// are closed through fclose as well, so only known ones are counted.
std::set<FILE*>& openStreams() {
    static std::set<FILE*> streams;
    return streams;
}
// Write streams being recorded, and the access each one belongs to.
std::map<FILE*, size_t>& pendingWrites() {
    static std::map<FILE*, size_t> writes;
    return writes;
}

// Works through open and read, so the read-back does not pass through the wrappers and adds no
// access of its own. A file that cannot be opened gives the same empty string as an empty one.
std::string wholeFile(const std::string& name) {
    std::string content;
    const int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) return content;
    char buffer[256];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
    close(fd);
    return content;
}

}  // namespace

void ObserveFiles() {
    accesses().clear();
    pendingWrites().clear();
    recording = true;
}

void StopObservingFiles() {
    recording = false;
    pendingWrites().clear();
}

// A write stream still open at this point loses its link: its access is handed out with empty
// content, and the later close fills in nothing.
std::vector<FileAccess> TakeFileAccesses() {
    std::vector<FileAccess> taken;
    taken.swap(accesses());
    pendingWrites().clear();
    return taken;
}

int OpenStreams() { return static_cast<int>(openStreams().size()); }

std::string LettersWritten(const std::vector<FileAccess>& list, const std::string& name) {
    std::string letters;
    for (const FileAccess& access : list) {
        if (access.name == name && access.mode == 'w' && access.opened) letters += access.written;
    }
    return letters;
}

}  // namespace evcore

FILE* __wrap_fopen(const char* name, const char* mode) {
    FILE* stream = __real_fopen(name, mode);
    if (stream != nullptr) evcore::openStreams().insert(stream);
    if (evcore::recording) {
        evcore::accesses().push_back({name, mode[0], stream != nullptr, std::string()});
        // An index stays right when the growing vector moves its elements; a pointer to the access
        // would not.
        if (stream != nullptr && mode[0] == 'w') evcore::pendingWrites()[stream] = evcore::accesses().size() - 1;
    }
    return stream;
}

int __wrap_fclose(FILE* stream) {
    evcore::openStreams().erase(stream);
    const int result = __real_fclose(stream);
    auto pending = evcore::pendingWrites().find(stream);
    if (pending != evcore::pendingWrites().end()) {
        evcore::FileAccess& access = evcore::accesses()[pending->second];
        // Must come after the real close, which flushes the buffered letters; before it the file
        // could still look empty.
        access.written = evcore::wholeFile(access.name);
        evcore::pendingWrites().erase(pending);
    }
    return result;
}
