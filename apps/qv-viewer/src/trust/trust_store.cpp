#include "trust/trust_store.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv/auth/cred.hpp"
#include "qv/core/command_line.hpp"
#include "qv/core/json.hpp"
#include "qv/core/marked_text.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/file_lock.hpp"
#include "trust/lenient_json.hpp"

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

constexpr std::string_view host_entry_keys[] = {"fp",        "first_seen", "last_seen",     "connects",
                                                "last_code", "last_addr",  "notice_pending"};
constexpr std::string_view store_keys[] = {"v", "hosts"};

// An object's keys that are not `known`, in their order; null when none.
template <std::size_t N>
Json unknown_keys(const Json& record, const std::string_view (&known)[N]) {
    Json unknown;
    if (!record.is_object()) return unknown;
    for (const auto& [key, value] : record.items()) {
        if (std::ranges::find(known, key) == std::end(known)) unknown[key] = value;
    }
    return unknown;
}

// Appends the keys kept aside after the known ones.
void put_unknown_keys(Json& record, const Json& unknown) {
    if (!unknown.is_object()) return;
    for (const auto& [key, value] : unknown.items()) {
        if (!record.contains(key)) record[key] = value;
    }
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
    // Written by hand or copied from the tray, in groups or in upper case, it
    // is still the one key a look-up compares.
    auto key = fingerprint_key(entry.fp);
    if (!key) return std::unexpected(Error(fmt::format("fp「{}」不是 64 位十六进制指纹", cli::shown_value(entry.fp))));
    entry.fp = std::move(*key);
    entry.unknown = unknown_keys(record, host_entry_keys);
    return entry;
}

// The fingerprint an entry that did not read names, when it names one.
std::string written_fp(const Json& record) {
    const Json* fp = field(record, 0, "fp");
    return fp != nullptr && fp->is_string() ? fp->get<std::string>() : std::string();
}

// What an entry that did not read whole still says: its fingerprint, when
// that reads, with every other field that reads on its own. A pin is never
// lost to a fault beside it.
std::optional<HostEntry> recover_host_entry(const Json& record) {
    if (!record.is_object() && !record.is_array()) return std::nullopt;
    HostEntry entry;
    if (!read_string_field(record, 0, "fp", entry.fp)) return std::nullopt;
    auto key = fingerprint_key(entry.fp);
    if (!key) return std::nullopt;
    entry.fp = std::move(*key);
    (void)read_uint_field(record, 1, "first_seen", entry.first_seen);
    (void)read_uint_field(record, 2, "last_seen", entry.last_seen);
    (void)read_uint_field(record, 3, "connects", entry.connects);
    (void)read_string_field(record, 4, "last_code", entry.last_code);
    (void)read_string_field(record, 5, "last_addr", entry.last_addr);
    (void)read_bool_field(record, 6, "notice_pending", entry.notice_pending);
    entry.unknown = unknown_keys(record, host_entry_keys);
    return entry;
}

// The store in a parsed (or leniently read) value; `fault` is why the text
// did not parse, empty when it did. Nothing ends the reading early: every
// entry is looked at, whatever is wrong elsewhere.
Stored read_stored(const Json& root, std::string fault) {
    Stored store;
    store.fault = std::move(fault);
    const auto damage = [&store](const Error& error) {
        if (store.fault.empty()) store.fault = error.display();
    };
    if (!root.is_object() && !root.is_array()) {
        damage(json::invalid_type(root, "struct Stored"));
        return store;
    }
    if (auto shape = check_record_shape(root, 2, "Stored"); !shape) damage(shape.error());
    if (auto version = read_uint_field(root, 0, "v", store.v); !version) damage(version.error());
    if (const Json* hosts = field(root, 1, "hosts"); hosts != nullptr) {
        // A later version may keep its hosts in an object; this one never did.
        if (!hosts->is_array() && !(hosts->is_object() && store.later_version())) {
            damage(json::invalid_type(*hosts, "a sequence"));
        }
        std::size_t position = 0;
        const auto read_record = [&](const Json& record) {
            ++position;
            auto entry = read_host_entry(record);
            if (entry) {
                store.hosts.push_back(std::move(*entry));
                return;
            }
            auto kept = recover_host_entry(record);
            store.damaged.push_back({.position = position,
                                     .fp = written_fp(record),
                                     .why = entry.error().display(),
                                     .kept = kept.has_value()});
            if (kept) store.hosts.push_back(std::move(*kept));
        };
        if (hosts->is_array() || hosts->is_object()) {
            for (const auto& item : hosts->items()) read_record(item.value());
        }
    }
    store.unknown = unknown_keys(root, store_keys);
    return store;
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
    put_unknown_keys(record, entry.unknown);
    return record;
}

