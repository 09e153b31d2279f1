/*
 * Looks up a requested path in a fixed table of built-in files and fills in the one word of a body
 * that depends on whether a token is required.
 */
#include "web/WebPage.h"

#include <cstring>

#include "web/WebPageSources.h"

namespace {

const WebPageFile kFiles[] = {
    {"/", "text/html; charset=utf-8", kWebPageIndexHtml},
    {"/index.html", "text/html; charset=utf-8", kWebPageIndexHtml},
    {"/view.js", "text/javascript; charset=utf-8", kWebPageViewJs},
    {"/page.js", "text/javascript; charset=utf-8", kWebPagePageJs},
    {"/lab.js", "text/javascript; charset=utf-8", kWebPageLabJs},
    {"/page.css", "text/css; charset=utf-8", kWebPagePageCss},
};

const char kTokenMark[] = "@TOKEN_REQUIRED@";

}  // namespace

const WebPageFile* WebPage_Find(const char* path) {
    for (const WebPageFile& file : kFiles) {
        if (strcmp(file.path, path) == 0) return &file;
    }
    return nullptr;
}

std::string WebPage_Body(const WebPageFile& file, bool tokenRequired) {
    std::string body(file.body);
    // Only the first mark is replaced; a body without one is returned unchanged, so this works for
    // each file in the table.
    const size_t mark = body.find(kTokenMark);
    if (mark != std::string::npos) body.replace(mark, strlen(kTokenMark), tokenRequired ? "yes" : "no");
    return body;
}
