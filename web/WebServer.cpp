#include "web/WebServer.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "web/WebPage.h"
#include "web/WebView.h"

namespace {

// Worker threads: one is held by each live page for as long as it stays,
// the others answer requests. A socket that sends no request within the
// request time-out is closed, so idle sockets cannot hold the workers long.
const char kWorkerThreads[] = "48";
const char kRequestTimeoutMs[] = "1000";
// Pings keep a quiet page's channel open and find a page that went away.
const char kWebSocketTimeoutMs[] = "5000";
// How often a page's thread looks at its socket even without news.
constexpr int kWaitSliceMs = 250;
// A page that leaves more than this unread for kSlowReaderMs, or more than
// kMostUnreadBytes at any time, is dropped: it cannot follow, and what it
// has not read only grows.
constexpr int kSlowReaderBytes = 16 * 1024;
constexpr int kMostUnreadBytes = 1024 * 1024;
constexpr double kSlowReaderMs = 3000.0;
// How long the end waits for the pages to be told.
constexpr double kLastWordsMs = 1000.0;
// A page that comes in gets the runs of about the last 20 s, not the whole
// backlog.
constexpr uint64_t kRunsForNewPage = 2500;

struct Page {
    mg_connection* connection = nullptr;
    int socket = -1;               // the connection's socket, to measure and to cut a slow reader
    std::mutex writing;            // held while writing; the close handler waits for it
    std::atomic<bool> gone{false};
    std::atomic<bool> finished{false};   // its thread has written all it will
    std::thread writer;
};

struct Server {
    mg_context* context = nullptr;
    WebMailbox* box = nullptr;
    WebServerConfig config;
    std::vector<std::string> hosts;   // Host values that name this server
    std::atomic<int> pages{0};
    std::mutex pagesLock;
    std::vector<std::shared_ptr<Page>> live;
};

Server gServer;

// A connection's user data from its acceptance until its page is ready, so
// that a connection which closes before that still gives its place back.
char gAcceptedMark;

int quiet(const mg_connection*, const char*) { return 1; }

bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool knownHost(const char* host) {
    if (host == nullptr) return false;
    std::string name(host);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const std::string& allowed : gServer.hosts) {
        if (name == allowed) return true;
    }
    return false;
}

// The Origin a page of this server sends: http:// and one of its hosts.
bool knownOrigin(const char* origin) {
    if (origin == nullptr || strncmp(origin, "http://", 7) != 0) return false;
    return knownHost(origin + 7);
}

// A whole answer with its length, so that a client sees the refusal before
// the connection closes.
void refuse(mg_connection* connection, int status, const char* why) {
    const char* reason = status == 403 ? "Forbidden" : status == 404 ? "Not Found" : "Service Unavailable";
    mg_printf(connection,
              "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s\n",
              status, reason, strlen(why) + 1, why);
}

int servePage(mg_connection* connection, void*) {
    const mg_request_info* request = mg_get_request_info(connection);
    if (strcmp(request->request_method, "GET") != 0) {
        mg_printf(connection,
                  "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return 405;
    }
    if (!knownHost(mg_get_header(connection, "Host"))) {
        refuse(connection, 403, "unknown host");
        return 403;
    }
    // The path exactly as sent: an encoded character is never one of the
    // page's own paths, so "%2e%2e" is refused like "..".
    const char* raw = request->request_uri;
    const WebPageFile* file = strchr(raw, '%') == nullptr ? WebPage_Find(request->local_uri) : nullptr;
    if (file == nullptr) {
        refuse(connection, 404, "not found");
        return 404;
    }
    const std::string body = WebPage_Body(*file, !gServer.config.token.empty());
    mg_printf(connection,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
              "Content-Security-Policy: default-src 'self'; connect-src 'self'; img-src 'self' data:; "
              "frame-ancestors 'none'\r\nConnection: close\r\n\r\n",
              file->type, body.size());
    mg_write(connection, body.data(), body.size());
    return 200;
}

int connectPage(const mg_connection* constConnection, void*) {
    mg_connection* connection = const_cast<mg_connection*>(constConnection);
    const mg_request_info* request = mg_get_request_info(connection);
    if (!knownHost(mg_get_header(connection, "Host")) || !knownOrigin(mg_get_header(connection, "Origin"))) {
        refuse(connection, 403, "foreign origin");
        return 1;
    }
    if (!gServer.config.token.empty() && !WebServer_QueryHasToken(request->query_string, gServer.config.token)) {
        refuse(connection, 403, "token needed");
        return 1;
    }
    if (gServer.pages.fetch_add(1) >= kWebMaxPages) {
        gServer.pages.fetch_sub(1);
        refuse(connection, 503, "too many pages");
        return 1;
    }
    mg_set_user_connection_data(connection, &gAcceptedMark);
    return 0;
}

// civetweb does not hand out a connection's socket: find it among the
// process's descriptors by its two ends. -1 when none matches.
int findSocket(const mg_request_info* request, int localPort) {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(folder)) {
        const int fd = atoi(entry->d_name);
        if (fd <= 2) continue;
        sockaddr_in peer{};
        sockaddr_in local{};
        socklen_t peerLength = sizeof peer;
        socklen_t localLength = sizeof local;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || peer.sin_family != AF_INET) continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        char address[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        if (ntohs(peer.sin_port) == request->remote_port && ntohs(local.sin_port) == localPort &&
            strcmp(address, request->remote_addr) == 0) {
            found = fd;
            break;
        }
    }
    closedir(folder);
    return found;
}

