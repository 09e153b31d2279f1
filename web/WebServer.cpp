#include "web/WebServer.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
// How often a page's thread looks at its socket even without news.
constexpr int kWaitSliceMs = 250;
// A page that leaves more than this unread for kSlowReaderMs, or more than
// kMostUnreadBytes at any time, is dropped: it cannot follow, and what it
// has not read only grows.
constexpr int kSlowReaderBytes = 16 * 1024;
constexpr int kMostUnreadBytes = 1024 * 1024;
constexpr double kSlowReaderMs = 3000.0;
// Pings keep a quiet page's channel open and find a page that went away:
// a page that says nothing for this long is pinged; one that answers no
// ping (nor anything else) that many times over is dropped.
constexpr double kPingAfterMs = 5000.0;
constexpr int kMostUnansweredPings = 5;
// How long a page that is let go may take to close its end.
constexpr double kLingerMs = 2000.0;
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
    std::atomic<bool> stopping{false};   // the pages' readers end at their next look
    WebMailbox* box = nullptr;
    WebServerConfig config;
    std::vector<std::string> names;   // what web_hosts lists, in lower case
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

// The connection's own address: where the page's browser reached this
// machine. False when it cannot be found.
bool arrivedAt(const mg_request_info* request, in_addr* local);

bool isLoopback(in_addr address) { return (ntohl(address.s_addr) >> 24) == 127; }

// Whether a Host value (or an Origin's host and port) names this server as a
// page may: name:port with this server's port, where the name is
// - a name that web_hosts lists (the user vouches for it);
// - with one bound address: that address, and localhost when it is
//   127.0.0.1;
// - with every address bound (0.0.0.0): the address the connection came in
//   at, and localhost (or 0.0.0.0) when that is loopback.
// An address can only be sent by a browser that went to it; a name that
// merely resolves here (a foreign page's, rebound to this machine) is
// refused.
bool knownHost(const char* host, const mg_request_info* request) {
    if (host == nullptr) return false;
    std::string value(host);
    for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // A browser leaves the port out when it is http's own, 80.
    const size_t colon = value.rfind(':');
    const bool portLeftOut = colon == std::string::npos && gServer.config.port == 80;
    if (!portLeftOut &&
        (colon == std::string::npos || value.substr(colon + 1) != std::to_string(gServer.config.port))) {
        return false;
    }
    const std::string name = portLeftOut ? value : value.substr(0, colon);
    for (const std::string& allowed : gServer.names) {
        if (name == allowed) return true;
    }
    in_addr bound{};
    inet_pton(AF_INET, gServer.config.bind.c_str(), &bound);
    if (bound.s_addr != htonl(INADDR_ANY)) {
        return name == gServer.config.bind || (name == "localhost" && gServer.config.bind == "127.0.0.1");
    }
    in_addr local{};
    if (!arrivedAt(request, &local)) return false;
    in_addr named{};
    if (inet_pton(AF_INET, name.c_str(), &named) == 1 && named.s_addr == local.s_addr) return true;
    return isLoopback(local) && (name == "localhost" || name == "0.0.0.0");
}

