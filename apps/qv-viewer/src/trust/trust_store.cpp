#include "trust/trust_store.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <limits>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "qv/auth/cred.hpp"
#include "qv/core/json.hpp"
#include "qv/core/marked_text.hpp"
#include "qv/winui/file_lock.hpp"

namespace qv::viewer {
namespace {

using json::Json;

// A file's own name with its extension replaced: trust.json -> trust.json.corrupt,
// hosts.txt -> hosts.json.corrupt.
fs::path sibling_with_extension(const fs::path& path, std::string_view extension) {
    fs::path result = path;
    result.replace_extension(path_from_utf8(extension));
    return result;
}

// Field `index` of a record given as an object (by `key`) or as an array (by
// position); nothing when it is absent, so the field keeps its default.
const Json* field(const Json& record, std::size_t index, std::string_view key) {
    if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
    return json::find(record, key);
}

Result<void> check_record_shape(const Json& record, std::size_t field_count, std::string_view type_name) {
    if (record.is_object()) return {};
    if (record.is_array()) {
        if (record.size() > field_count) {
            return std::unexpected(json::invalid_length(record.size(), "fewer elements in array"));
        }
        return {};
    }
    return std::unexpected(json::invalid_type(record, fmt::format("struct {}", type_name)));
}

template <class T>
Result<void> read_uint_field(const Json& record, std::size_t index, std::string_view key, T& out) {
    const Json* value = field(record, index, key);
    if (value == nullptr) return {};
    auto read = json::read_uint<T>(*value);
    if (!read) return std::unexpected(read.error());
    out = *read;
    return {};
}

Result<void> read_string_field(const Json& record, std::size_t index, std::string_view key, std::string& out) {
    const Json* value = field(record, index, key);
    if (value == nullptr) return {};
    auto read = json::read_string(*value);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
}

Result<void> read_bool_field(const Json& record, std::size_t index, std::string_view key, bool& out) {
    const Json* value = field(record, index, key);
    if (value == nullptr) return {};
    auto read = json::read_bool(*value);
    if (!read) return std::unexpected(read.error());
    out = *read;
    return {};
}

Result<HostEntry> read_host_entry(const Json& record) {
    if (auto shape = check_record_shape(record, 7, "HostEntry"); !shape) return std::unexpected(shape.error());
    HostEntry entry;
    // The fingerprint is the lookup key: an entry without one identifies nobody.
    if (field(record, 0, "fp") == nullptr) {
        if (record.is_array()) return std::unexpected(json::invalid_length(0, "struct HostEntry with 5 elements"));
        return std::unexpected(json::missing_field("fp"));
    }
    Result<void> read = read_string_field(record, 0, "fp", entry.fp);
    if (read) read = read_uint_field(record, 1, "first_seen", entry.first_seen);
    if (read) read = read_uint_field(record, 2, "last_seen", entry.last_seen);
    if (read) read = read_uint_field(record, 3, "connects", entry.connects);
    if (read) read = read_string_field(record, 4, "last_code", entry.last_code);
    if (read) read = read_string_field(record, 5, "last_addr", entry.last_addr);
    if (read) read = read_bool_field(record, 6, "notice_pending", entry.notice_pending);
    if (!read) return std::unexpected(read.error());
    return entry;
}

Json host_entry_json(const HostEntry& entry) {
    Json record = Json::object();
    record["fp"] = entry.fp;
    record["first_seen"] = entry.first_seen;
    record["last_seen"] = entry.last_seen;
    record["connects"] = entry.connects;
    record["last_code"] = entry.last_code;
    if (!entry.last_addr.empty()) record["last_addr"] = entry.last_addr;
    if (entry.notice_pending) record["notice_pending"] = true;
    return record;
}

// A file that cannot be used as it is: damaged, or of another version.
struct Unusable {
    std::string fault;         // why it does not parse; empty for another version
    std::uint8_t version = 0;  // the version found, when it parsed
    std::string extension() const {
        return fault.empty() ? fmt::format("json.bak-v{}", version) : std::string("json.corrupt");
    }
};

std::string unusable_text(const fs::path& path, const Unusable& unusable) {
    if (!unusable.fault.empty()) return fmt::format("被控端列表 {} 无法解析（{}）", path_text(path), unusable.fault);
    return fmt::format("被控端列表是格式版本 {}（本程序支持 {}）", unusable.version, trust_store_version);
}

// The store as the file holds it (empty when there is none), or why it cannot be used.
using StoreReading = std::variant<Stored, Unusable>;

Result<StoreReading> read_store_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (is_not_found(bytes.error())) return Stored{};
        return fail(fmt::format("读取 {} 失败", path_text(path)), os_error_text(bytes.error()));
    }
    auto parsed = read_trust_store_bytes(*bytes);
    if (!parsed) return Unusable{parsed.error().display()};
    if (parsed->v != trust_store_version) return Unusable{{}, parsed->v};
    return std::move(*parsed);
}

