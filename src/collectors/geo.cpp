// GeoIP: local MaxMind databases when configured, else the web service through the paced worker;
// and the address classification shared by the resolvers and the Topology tab.
#include "collectors/geo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <vector>

#include <fmt/format.h>

#include "collectors/packets/frame.hpp"
#include "user_file.hpp"

namespace lumacord::collectors::geo {

namespace {

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack socket's
// IPv4 peers are written, with or without brackets), as dotted text; none for any other text.
std::optional<std::string> mapped_ipv4(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.size() >= INET6_ADDRSTRLEN || text.find(':') == std::string_view::npos) return std::nullopt;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(text).c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    char v4[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4)) return std::nullopt;
    return std::string(v4);
}

// An address block: the first `bits` bits of `network`.
template <std::size_t N>
struct Block {
    std::array<std::uint8_t, N> network;
    unsigned bits;

    bool holds(const std::array<std::uint8_t, N>& address) const {
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned mask = 0x80u >> (i % 8);
            if ((address[i / 8] & mask) != (network[i / 8] & mask)) return false;
        }
        return true;
    }
};
using Block4 = Block<4>;
using Block6 = Block<16>;

// Anycast services in special-purpose blocks that the registry marks globally reachable.
constexpr std::array<Block4, 2> global_ipv4_exceptions{{
    {{192, 0, 0, 9}, 32},   // Port Control Protocol anycast
    {{192, 0, 0, 10}, 32},  // TURN relay anycast
}};
constexpr std::array<Block4, 14> special_ipv4{{
    {{0, 0, 0, 0}, 8},        // "this network"
    {{10, 0, 0, 0}, 8},       // private
    {{100, 64, 0, 0}, 10},    // shared address space (carrier-grade NAT)
    {{127, 0, 0, 0}, 8},      // loopback
    {{169, 254, 0, 0}, 16},   // link-local
    {{172, 16, 0, 0}, 12},    // private
    {{192, 0, 0, 0}, 24},     // IETF protocol assignments
    {{192, 0, 2, 0}, 24},     // documentation (TEST-NET-1)
    {{192, 168, 0, 0}, 16},   // private
    {{198, 18, 0, 0}, 15},    // benchmarking
    {{198, 51, 100, 0}, 24},  // documentation (TEST-NET-2)
    {{203, 0, 113, 0}, 24},   // documentation (TEST-NET-3)
    {{224, 0, 0, 0}, 4},      // multicast
    {{240, 0, 0, 0}, 4},      // reserved, and the limited broadcast 255.255.255.255
}};

constexpr std::array<Block6, 7> global_ipv6_exceptions{{
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},  // PCP anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},  // TURN anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, 128},  // DNS-SD service registration anycast
    {{0x20, 0x01, 0x00, 0x03}, 32},                                          // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                              // AS112
    {{0x20, 0x01, 0x00, 0x20}, 28},                                          // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},                                          // drone remote ID
}};
// Inside 2000::/3, the only space the registry hands out as global unicast.
constexpr std::array<Block6, 3> special_ipv6{{
    {{0x20, 0x01, 0x00, 0x00}, 23},  // IETF protocol assignments (Teredo, benchmarking, ORCHID...)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x3f, 0xff, 0x00, 0x00}, 20},  // documentation
}};
constexpr Block6 global_unicast_ipv6{{0x20}, 3};
// Blocks whose last 32 bits are an IPv4 address: the address is that host.
constexpr std::array<Block6, 3> ipv4_carriers{{
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96},  // IPv4-mapped
    {{0x00, 0x64, 0xff, 0x9b}, 96},                    // NAT64 well-known prefix
    {{}, 96},                                          // IPv4-compatible (deprecated), :: and ::1 too
}};

template <typename Blocks, typename Address>
bool any_holds(const Blocks& blocks, const Address& address) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const auto& b) { return b.holds(address); });
}

bool global_ipv4(const std::array<std::uint8_t, 4>& v4) {
    return any_holds(global_ipv4_exceptions, v4) || !any_holds(special_ipv4, v4);
}

std::string ipv4_text(const std::array<std::uint8_t, 4>& v4) {
    return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
}

// A database far larger than any published one is a wrong path, not a database to copy.
constexpr off_t max_database_bytes = off_t{1} << 30;

Result<UniqueFd> sealed_copy(const std::string& path) {
    const auto opened = open_regular_file(path);
    if (!opened) return fail(opened.error());
    UniqueFd file(*opened);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(os_error_text(errno));
    if (st.st_size > max_database_bytes) return fail("larger than 1 GB");
    UniqueFd copy(::memfd_create("lumacord-geoip", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy) return fail(os_error_text(errno));
    std::vector<char> chunk(1 << 16);
    off_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        // A file that grows while it is read stops at the cap too.
        copied += n;
        if (copied > max_database_bytes) return fail("larger than 1 GB");
        if (const int err = write_all(copy.get(), chunk.data(), static_cast<std::size_t>(n))) {
            return fail(os_error_text(err));
        }
    }
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return fail(os_error_text(errno));
    }
    return copy;
}

}  // namespace

