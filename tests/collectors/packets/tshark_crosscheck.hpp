// Cross-checks our dissection of a pcap file against tshark's, frame by frame, on the fields both
// show: addresses, ports, transport protocol, ICMP and ARP messages, DNS id, query name and type,
// TLS server name, HTTP host and request line. Test code only: it reads the file with libpcap's
// offline reader, which the program itself never uses.
#pragma once

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "collectors/command.hpp"
#include "collectors/packets/frame.hpp"
#include "collectors/packets/reverse_dns.hpp"

namespace crosscheck {

namespace packets = lumacord::collectors::packets;
namespace command = lumacord::collectors::command;

// Holds the raw bytes of each frame in file order, or a reason in error. compare() pairs frames[i]
// with tshark's row i, so no frame may be skipped or reordered here.
struct Capture {
    std::vector<std::vector<std::uint8_t>> frames;
    std::string error;
};

// Loads the file into memory through libpcap. A non-empty error means the frames must not be used;
// compare() checks it before it looks at them.
inline Capture read_pcap(const std::string& path) {
    Capture out;
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (!p) {
        out.error = err;
        return out;
    }
    // The dissector is handed whole Ethernet frames, so a capture with another link type is
    // refused. Setting the error here also keeps the read loop from starting, while the handle is
    // still closed below.
    if (pcap_datalink(p) != DLT_EN10MB) out.error = "not an Ethernet capture";
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    // libpcap may reuse its buffer on the next call, so the bytes are copied out. The copy is
    // caplen long, the part that was stored, which can be shorter than the frame was on the wire.
    while (out.error.empty() && pcap_next_ex(p, &header, &data) == 1)
        out.frames.emplace_back(data, data + header->caplen);
    pcap_close(p);
    return out;
}

// This order is the column order: tshark_rows() passes the names as -e options in this sequence
// and splits each output line by the same sequence. compare() looks fields up by name, and a name
// absent from this list would read as empty text there without any error, so a new check needs its
// field added here.
inline const std::vector<std::string> fields{
    "eth.type",        "ip.src",          "ip.dst",        "ipv6.src",
    "ipv6.dst",        "ip.proto",        "ipv6.nxt",      "tcp.srcport",
    "tcp.dstport",     "udp.srcport",     "udp.dstport",   "icmp.type",
    "icmpv6.type",     "arp.opcode",      "arp.src.proto_ipv4", "arp.dst.proto_ipv4",
    "dns.id",          "dns.flags.response", "dns.qry.name", "dns.qry.type",
    "tls.handshake.type", "tls.handshake.extensions_server_name", "http.host", "http.request.method",
    "http.request.uri", "http.request.version", "http.response.code", "ntp.flags.vn",
    "ntp.flags.mode",  "ip.frag_offset",  "ipv6.fraghdr.offset", "ipv6.fraghdr.nxt",
};

using Row = std::map<std::string, std::string>;

// One row per frame, the first occurrence of each field. TCP and IP reassembly are off: we look at
// one segment or fragment at a time, and so must the reference.
inline std::optional<std::vector<Row>> tshark_rows(const std::string& path, std::string& error) {
    // -n keeps addresses and ports numeric, which the comparisons rely on. A tab separates the
    // columns and quoting is off, so a value can be cut out of the line as it stands.
    std::vector<std::string> argv{"tshark", "-r", path, "-n", "-o", "tcp.desegment_tcp_streams:FALSE",
                                  "-o", "ip.defragment:FALSE", "-o", "ipv6.defragment:FALSE", "-T", "fields",
                                  "-E", "separator=/t", "-E", "occurrence=f", "-E", "quote=n"};
    for (const auto& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    // Two failures are told apart: a command that gave no result carries its own error text, and
    // one that ran but exited with failure is explained by what it wrote to stderr.
    auto out = command::run(argv, {.timeout = std::chrono::seconds(120)});
    if (!out.ok() || !out->success()) {
        error = out.ok() ? out->stderr_text : out.error();
        return std::nullopt;
    }
    std::vector<Row> rows;
    for (const std::string& line : out->stdout_lines()) {
        Row row;
        std::size_t start = 0;
        for (const auto& f : fields) {
            const std::size_t tab = line.find('\t', start);
            row[f] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            start = tab == std::string::npos ? line.size() : tab + 1;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Compares addresses in binary, so different spellings of one address match, such as "::1" and
// "0:0:0:0:0:0:0:1". The family comes from tshark's text; if ours is of the other family, or
// either text does not parse, the answer is false. The buffers start zeroed because IPv4 fills 4
// of the 16 bytes compared.
inline bool same_address(const std::string& ours, const std::string& theirs) {
    unsigned char a[16] = {}, b[16] = {};
    const int family = theirs.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    return inet_pton(family, ours.c_str(), a) == 1 && inet_pton(family, theirs.c_str(), b) == 1 &&
           std::equal(a, a + 16, b);
}

// Cuts out the text between the first marker and the next until. With no marker the result is
// empty; with no until in the rest, everything to the end is returned, as find then gives npos.
inline std::string after(const std::string& text, std::string_view marker, std::string_view until = {}) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    std::string rest = text.substr(at + marker.size());
    if (!until.empty()) rest = rest.substr(0, rest.find(until));
    return rest;
}

// Turns tshark's numeric query type into the name our query text is compared with: "28" gives
// "AAAA". A number outside the table, or an empty one, gives "?".
inline std::string dns_type_name(const std::string& number) {
    static const std::map<std::string, std::string> names{{"1", "A"},   {"2", "NS"},   {"5", "CNAME"}, {"6", "SOA"},
                                                          {"12", "PTR"}, {"15", "MX"},  {"16", "TXT"},  {"28", "AAAA"},
                                                          {"33", "SRV"}, {"65", "HTTPS"}, {"255", "ANY"}};
    auto it = names.find(number);
    return it == names.end() ? "?" : it->second;
}

// An empty mismatches list alone does not show that a protocol was looked at; compared tells how
// often each check ran. frames stays 0 when compare() gives up before the first frame.
struct Result {
    std::vector<std::string> mismatches;
    std::map<std::string, int> compared;  // how many frames each kind of check covered
    std::size_t frames = 0;
};

// Runs both dissectors over the same file and collects every disagreement instead of stopping at
// the first. A failure to read the file or to run tshark is reported as a mismatch too, so it
// cannot pass for agreement.
inline Result compare(const std::string& path) {
    Result result;
    const Capture capture = read_pcap(path);
    if (!capture.error.empty()) {
        result.mismatches.push_back("cannot read " + path + ": " + capture.error);
        return result;
    }
    std::string error;
    auto rows = tshark_rows(path, error);
    if (!rows) {
        result.mismatches.push_back("tshark failed: " + error);
        return result;
    }
    // Rows and frames are matched by position alone, so unequal counts would pair unrelated ones
    // and index past the shorter list.
    if (rows->size() != capture.frames.size()) {
        result.mismatches.push_back(fmt::format("tshark shows {} frames, the file holds {}", rows->size(),
                                                capture.frames.size()));
        return result;
    }
    result.frames = capture.frames.size();

    packets::PacketCounter counter;
    // The lookup handed to the resolver finds no name for any address, so nothing here depends on
    // a name server.
    const packets::DnsResolver dns([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    for (std::size_t i = 0; i < capture.frames.size(); ++i) {
        const auto& frame = capture.frames[i];
        Row& t = (*rows)[i];
        // Frames are reported from 1, as tshark numbers them, so a message can be looked up there
        // directly.
        auto mismatch = [&](std::string_view what, const std::string& ours, const std::string& theirs) {
            result.mismatches.push_back(fmt::format("frame {}: {}: ours \"{}\", tshark \"{}\"", i + 1, what, ours, theirs));
        };
        auto record = packets::dissect_frame(frame, frame.size(), counter, dns);
        const bool ip = !t["ip.src"].empty() || !t["ipv6.src"].empty();
        // Having no record is a disagreement just when tshark found IP or ARP in the frame; other
        // frames may go without one.
        if (!record) {
            if (ip || !t["arp.opcode"].empty()) mismatch("record", "none", t["eth.type"]);
            continue;
        }
        const packets::PacketRecord& r = *record;

        if (!t["arp.opcode"].empty()) {
            ++result.compared["arp"];
            // A request is compared as a whole sentence. A reply is compared up to " is at ",
            // because the sender's hardware address is not among the requested fields. Other
            // opcodes are counted without a comparison.
            if (t["arp.opcode"] == "1") {
                const std::string expected = fmt::format("Who has {}? Tell {}", t["arp.dst.proto_ipv4"], t["arp.src.proto_ipv4"]);
                if (r.info != expected) mismatch("arp", r.info, expected);
            } else if (t["arp.opcode"] == "2" && !r.info.starts_with(t["arp.src.proto_ipv4"] + " is at ")) {
                mismatch("arp", r.info, t["arp.src.proto_ipv4"]);
            }
            continue;
        }
        if (!ip) continue;

        const bool v6 = t["ip.src"].empty();
        ++result.compared["address"];
        if (!same_address(r.src, v6 ? t["ipv6.src"] : t["ip.src"])) mismatch("src", r.src, t[v6 ? "ipv6.src" : "ip.src"]);
        if (!same_address(r.dst, v6 ? t["ipv6.dst"] : t["ip.dst"])) mismatch("dst", r.dst, t[v6 ? "ipv6.dst" : "ip.dst"]);

        // A fragment header right after IPv6's names the transport; a fragment past the first holds
        // none, and tshark, reassembly off, shows it as data: neither side may show ports.
        const bool v6_fragment = v6 && t["ipv6.nxt"] == "44";
        // For an IPv6 fragment the next header "44" names the fragment header itself, so the
        // transport is read one header further: "44" followed by "17" is checked as UDP.
        const std::string proto = v6_fragment ? t["ipv6.fraghdr.nxt"] : v6 ? t["ipv6.nxt"] : t["ip.proto"];
        const std::string offset = v6 ? t["ipv6.fraghdr.offset"] : t["ip.frag_offset"];
        // Offset 0 is the first fragment or an unfragmented packet, and both carry the transport
        // header, so they go on to the checks below. IPv6 without a fragment header has an empty
        // offset and goes on as well.
        if (!offset.empty() && offset != "0") {
            ++result.compared["later fragment"];
            const bool ours = r.src_port || r.dst_port || r.tcp_flags;
            const bool theirs = !t["tcp.srcport"].empty() || !t["udp.srcport"].empty() || !t["icmp.type"].empty() ||
                                !t["icmpv6.type"].empty();
            if (ours || theirs) mismatch("later fragment", ours ? "transport fields" : "none", theirs ? "transport fields" : "none");
            continue;
        }
        ++result.compared["transport"];
        // The transport name is what stands before the colon in the fourth detail line. Inserting
        // a detail line ahead of it would break this check.
        const std::string our_transport = r.details.size() > 3 ? r.details[3].substr(0, r.details[3].find(':')) : "";
        const std::string their_transport =
            proto == "6" ? "TCP" : proto == "17" ? "UDP" : proto == "1" ? "ICMP" : proto == "58" ? "ICMPv6" : "";
        // Protocols other than these four map to empty text and are not compared. That includes
        // IPv6 packets whose first next header is some other extension header.
        if (!their_transport.empty() && our_transport != their_transport) mismatch("transport", our_transport, their_transport);

        if (proto == "6" || proto == "17") {
            const std::string kind = proto == "6" ? "tcp" : "udp";
            ++result.compared["port"];
            // A port we did not find becomes empty text, the same as tshark's empty column, so a
            // packet in which neither side sees a port agrees.
            const std::string sport = r.src_port ? std::to_string(*r.src_port) : "";
            const std::string dport = r.dst_port ? std::to_string(*r.dst_port) : "";
            if (sport != t[kind + ".srcport"]) mismatch("src port", sport, t[kind + ".srcport"]);
            if (dport != t[kind + ".dstport"]) mismatch("dst port", dport, t[kind + ".dstport"]);
        }
        if (proto == "1" && (t["icmp.type"] == "0" || t["icmp.type"] == "8" || t["icmp.type"] == "3")) {
            ++result.compared["icmp"];
            const char* text = t["icmp.type"] == "0" ? "Echo Reply" : t["icmp.type"] == "8" ? "Echo Request" : "Dest Unreachable";
            if (r.info.find(text) == std::string::npos) mismatch("icmp", r.info, text);
        }
        if (proto == "58" && (t["icmpv6.type"] == "128" || t["icmpv6.type"] == "129")) {
            ++result.compared["icmp"];
            const char* text = t["icmpv6.type"] == "128" ? "Echo Request" : "Echo Reply";
            if (r.info.find(text) == std::string::npos) mismatch("icmpv6", r.info, text);
        }

        // ICMP errors quote the offending datagram; tshark decodes the quoted DNS, we do not.
        if (!t["dns.id"].empty() && (proto == "6" || proto == "17")) {
            ++result.compared["dns"];
            if (r.protocol != "DNS" && r.protocol != "mDNS") mismatch("dns protocol", r.protocol, "DNS");
            // The id is padded to four hex digits to equal tshark's text: 26 becomes "0x001a".
            const std::string id = r.dns_id ? fmt::format("0x{:04x}", *r.dns_id) : "";
            if (id != t["dns.id"]) mismatch("dns id", id, t["dns.id"]);
            // Both spellings of a true flag are accepted. Anything else, an empty column included,
            // counts as a query.
            const bool response = t["dns.flags.response"] == "1" || t["dns.flags.response"] == "True";
            if (response != (r.info.find("DNS Response") != std::string::npos)) mismatch("dns direction", r.info, t["dns.flags.response"]);
            if (!response) {
                ++result.compared["dns query"];
                // Everything after the marker is compared, so the info text of a query must end
                // with the name, as in "A example.com".
                const std::string ours = after(r.info, "DNS Query ");
                const std::string theirs = dns_type_name(t["dns.qry.type"]) + " " + t["dns.qry.name"];
                if (ours != theirs) mismatch("dns query", ours, theirs);
            }
        }
        if (t["tls.handshake.type"] == "1") {
            ++result.compared["tls client hello"];
            // The name is searched for only behind the Client Hello prefix of the last detail
            // line. If that line is something else, ours is empty, which differs even from the
            // dash expected for a hello without a server name.
            const std::string sni = r.details.empty() ? "" : after(r.details.back(), "TLS: Client Hello, Version: ");
            const std::string ours = after(sni, ", SNI: ");
            const std::string theirs = t["tls.handshake.extensions_server_name"].empty() ? "—" : t["tls.handshake.extensions_server_name"];
            if (r.protocol != "TLS" || ours != theirs) mismatch("tls sni", r.protocol + " " + ours, theirs);
            // Counted apart from all hellos, so a capture in which no hello names a server can be
            // told from one that tests the name.
            if (theirs != "—") ++result.compared["tls sni"];
        }
        if (!t["http.request.method"].empty() && proto == "17") {
            // SSDP is HTTP over UDP to tshark.
            ++result.compared["ssdp"];
            if (r.protocol != "SSDP" || r.info.find(t["http.request.method"]) == std::string::npos)
                mismatch("ssdp", r.protocol + " " + r.info, t["http.request.method"]);
        }
        if (!t["ntp.flags.mode"].empty() && proto == "17") {
            static const char* modes[] = {"Unknown", "Symmetric Active", "Symmetric Passive", "Client",
                                          "Server",  "Broadcast",        "Control",           "Unknown"};
            ++result.compared["ntp"];
            // The mode indexes the eight names above, and the mask keeps it within them. Version 4
            // with mode 3 expects "NTPv4 Client" at the end of our info text.
            const std::string expected = fmt::format("NTPv{} {}", t["ntp.flags.vn"], modes[std::stoi(t["ntp.flags.mode"]) & 7]);
            if (r.protocol != "NTP" || !r.info.ends_with(expected)) mismatch("ntp", r.protocol + " " + r.info, expected);
        }
        if (!t["http.request.method"].empty() && proto == "6") {
            ++result.compared["http request"];
            const std::string line = t["http.request.method"] + " " + t["http.request.uri"] + " " + t["http.request.version"];
            const std::string detail = r.details.empty() ? "" : r.details.back();
            if (r.protocol != "HTTP" || !detail.starts_with("HTTP: " + line)) mismatch("http line", detail, line);
            // The host ends where a content type follows, or else at the end of the detail line. A
            // request without a Host header is empty on both sides.
            const std::string host = after(detail, ", Host: ", ", Content-Type: ");
            if (host != t["http.host"]) mismatch("http host", host, t["http.host"]);
        }
        if (!t["http.response.code"].empty() && proto == "6") {
            ++result.compared["http response"];
            if (r.protocol != "HTTP" || r.info.find(" HTTP/1.") == std::string::npos || r.info.find(t["http.response.code"]) == std::string::npos)
                mismatch("http response", r.info, t["http.response.code"]);
        }
    }
    return result;
}

// False both when tshark gives no result and when it exits with failure.
inline bool tshark_available() {
    auto out = command::run({"tshark", "-v"}, {.timeout = std::chrono::seconds(30)});
    return out.ok() && out->success();
}

}  // namespace crosscheck
