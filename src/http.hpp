// The program's one HTTP client (libcurl): every web service it talks to goes through `perform`,
// so the rules that keep a hostile or broken server harmless hold everywhere.
//
// How to use it:
//
//   http::Request request{.method = http::Method::Post, .url = base + "/v1/ingest"};
//   request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
//   request.body = payload.dump();
//   const http::Reply reply = http::perform(request);           // blocks; call it from a worker
//   if (reply.success()) parse(reply.body);                       // a 2xx status, body complete
//   else if (reply.connection_refused()) ...;                     // transport failures have codes
//   else show(reply.failure_text());                              // "HTTP 503", "timed out", ...
//
// What every request gets, whatever the caller asks:
// - a write callback: libcurl's default writes the body to stdout, over the screen;
// - http and https only, for the first address and for every redirect;
// - at most `Options::max_redirects` redirects, followed here rather than by libcurl so that no
//   hop goes from https to http and an Authorization header never reaches another origin
//   (scheme, host and port); a POST never leaves its first origin at all (the request fails with
//   "redirected to another host"); within it, 303, and 301/302 after a POST, continue as a GET
//   without the body;
// - a total time-out over the whole exchange, redirects included, and a reply-size cap: a silent
//   or endless server costs a caller at most that long and that much memory;
// - no "Expect: 100-continue" (servers that ignore it stall a POST for a second);
// - header names and values with CR, LF or NUL refused: text from outside cannot add headers;
// - the system trust store unless `Options::ca_file` names another bundle.
// `global_init` runs curl_global_init once; main calls it before any thread starts, and
// `perform` calls it too so that tests need not.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumacord::http {

enum class Method { Get, Post };

struct Request {
    Method method = Method::Get;
    std::string url{};
    // Sent as given on the first hop; the Authorization header is dropped once a redirect leaves
    // the first address's origin.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};  // POST only
};

struct Options {
    std::chrono::milliseconds connect_timeout{30'000};
    // The whole exchange, redirects included.
    std::chrono::milliseconds total_timeout{30'000};
    // A longer reply body fails the request.
    std::size_t max_reply_bytes = std::size_t{1} << 20;
    // False for callers that ignore the reply: its body is read (still within the cap) and
    // dropped as it arrives, so `Reply::body` stays empty.
    bool keep_body = true;
    int max_redirects = 5;
    // A CA bundle to trust instead of the system's store; empty for the system's.
    std::string ca_file{};
    std::string user_agent = "lumacord";
};

struct Reply {
    // The last reply's status, 0 when none arrived; for a redirect that was refused, the
    // redirect's own status.
    long status = 0;
    std::string body;
    // Empty when a complete reply arrived (whatever its status); else why none did.
    std::string error;
    // libcurl's CURLcode and the operating system's errno of the failed step (0 when unknown or
    // when the failure is one of this client's own rules).
    int curl_code = 0;
    long os_errno = 0;

    bool failed() const { return !error.empty(); }
    // A complete reply with a 2xx status.
    bool success() const { return error.empty() && status >= 200 && status < 300; }
    bool connection_refused() const;
    bool timed_out() const;
    // `error`, else "HTTP <status>" for a complete reply outside 2xx, else empty.
    std::string failure_text() const;
};

// A reply body as JSON, without exceptions: none for text that is not JSON (invalid UTF-8
// included) or that nests deeper than `max_depth` (nlohmann recurses when it frees a value).
std::optional<nlohmann::json> parse_json_reply(std::string_view body, std::size_t max_depth = 64);

// Initialises libcurl once per process; later calls do nothing. False when libcurl cannot start.
bool global_init();

// One exchange, blocking for at most about `options.total_timeout`. Never throws.
Reply perform(const Request& request, const Options& options = {});

}  // namespace lumacord::http
