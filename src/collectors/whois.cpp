// Whois over RDAP (RFC 9083 replies, RFC 7095 jCards) through the paced worker.
#include "collectors/whois.hpp"

#include "collectors/geo.hpp"
#include "collectors/packets/frame.hpp"

namespace lumacord::collectors::whois {

namespace {

// Gives a pointer into the JSON rather than a copy, so it is valid only while the object lives
// unchanged. A missing key, a value that is no string and a parent that is no object all give
// null, which spares callers their own type checks.
const std::string* text_at(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const nlohmann::json& object, const char* key) {
    const std::string* text = text_at(object, key);
    return text ? answer_text(*text) : std::string();
}

// The caller must pass an object, as holder checks beforehand. Roles that are not strings are
// passed over rather than ending the search.
bool has_role(const nlohmann::json& entity, std::string_view wanted) {
    auto roles = entity.find("roles");
    if (roles == entity.end() || !roles->is_array()) return false;
    for (const auto& role : *roles) {
        if (role.is_string() && role.get_ref<const std::string&>() == wanted) return true;
    }
    return false;
}

// The handle, an identifier, is only the fallback for an entity whose card yields no name.
std::optional<std::string> entity_name(const nlohmann::json& entity) {
    if (auto name = vcard_name(entity)) return name;
    if (const std::string* handle = text_at(entity, "handle")) return answer_text(*handle);
    return std::nullopt;
}

// Takes the first entity in array order that has either role and a name; neither role outranks the
// other. With abuse "A", administrative "B" and registrant "C" the answer is "B".
std::string holder(const nlohmann::json& record) {
    auto entities = record.find("entities");
    if (entities == record.end() || !entities->is_array() || entities->empty()) return {};
    for (const auto& entity : *entities) {
        if (!entity.is_object() || !(has_role(entity, "registrant") || has_role(entity, "administrative"))) continue;
        if (auto name = entity_name(entity)) return *name;
    }
    // No entity with a wanted role had a name, so the first one stands in whatever its role. The
    // emptiness check at the top makes front() valid here.
    const auto& first = entities->front();
    if (!first.is_object()) return {};
    return entity_name(first).value_or(std::string());
}

// Only the first line of the first remark is used. Each level is checked for type and emptiness
// before it is entered, and a mismatch gives an empty text, so an odd remark doesn't spoil the
// rest of the record.
std::string first_remark(const nlohmann::json& record) {
    auto remarks = record.find("remarks");
    if (remarks == record.end() || !remarks->is_array() || remarks->empty()) return {};
    const auto& remark = remarks->front();
    if (!remark.is_object()) return {};
    auto description = remark.find("description");
    if (description == remark.end() || !description->is_array() || description->empty()) return {};
    const auto& line = description->front();
    return line.is_string() ? answer_text(line.get_ref<const std::string&>()) : std::string();
}

}  // namespace

// A jCard is an array of the word "vcard" and a list of properties, each laid out as name,
// parameters, type, value. For ["fn", {}, "text", "Example Org"] the result is "Example Org".
std::optional<std::string> vcard_name(const nlohmann::json& entity) {
    if (!entity.is_object()) return std::nullopt;
    auto card = entity.find("vcardArray");
    // The size is checked before [1] is read, since indexing a const JSON array past its end is
    // undefined.
    if (card == entity.end() || !card->is_array() || card->size() < 2) return std::nullopt;
    const auto& properties = (*card)[1];
    if (!properties.is_array() || properties.empty()) return std::nullopt;
    for (const auto& property : properties) {
        // A malformed property ends the search, even if a proper "fn" comes after it.
        if (!property.is_array() || property.empty() || !property[0].is_string()) return std::nullopt;
        if (property[0].get_ref<const std::string&>() != "fn") continue;
        // The value sits at index 3, hence the need for more than three elements. The first "fn"
        // settles the result: if its value is no string, later ones are not tried.
        if (property.size() > 3 && property[3].is_string()) return answer_text(property[3].get_ref<const std::string&>());
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<WhoisInfo> parse_rdap(std::string_view body) {
    const auto reply = http::parse_json_reply(body);
    // A reply that is not an object is no record at all: a failure rather than an empty answer.
    if (!reply || !reply->is_object()) return std::nullopt;
    WhoisInfo info;
    const std::string* name = text_at(*reply, "name");
    // An empty name is treated like a missing one, and both fall back to the handle.
    info.name = name && !name->empty() ? answer_text(*name) : text_or_empty(*reply, "handle");
    const std::string* start = text_at(*reply, "startAddress");
    const std::string* end = text_at(*reply, "endAddress");
    // The range needs both ends; with one missing or empty it stays unset rather than showing
    // half.
    if (start && end && !start->empty() && !end->empty()) info.range = answer_text(*start) + " - " + answer_text(*end);
    info.country = text_or_empty(*reply, "country");
    info.org = holder(*reply);
    info.description = first_remark(*reply);
    return info;
}

// The address goes into the path as it is, and base must come without a trailing slash. A failed
// request and an unusable body both come back as nullopt, so the caller can't tell them apart.
std::optional<WhoisInfo> fetch_rdap(const std::string& address, const std::string& base, const http::Options& options) {
    const http::Reply reply = http::perform({.url = base + "/ip/" + address}, options);
    if (!reply.success()) return std::nullopt;
    return parse_rdap(reply.body);
}

// Without a fetch function in the options, one is built around fetch_rdap. It captures copies of
// the base and the HTTP options, because the options parameter is gone once construction ends
// while the function lives on in the cache.
WhoisResolver::WhoisResolver(WhoisOptions options)
    : cache_({
          .fetch = options.fetch ? std::move(options.fetch)
                                 : PacedLookup<WhoisInfo>::Fetch(
                                       [base = options.rdap_base, http = options.http](const std::string& address) {
                                           return fetch_rdap(address, base, http);
                                       }),
          .spacing = spacing,
          .max_entries = max_cache_entries,
          .evicted_per_trim = evicted_per_trim,
          .now = std::move(options.now),
          .sleep = std::move(options.sleep),
      }) {}

std::optional<WhoisInfo> WhoisResolver::lookup(std::string_view address) const {
    if (address.empty() || address == "—") return std::nullopt;
    // Only a globally routable address goes out, and in the spelling the service is asked for:
    // nothing else gets so much as a cache entry.
    const auto asked = geo::web_lookup_address(address);
    if (!asked) return std::nullopt;
    // The key is the converted spelling, so different spellings that convert to the same text
    // share one entry.
    return cache_.find_or_queue(*asked, true, false).info;
}

// Calls lookup for its queueing alone and drops the answer, so the same address checks apply.
void WhoisResolver::request(std::string_view address) const {
    (void)lookup(address);
}

}  // namespace lumacord::collectors::whois