Result<winui::FileLock> lock_store(const fs::path& path) {
    return winui::lock_file(trust_lock_path(path), trust_lock_patience);
}

// The number after `name` + "." in `file_name`, when nothing else follows.
std::optional<unsigned> copy_number(std::string_view file_name, std::string_view name) {
    if (file_name.size() <= name.size() + 1 || !file_name.starts_with(name) || file_name[name.size()] != '.') {
        return std::nullopt;
    }
    const std::string_view digits = file_name.substr(name.size() + 1);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// A copy set aside earlier under `kept` moves to the next numbered name
// (`trust.json.corrupt.1`, `.2`, ...: the highest number is the newest), so
// that a later copy never replaces it.
Result<void, std::error_code> keep_earlier_copy(const fs::path& kept) {
    std::error_code error;
    if (!fs::exists(kept, error)) return error ? std::unexpected(error) : Result<void, std::error_code>{};
    const std::string name = path_text(kept.filename());
    unsigned highest = 0;
    for (fs::directory_iterator entry(kept.parent_path(), error), end; !error && entry != end; entry.increment(error)) {
        if (auto number = copy_number(path_text(entry->path().filename()), name)) highest = std::max(highest, *number);
    }
    if (error) return std::unexpected(error);
    fs::path numbered = kept;
    numbered += fmt::format(".{}", highest + 1);
    return replace_file(kept, numbered);
}

// Moves an unusable store aside, keeping every earlier copy, and notes where.
// A store that cannot be moved is not rebuilt over: the error says so.
Result<Stored> set_aside(const fs::path& path, const Unusable& unusable, const NoteWriter& note) {
    const fs::path kept = sibling_with_extension(path, unusable.extension());
    auto moved = keep_earlier_copy(kept);
    if (moved) moved = replace_file(path, kept);
    if (!moved) {
        return fail(fmt::format("{}，也没能留底到 {}", unusable_text(path, unusable), path_text(kept)),
                    os_error_text(moved.error()));
    }
    note(fmt::format("{}，已留底到 {} 并重建。", unusable_text(path, unusable), path_text(kept)));
    return Stored{};
}

// The store read with its lock held: an unusable file is set aside.
Result<Stored> load_locked(const fs::path& path, const NoteWriter& note) {
    auto reading = read_store_file(path);
    if (!reading) return std::unexpected(reading.error());
    if (auto* unusable = std::get_if<Unusable>(&*reading)) return set_aside(path, *unusable, note);
    return std::move(std::get<Stored>(*reading));
}

}  // namespace

std::string fingerprint_hex(std::span<const std::uint8_t, 32> fingerprint) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t byte : fingerprint) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

fs::path trust_lock_path(const fs::path& store) {
    fs::path lock = store;
    lock += ".lock";
    return lock;
}

fs::path default_trust_path() { return auth::default_auth_path().parent_path() / "trust.json"; }