// Bytes written to the socket that the page has not read yet.
int unreadBytes(int socket) {
    int queued = 0;
    if (socket < 0 || ioctl(socket, SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

// Each run as [task, due, start, merged] and, for a run that is not a
// span of merged runs, its details as a fifth element.
std::string runsJson(const std::vector<WebRun>& runs) {
    std::string json = "[";
    char entry[160];
    for (size_t i = 0; i < runs.size(); ++i) {
        const WebRun& run = runs[i];
        snprintf(entry, sizeof entry, "%s[%d,%.4f,%.4f,%d", i > 0 ? "," : "", run.task, run.dueSeconds,
                 run.startSeconds, run.merged);
        json += entry;
        if (!run.details.empty()) {
            json += ',';
            json += run.details;
        }
        json += ']';
    }
    return json + "]";
}

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool isSlowReader(const Page& page, double* slowSince) {
    const int unread = unreadBytes(page.socket);
    if (unread > kMostUnreadBytes) return true;
    if (unread <= kSlowReaderBytes) {
        *slowSince = -1.0;
        return false;
    }
    if (*slowSince < 0.0) *slowSince = nowMs();
    return nowMs() - *slowSince > kSlowReaderMs;
}

// Cuts the connection under civetweb's feet: its read and any write under
// way fail, and it closes the connection as if the page had left.
void dropPage(Page* page) {
    std::lock_guard<std::mutex> hold(page->writing);
    if (page->gone.load()) return;
    page->gone = true;
    if (page->socket >= 0) shutdown(page->socket, SHUT_RDWR);
}

// One thread per page: waits for news in the mailbox and writes it. A page
// that does not read blocks only this thread, and only until the write
// gives up; the page is then dropped.
void feedPage(std::shared_ptr<Page> page) {
    uint64_t version = 0;
    uint64_t nextRunSeq = WebMailbox_RecentRunSeq(gServer.box, kRunsForNewPage);
    std::string state;
    std::vector<WebRun> runs;
    bool closed = false;
    double slowSince = -1.0;
    while (!page->gone.load() && !closed) {
        WebMailbox_WaitForNews(gServer.box, version, nextRunSeq, &page->gone, kWaitSliceMs);
        if (isSlowReader(*page, &slowSince)) {
            dropPage(page.get());
            break;
        }
        if (!WebMailbox_Read(gServer.box, &version, &nextRunSeq, &state, &runs, &closed)) continue;
        const std::string message =
            "{\"state\":" + (state.empty() ? std::string("null") : state) + ",\"runs\":" + runsJson(runs) + "}";
        std::lock_guard<std::mutex> hold(page->writing);
        if (page->gone.load()) break;
        if (mg_websocket_write(page->connection, MG_WEBSOCKET_OPCODE_TEXT, message.data(), message.size()) <= 0) {
            page->gone = true;
        }
    }
    page->finished = true;
}

void pageReady(mg_connection* connection, void*) {
    auto page = std::make_shared<Page>();
    page->connection = connection;
    page->socket = findSocket(mg_get_request_info(connection), gServer.config.port);
    {
        std::lock_guard<std::mutex> hold(gServer.pagesLock);
        gServer.live.push_back(page);
    }
    mg_set_user_connection_data(connection, page.get());
    page->writer = std::thread(feedPage, page);
}

int pageData(mg_connection* connection, int bits, char* data, size_t length, void*) {
    const int opcode = bits & 0x0F;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (length > kWebMaxFrameBytes) return 0;   // no page of ours sends that: drop it
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT) return 1;
    void* user = mg_get_user_connection_data(connection);
    if (user == nullptr || user == &gAcceptedMark) return 0;
    Page* page = static_cast<Page*>(user);
    if (page->gone.load()) return 0;
    // A key is one printable character; "ping" and the like keep the
    // channel open and are otherwise ignored. A full backlog drops the key
    // (never an 's' or a 'q').
    if (WebServer_IsKey(data, length)) WebMailbox_PostKey(gServer.box, data[0]);
    return 1;
}

void pageClosed(const mg_connection* connection, void*) {
    void* data = mg_get_user_connection_data(connection);
    if (data == nullptr) return;   // refused in the connect handler
    if (data == &gAcceptedMark) {  // accepted, but gone before it was ready
        mg_set_user_connection_data(connection, nullptr);
        gServer.pages.fetch_sub(1);
        return;
    }
    Page* raw = static_cast<Page*>(data);
    std::shared_ptr<Page> page;
    {
        std::lock_guard<std::mutex> hold(gServer.pagesLock);
        for (size_t i = 0; i < gServer.live.size(); ++i) {
            if (gServer.live[i].get() == raw) {
                page = gServer.live[i];
                gServer.live.erase(gServer.live.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    if (page == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(page->writing);
        page->gone = true;
    }
    gServer.box->news.notify_all();
    if (page->writer.joinable()) page->writer.join();
    mg_set_user_connection_data(connection, nullptr);
    gServer.pages.fetch_sub(1);
}

// The pages' threads write the last state (the end) once the mailbox is
// closed; the connections are cut only after that, or after a short while
// for a page that does not take it.
void waitForLastWords() {
    const double deadline = nowMs() + kLastWordsMs;
    for (;;) {
        bool all = true;
        {
            std::lock_guard<std::mutex> hold(gServer.pagesLock);
            for (const auto& page : gServer.live) all = all && page->finished.load();
        }
        if (all || nowMs() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

bool WebServer_IsKey(const char* data, size_t length) {
    return length == 1 && data[0] >= 0x21 && data[0] <= 0x7E;
}

bool WebServer_QueryHasToken(const char* query, const std::string& token) {
    if (query == nullptr) return false;
    // Room for the token and its terminator: a longer value does not fit
    // (mg_get_var gives -2), and it could not be the token anyway.
    std::vector<char> value(token.size() + 1);
    const int length = mg_get_var(query, strlen(query), "token", value.data(), value.size());
    return length >= 0 && sameText(std::string(value.data(), static_cast<size_t>(length)), token);
}

int WebServer_Start(const WebServerConfig& config, WebMailbox* box, std::string* error) {
    gServer.config = config;
    gServer.box = box;
    const std::string port = std::to_string(config.port);
    gServer.hosts = {config.bind + ":" + port};
    if (config.bind == "127.0.0.1") gServer.hosts.push_back("localhost:" + port);
    const std::string listening = config.bind + ":" + port;

    mg_init_library(0);
    const char* options[] = {"listening_ports", listening.c_str(),
                             "num_threads", kWorkerThreads,
                             "request_timeout_ms", kRequestTimeoutMs,
                             "websocket_timeout_ms", kWebSocketTimeoutMs,
                             "enable_websocket_ping_pong", "yes",
                             "enable_keep_alive", "no",
                             "max_request_size", "8192",
                             "enable_directory_listing", "no",
                             nullptr};
    mg_callbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    // The console is the elevator's: civetweb's own messages stay off it.
    callbacks.log_message = quiet;
    gServer.context = mg_start(&callbacks, nullptr, options);
    if (gServer.context == nullptr) {
        *error = "web_port = " + port + ": cannot listen on " + listening + " (in use, or not an address of this machine)";
        mg_exit_library();
        return 1;
    }
    mg_set_websocket_handler(gServer.context, "/live", connectPage, pageReady, pageData, pageClosed, nullptr);
    mg_set_request_handler(gServer.context, "/", servePage, nullptr);
    return 0;
}

void WebServer_Stop() {
    if (gServer.context == nullptr) return;
    WebMailbox_Close(gServer.box);
    waitForLastWords();
    mg_stop(gServer.context);
    gServer.context = nullptr;
    mg_exit_library();
    std::vector<std::shared_ptr<Page>> left;
    {
        std::lock_guard<std::mutex> hold(gServer.pagesLock);
        left.swap(gServer.live);
    }
    for (auto& page : left) {
        page->gone = true;
        if (page->writer.joinable()) page->writer.join();
    }
}
