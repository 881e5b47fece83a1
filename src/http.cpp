// The HTTP client over libcurl: one easy handle per hop, redirects followed by hand so the
// protocol and Authorization rules are checked on every Location.
#include "http.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "own_connections.hpp"

namespace lumacord::http {

namespace {

using Clock = std::chrono::steady_clock;

// These deleters let unique_ptr own libcurl's handles, so every early return below frees them.
struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Two addresses share an origin when all three fields match. origin_of stores scheme and host in
// lower case and fills in the port, so plain comparison is enough.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // Changes A to Z only, whatever the locale, and leaves other bytes as they are.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    // libcurl allocated the text, so it is copied out and given back with curl_free.
    std::string out(text);
    curl_free(text);
    return out;
}

// Scheme, host and port of an absolute URL; none when it does not parse.
std::optional<Origin> origin_of(const std::string& address) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
    auto host = url_part(url.get(), CURLUPART_HOST, 0);
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{lower_ascii(*scheme), lower_ascii(*host), *port};
}

// The explicit length 3 keeps the NUL in the set; without it the literal would end before that
// byte.
bool has_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The state write_body works on for one hop. It lives in perform's loop body and must outlast the
// transfer; received grows even when keep is false, so the cap also holds for dropped bodies.
struct Sink {
    std::string* body;
    std::size_t cap;
    bool keep;
    std::size_t received = 0;
    bool overflowed = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    // Compares with the room left instead of adding, so no sum can overflow. With a cap of 100 and
    // 90 received, a chunk of 10 fits and one of 20 stops the transfer.
    if (bytes > sink->cap - std::min(sink->cap, sink->received)) {
        sink->overflowed = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    sink->received += bytes;
    if (sink->keep) sink->body->append(data, bytes);
    return bytes;
}

// A connection's socket, bound to a port of its own before it connects: the capture and the
// socket table then know it as the program's own from its very first segment (the SYN). It is
// made close-on-exec (libcurl's own are not), so a command started meanwhile never holds it.
curl_socket_t open_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    // Only TCP connections are bound and recorded; any other socket goes back as it was opened.
    if (fd < 0 || purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) return fd < 0 ? CURL_SOCKET_BAD : fd;
    sockaddr_storage local{};
    socklen_t length = 0;
    if (address->family == AF_INET) {
        length = sizeof(sockaddr_in);
    } else if (address->family == AF_INET6) {
        length = sizeof(sockaddr_in6);
    } else {
        return fd;
    }
    // Everything else stays zero, meaning any local address and port 0, so the kernel picks a free
    // port at bind and getsockname then reads it back.
    local.ss_family = static_cast<sa_family_t>(address->family);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    const std::uint16_t port = ntohs(address->family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                                                : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    // Must come before the return, because libcurl connects as soon as it has the socket.
    own_connections::opened(fd, port, &address->addr);
    return fd;
}

int close_socket(void*, curl_socket_t fd) {
    // Comes before the close: once closed, the same descriptor number can be handed to another
    // thread's socket.
    own_connections::closed(fd);
    return ::close(fd);
}

// Leaves curl_code and os_errno at 0, which tells a refusal by this client from a transport
// failure.
Reply rule_failure(std::string text, long status = 0) {
    Reply reply;
    reply.status = status;
    reply.error = std::move(text);
    return reply;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

bool Reply::connection_refused() const { return curl_code == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED; }

// Also true when perform itself finds the deadline passed between two hops, since it sets the same
// code there.
bool Reply::timed_out() const { return curl_code == CURLE_OPERATION_TIMEDOUT; }

std::string Reply::failure_text() const {
    // The reason goes before the status, so a refused redirect shows why it was refused and not
    // just "HTTP 302".
    if (!error.empty()) return error;
    if (status < 200 || status >= 300) return "HTTP " + std::to_string(status);
    return {};
}

std::optional<nlohmann::json> parse_json_reply(std::string_view body, std::size_t max_depth) {
    // Depth is counted on the raw text first, outside strings, so a hostile reply of a million
    // brackets is refused before any value is built.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : body) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it are not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 1, "[1]" passes and "[[1]]" stops at its second bracket.
            if (++depth > max_depth) return std::nullopt;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for depth above 0 keeps a stray closing bracket from wrapping the counter;
            // the parser then rejects such text.
            --depth;
        }
    }
    // No callback and no exceptions: bad input yields a discarded value, turned into none below.
    nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool global_init() {
    static std::once_flag once;
    static bool ok = false;
    // Concurrent callers wait for the first one to finish and then read its result. A failure is
    // remembered too and not tried again.
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// Each turn of the loop is one hop: a new handle, one transfer, then either a return or a checked
// redirect that sets url, origin and method for the next turn. Only those three,
// keep_authorization and the deadline carry over, so a followed redirect's body never mixes with
// the final one.
Reply perform(const Request& request, const Options& options) {
    if (!global_init()) return rule_failure("the HTTP library could not start");
    for (const auto& [name, value] : request.headers) {
        // A colon in a name is refused as well, as it would end the name early and move the rest
        // into the value.
        if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value)) {
            return rule_failure("a request header holds a line break");
        }
    }
    const std::optional<Origin> first_origin = origin_of(request.url);
    if (!first_origin) return rule_failure("not a valid URL");