Result<Stored> parse_trust_store(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& root = *parsed;
    if (auto shape = check_record_shape(root, 2, "Stored"); !shape) return std::unexpected(shape.error());

    Stored store;
    if (auto version = read_uint_field(root, 0, "v", store.v); !version) return std::unexpected(version.error());
    if (const Json* hosts = field(root, 1, "hosts"); hosts != nullptr) {
        if (!hosts->is_array()) return std::unexpected(json::invalid_type(*hosts, "a sequence"));
        for (const Json& record : *hosts) {
            auto entry = read_host_entry(record);
            if (!entry) return std::unexpected(entry.error());
            store.hosts.push_back(std::move(*entry));
        }
    }
    return store;
}

Result<Stored> read_trust_store_bytes(std::string_view bytes) {
    auto text = text_by_mark(bytes);
    if (!text) return std::unexpected(text.error());
    return parse_trust_store(*text);
}

std::string compose_trust_store(const Stored& store) {
    Json root = Json::object();
    root["v"] = store.v;
    root["hosts"] = Json::array();
    for (const HostEntry& entry : store.hosts) root["hosts"].push_back(host_entry_json(entry));
    return json::pretty(root) + "\n";
}

Result<Stored> load_trust_store(const fs::path& path, const NoteWriter& note) {
    auto reading = read_store_file(path);
    if (!reading) return std::unexpected(reading.error());
    if (auto* store = std::get_if<Stored>(&*reading)) return std::move(*store);
    // Set aside only under the lock: another viewer may be rebuilding the
    // store this moment, and its new file must not be the one moved away.
    auto lock = lock_store(path);
    if (!lock) {
        return fail(fmt::format("{}，没能留底", unusable_text(path, std::get<Unusable>(*reading))), lock.error());
    }
    return load_locked(path, note);
}

Result<Stored> load_trust_store(const fs::path& path) {
    return load_trust_store(path, [](std::string_view line) { std::cerr << line << '\n' << std::flush; });
}

Result<void> save_trust_store(const fs::path& path, const Stored& store) {
    const fs::path folder = path.parent_path();
    if (auto created = create_folders(folder); !created) {
        return fail(fmt::format("创建目录 {} 失败", path_text(folder)), os_error_text(created.error().code));
    }
    auto written = write_file_replacing(path, compose_trust_store(store));
    if (!written) {
        // The helper names the store itself only when the final rename failed.
        const bool rename_failed = written.error().path == path;
        const std::string message = rename_failed ? fmt::format("替换 {} 失败", path_text(path))
                                                  : fmt::format("写入 {} 失败", path_text(written.error().path));
        return fail(message, os_error_text(written.error().code));
    }
    return {};
}

Result<void> change_trust_store(const fs::path& path, const NoteWriter& note,
                                const std::function<bool(Stored& store)>& change) {
    // The lock file lies beside the store, in a folder that may not be there yet.
    if (auto created = create_folders(path.parent_path()); !created) {
        return fail(fmt::format("创建目录 {} 失败", path_text(created.error().path)), os_error_text(created.error().code));
    }
    auto lock = lock_store(path);
    if (!lock) return std::unexpected(lock.error());
    auto store = load_locked(path, note);
    if (!store) return std::unexpected(store.error());
    if (!change(*store)) return {};
    return save_trust_store(path, *store);
}

HostEntry* find_host(Stored& store, std::string_view fp) {
    for (HostEntry& entry : store.hosts) {
        if (entry.fp == fp) return &entry;
    }
    return nullptr;
}

void record_connection(Stored& store, std::string_view fp, std::string_view code, std::uint64_t now,
                       std::string_view address) {
    if (HostEntry* known = find_host(store, fp)) {
        if (known->connects < std::numeric_limits<std::uint32_t>::max()) ++known->connects;
        known->last_seen = now;
        if (!code.empty()) known->last_code = std::string(code);
        if (!address.empty()) known->last_addr = std::string(address);
        return;
    }
    store.hosts.push_back(HostEntry{.fp = std::string(fp),
                                    .first_seen = now,
                                    .last_seen = now,
                                    .connects = 1,
                                    .last_code = std::string(code),
                                    .last_addr = std::string(address)});
}

std::uint64_t trust_clock_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace qv::viewer