bool is_private_ip(std::string_view text) {
    // A mapped address reaches the same host as its IPv4 address: a LAN or loopback peer must not
    // pass as public for wearing the IPv6 prefix.
    if (const auto v4 = mapped_ipv4(text)) return is_private_ip(*v4);
    constexpr std::array<std::string_view, 10> prefixes{"10.",  "127.",  "169.254.", "192.168.", "224.",
                                                        "239.", "fe80:", "fc",       "fd",       "ff"};
    for (const auto prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    // 172.16.0.0/12 as text: "172." then 16 to 31 and a dot.
    if (text.size() >= 7 && text.starts_with("172.") && text[6] == '.' && text[4] >= '0' && text[4] <= '9' &&
        text[5] >= '0' && text[5] <= '9') {
        const int second = (text[4] - '0') * 10 + (text[5] - '0');
        if (second >= 16 && second <= 31) return true;
    }
    return text == "0.0.0.0" || text == "::" || text == "::1";
}

std::optional<std::string> web_lookup_address(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string terminated(text);
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) {
        if (!global_ipv4(v4)) return std::nullopt;
        return ipv4_text(v4);
    }
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, terminated.c_str(), v6.data()) != 1) return std::nullopt;
    if (any_holds(ipv4_carriers, v6)) {
        std::copy(v6.begin() + 12, v6.end(), v4.begin());
        if (!global_ipv4(v4)) return std::nullopt;
        return ipv4_text(v4);
    }
    if (!global_unicast_ipv6.holds(v6)) return std::nullopt;
    if (!any_holds(global_ipv6_exceptions, v6) && any_holds(special_ipv6, v6)) return std::nullopt;
    char written[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, v6.data(), written, sizeof written)) return std::nullopt;
    return std::string(written);
}

// One open MaxMind database.
class MaxMindReader {
public:
    // libmaxminddb maps the file it opens, and a mapped file that is truncated or rewritten while
    // the program runs (`cp new.mmdb db.mmdb`) kills the reader with SIGBUS. So the bytes are
    // copied into a sealed memory file that nobody can change, and that is what gets mapped.
    // Only a regular file is read: a FIFO would block, a device or a directory is no database.
    static Result<std::unique_ptr<MaxMindReader>> open(const std::string& path) {
        auto copy = sealed_copy(path);
        if (!copy) return fail(copy.error());
        const std::string private_path = "/proc/self/fd/" + std::to_string(copy->get());
        auto reader = std::unique_ptr<MaxMindReader>(new MaxMindReader);
        const int status = MMDB_open(private_path.c_str(), MMDB_MODE_MMAP, &reader->db_);
        // The mapping keeps the memory file alive; its descriptor closes here.
        if (status == MMDB_INVALID_METADATA_ERROR || status == MMDB_INVALID_DATA_ERROR ||
            status == MMDB_UNKNOWN_DATABASE_FORMAT_ERROR || status == MMDB_CORRUPT_SEARCH_TREE_ERROR) {
            return fail("not a MaxMind database");
        }
        if (status != MMDB_SUCCESS) return fail(MMDB_strerror(status));
        reader->open_ = true;
        return reader;
    }
    ~MaxMindReader() {
        if (open_) MMDB_close(&db_);
    }
    MaxMindReader(const MaxMindReader&) = delete;
    MaxMindReader& operator=(const MaxMindReader&) = delete;

    // The record of a parsed address; none when there is none or the lookup fails.
    std::optional<MMDB_entry_s> record(const sockaddr* address) const {
        int error = MMDB_SUCCESS;
        // The reader is read-only after opening; libmaxminddb takes a non-const handle regardless.
        MMDB_lookup_result_s result = MMDB_lookup_sockaddr(const_cast<MMDB_s*>(&db_), address, &error);
        if (error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
        return result.entry;
    }

private:
    MaxMindReader() = default;
    MMDB_s db_{};
    bool open_ = false;
};

class GeoDatabases {
public:
    std::unique_ptr<MaxMindReader> city;
    std::unique_ptr<MaxMindReader> asn;
};

namespace {

// A UTF-8 string value at a path of map keys; empty when absent or of another type. Values are
// read by their length: the database's strings are not NUL-terminated.
template <class... Keys>
std::string string_at(MMDB_entry_s entry, Keys... keys) {
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&entry, &data, keys..., nullptr) != MMDB_SUCCESS) return {};
    if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
    return answer_text(std::string_view(data.utf8_string, data.data_size));
}