std::string damaged_entry_text(const fs::path& path, const DamagedEntry& damaged) {
    const std::string which =
        damaged.fp.empty() ? fmt::format("第 {} 条记录", damaged.position)
                           : fmt::format("第 {} 条记录（指纹 {}）", damaged.position, cli::shown_value(damaged.fp));
    if (damaged.kept) {
        return fmt::format("被控端列表 {} 的{}有读不出的字段（{}），比对时照旧算它的指纹、连接码和地址。",
                           path_text(path), which, damaged.why);
    }
    return fmt::format("被控端列表 {} 的{}读不出（{}），比对时不算它。", path_text(path), which, damaged.why);
}

// The file as read: its bytes, and the store they hold (empty when there is
// no file).
struct StoreReading {
    std::string bytes;
    Stored store;
};

Result<StoreReading> read_store_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (is_not_found(bytes.error())) return StoreReading{{}, Stored{}};
        return fail(fmt::format("读取 {} 失败", path_text(path)), os_error_text(bytes.error()));
    }
    Stored store = read_trust_store_bytes(*bytes);
    return StoreReading{std::move(*bytes), std::move(store)};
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

// Keeps a copy of the file's bytes under `kept`, every earlier copy too. The
// store itself stays until its rewrite replaces it in one step, so a rewrite
// that fails leaves the damaged file in place, never no file (which would
// read as a store without pins).
Result<void> keep_copy(const fs::path& kept, std::string_view bytes, std::string_view what) {
    if (auto moved = keep_earlier_copy(kept); !moved) {
        return fail(fmt::format("{}，也没能留底到 {}", what, path_text(kept)), os_error_text(moved.error()));
    }
    if (auto written = write_file_replacing(kept, bytes); !written) {
        return fail(fmt::format("{}，也没能留底到 {}", what, path_text(kept)), os_error_text(written.error().code));
    }
    return {};
}

// The name of the copy a damaged file is kept under: trust.json.corrupt, or
// trust.json.bak-v0 for a store of a version that never was this viewer's.
fs::path set_aside_path(const fs::path& path, const Stored& store) {
    if (store.fault.empty() && store.v != trust_store_version) {
        return sibling_with_extension(path, fmt::format("json.bak-v{}", store.v));
    }
    return sibling_with_extension(path, "json.corrupt");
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

std::optional<std::string> fingerprint_key(std::string_view text) {
    std::string key;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' || c == ':') continue;
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        key.push_back(c);
    }
    if (key.size() != 64) return std::nullopt;
    return key;
}

fs::path trust_lock_path(const fs::path& store) {
    fs::path lock = store;
    lock += ".lock";
    return lock;
}

fs::path default_trust_path() { return auth::default_auth_path().parent_path() / "trust.json"; }

bool Stored::later_version() const { return v > trust_store_version; }

bool Stored::is_damaged() const {
    return !later_version() && (!fault.empty() || v != trust_store_version || !damaged.empty());
}

Stored parse_trust_store(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (parsed) return read_stored(*parsed, {});
    // Never taken for a store without pins: read for what it still holds.
    return read_stored(read_json_leniently(text), parsed.error().display());
}

