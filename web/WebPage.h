// WebPage: the page's own files, built into the program (web/page/ holds
// their sources; the build turns them into C++ strings), so that the program
// serves nothing from the disk and the browser fetches nothing elsewhere.
#ifndef WEB_WEBPAGE_H
#define WEB_WEBPAGE_H

#include <string>

struct WebPageFile {
    const char* path;    // as requested: "/", "/page.js"
    const char* type;    // Content-Type
    const char* body;
};

// The file at exactly this path, or null: nothing but the page's own.
const WebPageFile* WebPage_Find(const char* path);

// The file's body as served: the page learns whether it must ask for the
// token.
std::string WebPage_Body(const WebPageFile& file, bool tokenRequired);

#endif