bool is_map(MMDB_entry_s entry) {
    MMDB_entry_data_s data{};
    return MMDB_get_value(&entry, &data, nullptr) == MMDB_SUCCESS && data.has_data &&
           data.type == MMDB_DATA_TYPE_MAP;
}

std::optional<GeoInfo> lookup_local(const GeoDatabases& dbs, const std::string& address) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        return std::nullopt;
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&storage);
    const auto record = dbs.city->record(sa);
    // A country record has the same shape as a city record without "city".
    if (!record || !is_map(*record)) return std::nullopt;
    GeoInfo info{
        .country_code = string_at(*record, "country", "iso_code"),
        .country = string_at(*record, "country", "names", "en"),
        .city = string_at(*record, "city", "names", "en"),
        .org = {},
    };
    if (dbs.asn) {
        if (const auto asn = dbs.asn->record(sa)) info.org = string_at(*asn, "autonomous_system_organization");
    }
    return info;
}

std::string text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? answer_text(it->get_ref<const std::string&>()) : std::string();
}

}  // namespace

std::optional<GeoInfo> parse_geo_web_reply(std::string_view body) {
    const auto reply = http::parse_json_reply(body);
    if (!reply || !reply->is_object()) return std::nullopt;
    const auto status = reply->find("status");
    if (status == reply->end() || !status->is_string() || status->get_ref<const std::string&>() != "success") {
        return std::nullopt;
    }
    const auto code = reply->find("countryCode");
    const auto country = reply->find("country");
    if (code == reply->end() || !code->is_string() || country == reply->end() || !country->is_string()) {
        return std::nullopt;
    }
    if (!reply->contains("city")) return std::nullopt;
    GeoInfo info;
    info.country_code = answer_text(code->get_ref<const std::string&>());
    info.country = answer_text(country->get_ref<const std::string&>());
    info.city = text_member(*reply, "city");
    // An "org" of any type, even an empty one, hides "as".
    info.org = reply->contains("org") ? text_member(*reply, "org") : text_member(*reply, "as");
    return info;
}

std::optional<GeoInfo> fetch_geo_web(const std::string& address, const std::string& base, const http::Options& options) {
    const http::Reply reply =
        http::perform({.url = base + "/json/" + address + "?fields=status,country,countryCode,city,org,as"}, options);
    if (!reply.success()) return std::nullopt;
    return parse_geo_web_reply(reply.body);
}

GeoResolver::GeoResolver(const std::string& city_db, const std::string& asn_db, GeoOptions options)
    : cache_({
          .fetch = options.fetch ? std::move(options.fetch)
                                 : PacedLookup<GeoInfo>::Fetch(
                                       [base = options.web_base, http = options.http](const std::string& address) {
                                           return fetch_geo_web(address, base, http);
                                       }),
          .spacing = spacing,
          .max_entries = max_cache_entries,
          .evicted_per_trim = evicted_per_trim,
          .now = std::move(options.now),
          .sleep = std::move(options.sleep),
      }) {
    if (city_db.empty()) return;
    auto city = MaxMindReader::open(city_db);
    if (!city) {
        // Said once: every public address would otherwise go to the web service without a word.
        unusable_database_ = "GeoIP database " + city_db + " not usable: " + city.error() + "; using the web service";
        return;
    }
    auto dbs = std::make_shared<GeoDatabases>();
    dbs->city = std::move(*city);
    // Beside a working city database an unusable ASN database costs only the organisation.
    if (!asn_db.empty()) {
        if (auto asn = MaxMindReader::open(asn_db)) dbs->asn = std::move(*asn);
    }
    databases_ = std::move(dbs);
}

std::optional<GeoInfo> GeoResolver::lookup(std::string_view address) const {
    if (address.empty() || address == "—" || is_private_ip(address)) return std::nullopt;
    if (!databases_) {
        // Only a globally routable address goes out, and in the spelling the service is asked for.
        const auto asked = web_lookup_address(address);
        if (!asked) return std::nullopt;
        return cache_.find_or_queue(*asked, true, true).info;
    }
    // The key uses one spelling of an address, and "0:0:0:0:0:0:0:1" is private too.
    const auto key = packets::resolver_address(address);
    if (key && is_private_ip(*key)) return std::nullopt;
    const std::string entry_key = key ? *key : std::string(address);

    if (const auto cached = cache_.find(entry_key); cached.present) return cached.info;
    // The databases are read without the cache lock; two frames racing here store the same answer.
    std::optional<GeoInfo> info = key ? lookup_local(*databases_, *key) : std::nullopt;
    cache_.store(entry_key, info, true);
    return info;
}

}  // namespace lumacord::collectors::geo
