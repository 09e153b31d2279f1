// WebServer: the page and its live channel over HTTP and WebSocket
// (civetweb), on threads of their own that only ever touch the mailbox.
//
// What it serves: GET of the page's own files (web/WebPage.h), matched on
// the path as civetweb decodes and normalises it, and, at
// /live, a WebSocket that sends the elevator's state and the task runs as
// they come and takes single keys and the lab's control lines from the page. Nothing else: no other
// method, no file from the disk, no path but the page's own.
//
// What it guards, since a page can drive the elevator:
// - it listens on one address (127.0.0.1 unless the settings say otherwise,
//   or 0.0.0.0 for all), and refuses to start on one no browser can reach;
// - the Host of every request and the Origin of the WebSocket upgrade must
//   name the page as a browser that went there does: the bound address (the
//   address the connection came in at, with 0.0.0.0), localhost for
//   127.0.0.1 (for any loopback address with 0.0.0.0), or a name that
//   web_hosts lists, with the port (a foreign page, or a name that only
//   resolves here, is refused with 403);
// - with a token, the live channel needs it (?token=...; 403 without it),
//   so no key is taken from anyone who lacks it;
// - a limited number of live pages; small frames only, refused by the
//   length in their head before any payload is read; a page that does not
//   read what it is sent is dropped after a short time; a socket that says
//   nothing is closed after a short time too.
#ifndef WEB_WEBSERVER_H
#define WEB_WEBSERVER_H

#include <string>
#include <vector>

#include "web/WebMailbox.h"

struct WebServerConfig {
    std::string bind;    // IPv4 address to listen on, in its usual form (0.0.0.0: all)
    int port = 0;
    std::string token;   // empty: none needed
    std::vector<std::string> hosts;  // other names a page may be opened at (web_hosts), lower case
};

// The most live pages at once; more are refused (503) until one leaves.
constexpr int kWebMaxPages = 16;
// The longest frame a page may send: a key is one byte, a ping or a close
// at most 125. A frame that declares more closes the page's channel with
// 1009 "message too big", before its payload is read.
constexpr size_t kWebMaxFrameBytes = 125;

// Starts listening; 0 on success, 1 with `error` set (the port taken, an
// address no browser can reach). The names a page may use besides the
// address's own come from the settings' web_hosts.
int WebServer_Start(const WebServerConfig& config, WebMailbox* box, std::string* error);

// Stops the server: every page is let go and every thread joined.
void WebServer_Stop();

// Whether the query string `query` (may be null) carries `token` as its
// token value, of any length.
bool WebServer_QueryHasToken(const char* query, const std::string& token);

// Whether a key from a page may go to the input: printable ASCII only.
bool WebServer_IsKey(const char* data, size_t length);

// Whether a text from a page is a lab control (lab/LabControl.h) to hand to
// the kernel: "lab_" and more, printable ASCII and blanks only. What it
// says is judged on the kernel's side.
bool WebServer_IsControl(const char* data, size_t length);

#endif