    // Fixed once before the loop, so each redirect gets only the time the earlier hops left over.
    const Clock::time_point deadline = Clock::now() + options.total_timeout;
    std::string url = request.url;
    Origin origin = *first_origin;
    Method method = request.method;
    bool keep_authorization = true;

    for (int hop = 0;; ++hop) {
        if (origin.scheme != "http" && origin.scheme != "https") return rule_failure("only http and https are allowed");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit at all.
        if (left.count() <= 0) {
            Reply reply = rule_failure("timed out");
            reply.curl_code = CURLE_OPERATION_TIMEDOUT;
            return reply;
        }

        std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
        if (!curl) return rule_failure("the HTTP library could not start");
        CURL* h = curl.get();

        std::unique_ptr<curl_slist, ListDeleter> headers;
        auto add_header = [&](const std::string& line) {
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            // Append returns the list's head, or null with the old list untouched. On success the
            // old pointer is released without freeing, because the grown list contains it; on
            // failure it keeps its owner.
            if (grown) {
                (void)headers.release();
                headers.reset(grown);
            }
            return grown != nullptr;
        };
        // A name with nothing after the colon tells libcurl to leave out the header it would add
        // itself.
        bool headers_ok = add_header("Expect:");
        for (const auto& [name, value] : request.headers) {
            if (!keep_authorization && lower_ascii(name) == "authorization") continue;
            headers_ok = headers_ok && add_header(name + ": " + value);
        }
        if (!headers_ok) return rule_failure("out of memory");

        Reply reply;
        Sink sink{&reply.body, options.max_reply_bytes, options.keep_body};
        char error_text[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // At least 1 ms, since 0 would select libcurl's own default, and never more than the
        // exchange has left.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(1, std::min(left, options.connect_timeout).count())));
        // Refuses early when the server announces too large a body; write_body catches one that
        // announces no size.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_reply_bytes));
        if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
        if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
        if (method == Method::Post) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // The explicit size lets a body contain NUL bytes. libcurl does not copy the body, so
            // the request must stay alive through the transfer.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        const CURLcode code = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
        if (code != CURLE_OK) {
            long os_errno = 0;
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
            reply.curl_code = code;
            reply.os_errno = os_errno;
            // An overflow in write_body surfaces as a plain write error, so the flag is needed to
            // name the real cause.
            if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
                reply.error = "reply larger than " + std::to_string(options.max_reply_bytes) + " bytes";
            } else if (code == CURLE_OPERATION_TIMEDOUT) {
                reply.error = "timed out";
            } else {
                reply.error = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
            }
            return reply;
        }
        if (!is_redirect(reply.status)) return reply;

        char* location = nullptr;
        // libcurl resolves a relative Location into an absolute URL. The string belongs to the
        // handle, so it is copied before this turn ends and frees it.
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (!location) return reply;  // a 3xx without Location is the final reply
        // hop counts from 0: with max_redirects 5, five redirects are followed and the sixth is
        // refused. With 0 the first one fails.
        if (hop >= options.max_redirects) return rule_failure("too many redirects", reply.status);
        const std::string next(location);
        const std::optional<Origin> next_origin = origin_of(next);
        if (!next_origin) return rule_failure("redirect to an invalid URL", reply.status);
        if (next_origin->scheme != "http" && next_origin->scheme != "https") {
            return rule_failure("redirect to a scheme other than http or https", reply.status);
        }
        // A POST carries what the program sends (a snapshot, metrics): wherever a redirect points,
        // it stays with the origin the caller chose, even as the GET that a 303 would make of it.
        if (request.method == Method::Post && !(*next_origin == *first_origin)) {
            return rule_failure("redirected to another host", reply.status);
        }
        // Compares with the current hop, not the first: after http has led to https, a step back
        // to http is refused too.
        if (origin.scheme == "https" && next_origin->scheme == "http") {
            return rule_failure("redirect from https to http refused", reply.status);
        }
        // Not set back to true, so a chain that returns to the first origin goes on without the
        // header.
        if (!(*next_origin == *first_origin)) keep_authorization = false;
        // 307 and 308 keep the method, so a POST is sent again with its body.
        if (reply.status == 303 || (method == Method::Post && (reply.status == 301 || reply.status == 302))) {
            method = Method::Get;
        }
        url = next;
        origin = *next_origin;
    }
}

}  // namespace lumacord::http