// The Origin a page of this server sends: http:// and one of its hosts.
bool knownOrigin(const char* origin, const mg_request_info* request) {
    if (origin == nullptr || strncmp(origin, "http://", 7) != 0) return false;
    return knownHost(origin + 7, request);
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
    if (!knownHost(mg_get_header(connection, "Host"), request)) {
        refuse(connection, 403, "unknown host");
        return 403;
    }
    // The path as civetweb hands it over, decoded and normalised: "/%70age.js"
    // and "/x/../page.js" are the page's script, "/%2e%2e/elevator.conf" is
    // "/elevator.conf", no file of the page's.
    const WebPageFile* file = WebPage_Find(request->local_uri);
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
    if (!knownHost(mg_get_header(connection, "Host"), request) ||
        !knownOrigin(mg_get_header(connection, "Origin"), request)) {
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

bool arrivedAt(const mg_request_info* request, in_addr* local) {
    const int socket = findSocket(request, gServer.config.port);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    *local = address.sin_addr;
    return true;
}

// A browser reaches the page only at an address of this machine: every one
// (0.0.0.0), loopback (but its network's broadcast) or an interface's own.
// A broadcast or multicast address may be bound, yet no connection ever
// comes in there; another machine's address cannot be bound at all.
bool reachable(const std::string& bind, std::string* addresses) {
    in_addr wanted{};
    if (inet_pton(AF_INET, bind.c_str(), &wanted) != 1) return false;
    const uint32_t host = ntohl(wanted.s_addr);
    bool found = host == INADDR_ANY || (isLoopback(wanted) && (host & 0x00FFFFFFu) != 0x00FFFFFFu &&
                                        (host & 0x00FFFFFFu) != 0);
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return found;
    for (ifaddrs* each = interfaces; each != nullptr; each = each->ifa_next) {
        if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != AF_INET) continue;
        const in_addr own = reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &own, text, sizeof text);
        *addresses += (addresses->empty() ? "" : ", ") + std::string(text);
        found = found || own.s_addr == wanted.s_addr;
    }
    freeifaddrs(interfaces);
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

// What a page sends is read here rather than by civetweb, which takes a
// frame of any declared length into memory before its handler sees it: a
// frame's length is checked in its head, and a frame longer than a page ever
// sends ends that page's channel (1009) before a byte of its payload is read.
// The page's server thread runs this from the ready handler until the page
// goes; the socket is then shut, so that civetweb's own reading ends at once.

// One frame as a page sends it.
struct Frame {
    bool final = false;
    int opcode = 0;
    size_t length = 0;
    unsigned char payload[kWebMaxFrameBytes];
};

// How long the page has been silent, and the pings it has not answered.
struct Silence {
    double since = 0.0;
    int pings = 0;
};

// A frame to the page, under its writing lock (the page's feeding thread
// writes too). False when the page is gone or the write failed.
bool sendFrame(Page* page, int opcode, const void* data, size_t length) {
    std::lock_guard<std::mutex> hold(page->writing);
    if (page->gone.load()) return false;
    return mg_websocket_write(page->connection, opcode, static_cast<const char*>(data), length) > 0;
}

void sendClose(Page* page, unsigned code, const char* reason) {
    unsigned char payload[2 + 32];
    const size_t reasonLength = strnlen(reason, sizeof payload - 2);
    payload[0] = static_cast<unsigned char>(code >> 8);
    payload[1] = static_cast<unsigned char>(code & 0xFF);
    memcpy(payload + 2, reason, reasonLength);
    sendFrame(page, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, payload, 2 + reasonLength);
}

// A lab control for the kernel; when too many wait, the page that sent it
// is told at once, in the shape of the kernel's own verdicts.
void postControl(Page* page, const char* data, size_t length) {
    const std::string line(data, length);
    if (WebMailbox_PostControl(gServer.box, line)) return;
    const std::string message = "{\"control\":{\"line\":" + WebView_JsonString(line) +
                                ",\"taken\":false,\"reason\":\"too many controls are waiting: send it again\"}}";
    sendFrame(page, MG_WEBSOCKET_OPCODE_TEXT, message.data(), message.size());
}

// A silent page is pinged now and then (a browser answers by itself); false
// when it has left too many pings unanswered.
bool keepAlive(Page* page, Silence* silence) {
    if (nowMs() - silence->since < kPingAfterMs) return true;
    if (silence->pings >= kMostUnansweredPings) return false;
    ++silence->pings;
    silence->since = nowMs();
    return sendFrame(page, MG_WEBSOCKET_OPCODE_PING, nullptr, 0);
}

// Exactly `count` bytes from the page's socket; false when the page or the
// server goes first.
bool receive(Page* page, unsigned char* into, size_t count, Silence* silence) {
    size_t got = 0;
    while (got < count) {
        if (page->gone.load() || gServer.stopping.load()) return false;
        pollfd watch = {page->socket, POLLIN, 0};
        const int ready = poll(&watch, 1, kWaitSliceMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) {
            if (!keepAlive(page, silence)) return false;
            continue;
        }
        const ssize_t n = recv(page->socket, into + got, count - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
        silence->since = nowMs();
        silence->pings = 0;
    }
    return true;
}

// Why reading a frame failed.
enum class FrameFault { None, Gone, TooBig, Unmasked };

FrameFault readFrame(Page* page, Frame* frame, Silence* silence) {
    unsigned char head[2];
    if (!receive(page, head, sizeof head, silence)) return FrameFault::Gone;
    frame->final = (head[0] & 0x80) != 0;
    frame->opcode = head[0] & 0x0F;
    uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
        unsigned char extended[8];
        const size_t size = length == 126 ? 2 : 8;
        if (!receive(page, extended, size, silence)) return FrameFault::Gone;
        length = 0;
        for (size_t i = 0; i < size; ++i) length = (length << 8) | extended[i];
    }
    if (length > kWebMaxFrameBytes) return FrameFault::TooBig;
    // A browser masks every frame it sends; an unmasked one is no page's.
    if ((head[1] & 0x80) == 0 || (head[0] & 0x70) != 0) return FrameFault::Unmasked;
    unsigned char mask[4];
    frame->length = static_cast<size_t>(length);
    if (!receive(page, mask, sizeof mask, silence) || !receive(page, frame->payload, frame->length, silence)) {
        return FrameFault::Gone;
    }
    for (size_t i = 0; i < frame->length; ++i) frame->payload[i] ^= mask[i & 3];
    return FrameFault::None;
}

// Reads the page's frames until it leaves, is dropped or breaks the rules.
// A key is one printable character in a whole text frame; other text (and
// binary frames, and fragments) keep the channel open and are otherwise
// ignored. A full backlog drops the key (never an 's' or a 'q').
void readPage(Page* page) {
    Silence silence;
    silence.since = nowMs();
    Frame frame;
    for (;;) {
        const FrameFault fault = readFrame(page, &frame, &silence);
        if (fault == FrameFault::TooBig) {
            sendClose(page, 1009, "message too big");
            return;
        }
        if (fault == FrameFault::Unmasked) {
            sendClose(page, 1002, "protocol error");
            return;
        }
        if (fault != FrameFault::None) return;
        const char* data = reinterpret_cast<const char*>(frame.payload);
        switch (frame.opcode) {
            case MG_WEBSOCKET_OPCODE_TEXT:
                if (frame.final && WebServer_IsKey(data, frame.length)) WebMailbox_PostKey(gServer.box, data[0]);
                if (frame.final && WebServer_IsControl(data, frame.length)) postControl(page, data, frame.length);
                break;
            case MG_WEBSOCKET_OPCODE_PING:
                sendFrame(page, MG_WEBSOCKET_OPCODE_PONG, frame.payload, frame.length);
                break;
            case MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE:
                // The page's own code back, as a close is answered.
                sendFrame(page, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, frame.payload, frame.length < 2 ? 0 : 2);
                return;
            default:
                break;
        }
    }
}

// Whatever civetweb still finds after the page's reader is done (bytes a
// client sent before its upgrade was answered): nothing of it is taken.
int leftovers(mg_connection*, int, char*, size_t, void*) { return 0; }

// After the last frame to a page: this end is shut, and what the page
// still sends is read and thrown away until it closes too (or for
// kLingerMs at most), so that it gets to read the close frame: a connection
// closed with bytes unread is reset, and a reset loses the page what it had
// not read yet.
void linger(int socket) {
    shutdown(socket, SHUT_WR);
    const double until = nowMs() + kLingerMs;
    char discarded[4096];
    while (!gServer.stopping.load() && nowMs() < until) {
        pollfd watch = {socket, POLLIN, 0};
        const int ready = poll(&watch, 1, kWaitSliceMs);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        const ssize_t n = recv(socket, discarded, sizeof discarded, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
}

// Ends the page's connection for good once its reader is done. civetweb
// reads on when the ready handler returns, starting with any bytes a client
// sent ahead of the upgrade's answer, and a frame head among them would have
// it take in whatever the client goes on sending. So its socket is swapped,
// under civetweb's feet, for one that was never connected: civetweb's reading
// fails at once, and the page's connection is closed here (reset if the page
// left bytes unread). A shutdown would not do: Linux still delivers what
// comes in after it.
void cutOff(Page* page) {
    std::lock_guard<std::mutex> hold(page->writing);
    page->gone = true;
    if (page->socket < 0) return;
    const int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare < 0 || dup2(spare, page->socket) < 0) shutdown(page->socket, SHUT_RDWR);
    if (spare >= 0) close(spare);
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
    if (page->socket >= 0) readPage(page.get());
    {
        std::lock_guard<std::mutex> hold(page->writing);
        page->gone = true;
    }
    if (page->socket >= 0) linger(page->socket);
    cutOff(page.get());
    gServer.box->news.notify_all();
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

bool WebServer_IsControl(const char* data, size_t length) {
    if (length <= 4 || strncmp(data, "lab_", 4) != 0) return false;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] < 0x20 || data[i] > 0x7E) return false;
    }
    return true;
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
    gServer.stopping = false;
    gServer.config = config;
    gServer.box = box;
    const std::string port = std::to_string(config.port);
    gServer.names = config.hosts;
    const std::string listening = config.bind + ":" + port;
    std::string addresses;
    if (!reachable(config.bind, &addresses)) {
        *error = "web_bind = " + config.bind + ": no browser can reach the page there; bind 127.0.0.1, 0.0.0.0 " +
                 "(every address) or an address of this machine (" + addresses + ")";
        return 1;
    }

    mg_init_library(0);
    const char* options[] = {"listening_ports", listening.c_str(),
                             "num_threads", kWorkerThreads,
                             "request_timeout_ms", kRequestTimeoutMs,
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
    mg_set_websocket_handler(gServer.context, "/live", connectPage, pageReady, leftovers, pageClosed, nullptr);
    mg_set_request_handler(gServer.context, "/", servePage, nullptr);
    return 0;
}

void WebServer_Stop() {
    if (gServer.context == nullptr) return;
    WebMailbox_Close(gServer.box);
    waitForLastWords();
    gServer.stopping = true;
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
