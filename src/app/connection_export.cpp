// The export files are created new, never opened when the name exists or is a link: HOME may be
// another user's directory when the program runs as root.
#include "app/connection_export.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "collectors/command.hpp"
#include "export_text.hpp"
#include "user_file.hpp"

namespace lumacord {

namespace {

constexpr std::string_view UNKNOWN = "—";

std::string pid_text(const Connection& c) { return c.pid ? std::to_string(*c.pid) : std::string(UNKNOWN); }

std::string csv_lines(const std::vector<Connection>& list) {
    std::string out = "process,pid,protocol,state,local_address,remote_address\n";
    for (const auto& c : list) {
        out += csv_field(c.process_name.value_or(std::string(UNKNOWN)));
        out += ',';
        out += pid_text(c);
        for (const std::string* field : {&c.protocol, &c.state, &c.local_addr, &c.remote_addr}) {
            out += ',';
            out += csv_field(*field);
        }
        out += '\n';
    }
    return out;
}

}  // namespace

nlohmann::json connection_export_object(const Connection& c) {
    nlohmann::json object;
    object["local_address"] = c.local_addr;
    object["pid"] = c.pid ? nlohmann::json(*c.pid) : nlohmann::json(nullptr);
    object["process"] = c.process_name.value_or(std::string(UNKNOWN));
    object["protocol"] = c.protocol;
    object["remote_address"] = c.remote_addr;
    object["state"] = c.state;
    return object;
}

namespace {

// Valid UTF-8 without control characters: a process name is whatever bytes the kernel holds, and
// the file must decode for a CSV reader and must not retitle or recolour the terminal of whoever
// runs `cat` on it. Invalid bytes and C0, DEL and C1 controls all become U+FFFD.
std::string csv_text(std::string_view raw) {
    const std::string text = collectors::command::decode_utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // C1 controls U+0080..U+009F are C2 80..C2 9F once the text is valid UTF-8.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1) {
            out += "\xEF\xBF\xBD";
            if (c1) ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::string csv_field(std::string_view raw) {
    std::string text = csv_text(raw);
    // A spreadsheet takes a cell that begins so for a formula and runs it (=HYPERLINK, =cmd|…):
    // the apostrophe makes it text, as a spreadsheet's own "text" prefix does.
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) text.insert(0, "'");
    if (text.find_first_of(",\"") == std::string_view::npos) return text;
    std::string out = "\"";
    for (const char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

namespace {

// The JSON text of the list: an array indented by two, controls escaped (export_json_text).
Result<std::string> json_text(const std::vector<Connection>& list) {
    try {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& c : list) array.push_back(connection_export_object(c));
        return export_json_text(array);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

// Writes `text` to the new file open on `fd` (closing it); a failed write removes the file, so
// a truncated export never passes for a whole one under the name the user was given.
Result<void> write_new_file(int fd, const std::string& path, const std::string& text) {
    if (auto written = write_and_close(fd, text); !written) {
        ::unlink(path.c_str());
        return fail(written.error());
    }
    return {};
}

}  // namespace

Result<std::size_t> export_connections_json(const std::string& path, const std::vector<Connection>& list) {
    const auto fd = create_new_file(path);
    if (!fd) return fail("Create error: " + fd.error());
    const auto text = json_text(list);
    if (!text) {
        ::close(*fd);
        ::unlink(path.c_str());
        return fail("JSON error: " + text.error());
    }
    if (auto written = write_new_file(*fd, path, *text); !written) return fail("Write error: " + written.error());
    return list.size();
}

Result<void> export_connections_csv(const std::string& path, const std::vector<Connection>& list) {
    const auto fd = create_new_file(path);
    if (!fd) return fail("Create error: " + fd.error());
    if (auto written = write_new_file(*fd, path, csv_lines(list)); !written) return fail("Write error: " + written.error());
    return {};
}

std::string export_connections(const std::vector<Connection>& list, const std::string& directory,
                               const std::string& stamp) {
    // One export is both files, under one number: a failure leaves neither.
    auto files = create_numbered_files(fmt::format("{}/lumacord_connections_{}", directory, stamp), {".json", ".csv"});
    if (!files) return "Export failed: Create error: " + files.error();
    NewFile& json = (*files)[0];
    NewFile& csv = (*files)[1];
    auto give_up = [&](std::string_view kind, const std::string& path, const std::string& error) {
        json.fd.reset();
        csv.fd.reset();
        ::unlink(json.path.c_str());
        ::unlink(csv.path.c_str());
        return fmt::format("Export failed: {}: {}: {}", kind, path, error);
    };
    const auto text = json_text(list);
    if (!text) return give_up("JSON error", json.path, text.error());
    if (auto written = write_new_file(json.fd.release(), json.path, *text); !written)
        return give_up("Write error", json.path, written.error());
    if (auto written = write_new_file(csv.fd.release(), csv.path, csv_lines(list)); !written)
        return give_up("Write error", csv.path, written.error());
    return fmt::format("Exported {} connections to {} + .csv", list.size(), json.path);
}

}  // namespace lumacord