Stored read_trust_store_bytes(std::string_view bytes) {
    auto text = text_by_mark(bytes);
    if (!text) return read_stored(read_json_leniently(bytes), text.error().display());
    return parse_trust_store(*text);
}

std::string store_damage_text(const fs::path& path, const Stored& store) {
    std::vector<std::string> parts;
    if (!store.fault.empty()) parts.push_back(fmt::format("无法解析（{}）", store.fault));
    if (store.fault.empty() && store.v != trust_store_version) {
        parts.push_back(fmt::format("是格式版本 {}（本程序支持 {}）", store.v, trust_store_version));
    }
    if (!store.later_version() && !store.damaged.empty()) {
        parts.push_back(fmt::format("有 {} 条记录读不出", store.damaged.size()));
    }
    return fmt::format("被控端列表 {} {}", path_text(path), fmt::join(parts, "，"));
}

std::string compose_trust_store(const Stored& store) {
    Json root = Json::object();
    root["v"] = store.v;
    root["hosts"] = Json::array();
    for (const HostEntry& entry : store.hosts) root["hosts"].push_back(host_entry_json(entry));
    put_unknown_keys(root, store.unknown);
    return json::pretty(root) + "\n";
}

Result<Stored> load_trust_store(const fs::path& path, const NoteWriter& note) {
    auto reading = read_store_file(path);
    if (!reading) return std::unexpected(reading.error());
    Stored& store = reading->store;
    if (store.later_version()) {
        note(fmt::format("{}：本程序不改动它，也不凭它认定哪台被控端。", store_damage_text(path, store)));
    } else if (store.is_damaged()) {
        if (!store.fault.empty() || store.v != trust_store_version) {
            note(fmt::format("{}：读得出的 {} 台被控端照旧比对。", store_damage_text(path, store), store.hosts.size()));
        }
        for (const DamagedEntry& damaged : store.damaged) note(damaged_entry_text(path, damaged));
    }
    return std::move(store);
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

Result<StoreChange> change_trust_store(const fs::path& path, const NoteWriter& note, DamagedStore damaged,
                                       const std::function<bool(Stored& store)>& change) {
    // The lock file lies beside the store, in a folder that may not be there yet.
    if (auto created = create_folders(path.parent_path()); !created) {
        return fail(fmt::format("创建目录 {} 失败", path_text(created.error().path)),
                    os_error_text(created.error().code));
    }
    auto lock = lock_store(path);
    if (!lock) return std::unexpected(lock.error());
    auto reading = read_store_file(path);
    if (!reading) return std::unexpected(reading.error());
    Stored& store = reading->store;
    if (store.later_version()) return fail(fmt::format("{}，本程序不改动它", store_damage_text(path, store)));
    const bool repair = store.is_damaged();
    const std::string what = repair ? store_damage_text(path, store) : std::string();
    const std::size_t recovered = store.hosts.size();
    if (!change(store)) return StoreChange{};
    if (repair && damaged == DamagedStore::leave) {
        return fail(fmt::format("{}，没有在提示框里确认过就不重写它", what));
    }
    StoreChange changed;
    if (repair) {
        // The copy is kept before the rewrite, and the store itself stays
        // until its rewrite replaces it in one step: a rewrite that fails
        // leaves the damaged file in place, never no file.
        changed.set_aside = set_aside_path(path, store);
        if (auto kept = keep_copy(changed.set_aside, reading->bytes, what); !kept) return std::unexpected(kept.error());
        store.v = trust_store_version;
        store.fault.clear();
        store.damaged.clear();
    }
    if (auto saved = save_trust_store(path, store); !saved) {
        if (!repair) return std::unexpected(saved.error());
        return fail(fmt::format("{}；已留底到 {}，但没能重写它，原文件没有改动", what, path_text(changed.set_aside)),
                    saved.error());
    }
    if (repair) {
        note(fmt::format("{}，原文件已留底到 {}，读得出的 {} 台被控端照旧保留。", what, path_text(changed.set_aside),
                         recovered));
    }
    return changed;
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
