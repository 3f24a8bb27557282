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
#include "qv/core/command_line.hpp"
#include "qv/core/json.hpp"
#include "qv/core/marked_text.hpp"
#include "qv/core/utf.hpp"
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

// A file that cannot be used as it is: damaged, or of another version.
struct Unusable {
    std::string fault;         // why it does not parse; empty for another version
    std::uint64_t version = 0;  // the version found, when it parsed
    std::string extension() const {
        return fault.empty() ? fmt::format("json.bak-v{}", version) : std::string("json.corrupt");
    }
    // A later viewer's file means more than this one can read: rewriting it
    // would lose that, and an earlier one would read the rewrite wrongly.
    bool later_version() const { return fault.empty() && version > trust_store_version; }
};

std::string unusable_text(const fs::path& path, const Unusable& unusable) {
    if (!unusable.fault.empty()) return fmt::format("被控端列表 {} 无法解析（{}）", path_text(path), unusable.fault);
    return fmt::format("被控端列表 {} 是格式版本 {}（本程序支持 {}）", path_text(path), unusable.version,
                       trust_store_version);
}

std::string skipped_text(const fs::path& path, const SkippedEntry& skipped) {
    const std::string which =
        skipped.fp.empty() ? fmt::format("第 {} 条记录", skipped.position)
                           : fmt::format("第 {} 条记录（指纹 {}）", skipped.position, cli::shown_value(skipped.fp));
    return fmt::format("被控端列表 {} 的{}读不出（{}），比对时不算它。", path_text(path), which, skipped.why);
}

// The file as read: its bytes, and the store they hold (empty when there is
// no file) or why they cannot be used.
struct StoreReading {
    std::string bytes;
    std::variant<Stored, Unusable> content;
};

Result<StoreReading> read_store_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        if (is_not_found(bytes.error())) return StoreReading{{}, Stored{}};
        return fail(fmt::format("读取 {} 失败", path_text(path)), os_error_text(bytes.error()));
    }
    auto parsed = read_trust_store_bytes(*bytes);
    if (!parsed) return StoreReading{std::move(*bytes), Unusable{parsed.error().display()}};
    if (parsed->v != trust_store_version) return StoreReading{std::move(*bytes), Unusable{{}, parsed->v}};
    return StoreReading{std::move(*bytes), std::move(*parsed)};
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

// The store a change starts from: the file's, or an empty one for a file
// that did not parse. A later version's file is not this viewer's to change.
Result<Stored> store_to_change(const fs::path& path, StoreReading& reading) {
    if (auto* unusable = std::get_if<Unusable>(&reading.content)) {
        if (unusable->later_version()) return fail(fmt::format("{}，本程序不改动它", unusable_text(path, *unusable)));
        return Stored{};
    }
    return std::move(std::get<Stored>(reading.content));
}

// A copy of the file kept before a rewrite, and what to say of it.
struct SetAside {
    StoreChange change;
    std::string what;   // what was wrong with the file
    std::string after;  // said once the rewrite is done
};

// Before a rewrite that will not hold all the file held (entries that did
// not read, or the whole of it), a copy of the file is kept. Nothing is
// said yet: the rewrite may still fail.
Result<std::optional<SetAside>> set_aside_before_rewrite(const fs::path& path, const StoreReading& reading,
                                                         const Stored& changed) {
    const auto* unusable = std::get_if<Unusable>(&reading.content);
    if (unusable == nullptr && changed.skipped.empty()) return std::nullopt;
    const fs::path kept = sibling_with_extension(path, unusable ? unusable->extension() : "json.corrupt");
    std::string what = unusable ? unusable_text(path, *unusable)
                                : fmt::format("被控端列表 {} 有 {} 条记录读不出", path_text(path), changed.skipped.size());
    if (auto kept_copy = keep_copy(kept, reading.bytes, what); !kept_copy) return std::unexpected(kept_copy.error());
    if (unusable) {
        return SetAside{.change = {.set_aside = kept},
                        .what = std::move(what),
                        .after = fmt::format("已留底到 {} 并重建。", path_text(kept))};
    }
    return SetAside{.change = {.set_aside = kept, .skipped = changed.skipped.size()},
                    .what = std::move(what),
                    .after = fmt::format("原文件已留底到 {}，读得出的记录照旧保留。", path_text(kept))};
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
            if (!entry) {
                // One entry's fault costs that entry only: every other pin still counts.
                store.skipped.push_back(
                    {.position = store.hosts.size() + store.skipped.size() + 1,
                     .fp = written_fp(record),
                     .why = entry.error().display()});
                continue;
            }
            store.hosts.push_back(std::move(*entry));
        }
    }
    store.unknown = unknown_keys(root, store_keys);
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
    put_unknown_keys(root, store.unknown);
    return json::pretty(root) + "\n";
}

Result<Stored> load_trust_store(const fs::path& path, const NoteWriter& note) {
    auto reading = read_store_file(path);
    if (!reading) return std::unexpected(reading.error());
    if (auto* unusable = std::get_if<Unusable>(&reading->content)) return fail(unusable_text(path, *unusable));
    Stored& store = std::get<Stored>(reading->content);
    for (const SkippedEntry& skipped : store.skipped) note(skipped_text(path, skipped));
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

Result<StoreChange> change_trust_store(const fs::path& path, const NoteWriter& note,
                                       const std::function<bool(Stored& store)>& change) {
    // The lock file lies beside the store, in a folder that may not be there yet.
    if (auto created = create_folders(path.parent_path()); !created) {
        return fail(fmt::format("创建目录 {} 失败", path_text(created.error().path)), os_error_text(created.error().code));
    }
    auto lock = lock_store(path);
    if (!lock) return std::unexpected(lock.error());
    auto reading = read_store_file(path);
    if (!reading) return std::unexpected(reading.error());
    auto store = store_to_change(path, *reading);
    if (!store) return std::unexpected(store.error());
    if (!change(*store)) return StoreChange{};
    auto set_aside = set_aside_before_rewrite(path, *reading, *store);
    if (!set_aside) return std::unexpected(set_aside.error());
    store->skipped.clear();
    if (auto saved = save_trust_store(path, *store); !saved) {
        if (!*set_aside) return std::unexpected(saved.error());
        // The rewrite replaces the file in one step or not at all: the
        // damaged file is there as it was, beside its copy.
        return fail(fmt::format("{}；已留底到 {}，但没能重写它，原文件没有改动", (*set_aside)->what,
                                path_text((*set_aside)->change.set_aside)),
                    saved.error());
    }
    if (!*set_aside) return StoreChange{};
    note(fmt::format("{}，{}", (*set_aside)->what, (*set_aside)->after));
    return std::move((*set_aside)->change);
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
