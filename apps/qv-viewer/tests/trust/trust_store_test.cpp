#include "trust/trust_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv/core/utf.hpp"
#include "qv/testing/marked_bytes.hpp"
#include "qv/testing/refused_replacement.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::viewer {
namespace {

using qv::testing::TempFolder;
using qv::testing::utf16_bytes;

const std::string fp_a(64, 'a');
const std::string fp_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Notes {
    std::vector<std::string> lines;
    NoteWriter writer() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

TEST(TrustStore, FingerprintIsLowerCaseHexHighNibbleFirst) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 0x0a);
    const std::string hex = fingerprint_hex(bytes);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 8), "0a121a22");
    EXPECT_EQ(hex.substr(62), "02");  // 31 * 8 + 10 = 258 -> 0x02 after wrapping
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// fp_b as the programs print it: four groups of 16 joined by "-".
const std::string fp_b_printed =
    fp_b.substr(0, 16) + "-" + fp_b.substr(16, 16) + "-" + fp_b.substr(32, 16) + "-" + fp_b.substr(48, 16);

// What reading a file's text yields: always a store, with everything that
// did read of it, and what did not named. Reading never moves or changes the
// file.
struct ReadCase {
    const char* name;
    std::string text;
    Stored read;                  // as read, but for `fault`
    const char* fault = nullptr;  // part of why the text did not parse; nullptr when it did
};

TEST(TrustStore, ReadingTable) {
    const auto unknown = [](const char* text) { return json::Json::parse(text); };
    const std::string addr = R"("last_addr":"10.0.0.5:47777")";
    const HostEntry a_at_addr{.fp = fp_a, .last_addr = "10.0.0.5:47777"};
    const std::vector<ReadCase> cases = {
        {"empty object", "{}", Stored{}},
        {"keys in any order, unknown keys kept",
         R"({"hosts":[{"last_code":"123456789","connects":3,"fp":")" + fp_a +
             R"(","extra":[1,2],"last_seen":20,"first_seen":10}],"note":"x","v":1})",
         Stored{1,
                {{fp_a, 10, 20, 3, "123456789", "", false, unknown(R"({"extra":[1,2]})")}},
                unknown(R"({"note":"x"})")}},
        {"entry with only fp", R"({"v":1,"hosts":[{"fp":")" + fp_a + R"("}]})", Stored{1, {{fp_a, 0, 0, 0, ""}}}},
        {"records as arrays, trailing values defaulted", R"([1,[[")" + fp_a + R"(",5],[")" + fp_b + R"("]]])",
         Stored{1, {{fp_a, 5, 0, 0, ""}, {fp_b, 0, 0, 0, ""}}}},
        {"store as array of version only", "[1]", Stored{}},
        {"host reached directly", R"({"v":1,"hosts":[[")" + fp_a + R"(",1,2,3,"","10.0.0.5:47777"]]})",
         Stored{1, {{fp_a, 1, 2, 3, "", "10.0.0.5:47777"}}}},
        {"notice still pending", R"({"v":1,"hosts":[{"fp":")" + fp_a + R"(","notice_pending":true}]})",
         Stored{1, {{.fp = fp_a, .notice_pending = true}}}},
        {"notice pending, as an array", R"({"v":1,"hosts":[[")" + fp_a + R"(",1,2,3,"","",true]]})",
         Stored{1, {{fp_a, 1, 2, 3, "", "", true}}}},
        {"connects at its maximum", R"({"hosts":[{"fp":")" + fp_a + R"(","connects":4294967295}]})",
         Stored{1, {{fp_a, 0, 0, 4294967295u, ""}}}},
        {"fingerprint as printed, and in upper case",
         R"({"hosts":[{"fp":")" + fp_b_printed + R"("},{"fp":")" + upper(fp_a) + R"("}]})",
         Stored{1, {{.fp = fp_b}, {.fp = fp_a}}}},
        {"saved with a UTF-8 mark",
         "\xEF\xBB\xBF"
         R"({"v":1,"hosts":[{"fp":")" +
             fp_a + R"(","last_code":"码"}]})",
         Stored{1, {{.fp = fp_a, .last_code = "码"}}}},
        {"saved as UTF-16 little-endian", utf16_bytes(R"({"hosts":[{"fp":")" + fp_a + R"(","last_code":"码"}]})"),
         Stored{1, {{.fp = fp_a, .last_code = "码"}}}},
        {"saved as UTF-16 big-endian", utf16_bytes(R"({"hosts":[{"fp":")" + fp_a + R"("}]})", true),
         Stored{1, {{.fp = fp_a}}}},
        // An entry's fault never costs its pin: its fingerprint counts with
        // every field that read.
        {"connects as text",
         R"({"hosts":[{"fp":")" + fp_a + R"(","connects":"3",)" + addr + R"(},{"fp":")" + fp_b + R"(","connects":2}]})",
         Stored{.hosts = {a_at_addr, {.fp = fp_b, .connects = 2}},
                .damaged = {{1, fp_a, R"(invalid type: string "3", expected u32)", true}}}},
        {"code as a number", R"({"v":1,"hosts":[{"fp":")" + fp_a + R"(","last_code":123,)" + addr + R"(,"note":"x"}]})",
         Stored{.hosts = {{.fp = fp_a, .last_addr = "10.0.0.5:47777", .unknown = unknown(R"({"note":"x"})")}},
                .damaged = {{1, fp_a, "invalid type: integer `123`, expected a string", true}}}},
        {"connects too wide, entry without fp, fp no fingerprint",
         R"({"hosts":[{"fp":")" + fp_a + R"(","connects":4294967296},{"connects":1},{"fp":"x"},{"fp":")" + fp_b +
             R"("}]})",
         Stored{.hosts = {{.fp = fp_a}, {.fp = fp_b}},
                .damaged = {{1, fp_a, "invalid value: integer `4294967296`, expected u32", true},
                            {2, "", "missing field `fp`"},
                            {3, "x", "fp「x」不是 64 位十六进制指纹"}}}},
        // A value shown in the note is printable and cut, as every echo is.
        {"a long text with a control character where a number belongs",
         R"({"hosts":[{"fp":")" + fp_a + R"(","connects":"\u001b[2J)" + std::string(200, '9') + R"("},{"fp":")" +
             std::string(200, 'f') + R"("}]})",
         Stored{.hosts = {{.fp = fp_a}},
                .damaged = {{1, fp_a,
                             R"(invalid type: string "\x1b[2J)" + std::string(76, '9') + std::string(cut_mark) +
                                 R"(", expected u32)",
                             true},
                            {2, std::string(200, 'f'),
                             "fp「" + std::string(80, 'f') + std::string(cut_mark) + "」不是 64 位十六进制指纹"}}}},
        {"entries of the wrong shape",
         R"({"hosts":[[],[")" + fp_a + R"(",1,2,3,"c","",false,"more"],7,{"fp":7},{"fp":")" + fp_b +
             R"(","notice_pending":1}]})",
         Stored{.hosts = {{fp_a, 1, 2, 3, "c"}, {.fp = fp_b}},
                .damaged = {{1, "", "invalid length 0, expected struct HostEntry with 5 elements"},
                            {2, fp_a, "invalid length 8, expected fewer elements in array", true},
                            {3, "", "invalid type: integer `7`, expected struct HostEntry"},
                            {4, "", "invalid type: integer `7`, expected a string"},
                            {5, fp_b, "invalid type: integer `1`, expected a boolean", true}}}},
        // A text that does not parse is read for every pin it still holds.
        {"a comma after the last entry", R"({"v":1,"hosts":[{"fp":")" + fp_a + R"(",)" + addr + R"(},]})",
         Stored{.hosts = {a_at_addr}}, "syntax error"},
        {"a key given twice, the same both times",
         R"({"v":1,"hosts":[{"fp":")" + fp_a + R"(",)" + addr + "," + addr + R"(}]})", Stored{.hosts = {a_at_addr}},
         "duplicate field `last_addr`"},
        {"hosts given twice", R"({"v":1,"hosts":[{"fp":")" + fp_a + R"("}],"hosts":[{"fp":")" + fp_b + R"("}]})",
         Stored{.hosts = {{.fp = fp_a}, {.fp = fp_b}}}, "duplicate field `hosts`"},
        {"two fingerprints in one entry",
         R"({"hosts":[{"fp":")" + fp_a + R"(","fp":")" + fp_b + R"(",)" + addr + R"(},{"fp":")" + fp_b + R"("}]})",
         Stored{.hosts = {{.fp = fp_b}}, .damaged = {{1, "", "invalid type: null, expected a string"}}},
         "duplicate field `fp`"},
        {"version as text", R"({"v":"1","hosts":[{"fp":")" + fp_a + R"(",)" + addr + R"(}]})",
         Stored{.hosts = {a_at_addr}}, R"(invalid type: string "1", expected u64)"},
        {"version as a fraction", R"({"v":1.0,"hosts":[{"fp":")" + fp_a + R"(",)" + addr + R"(}]})",
         Stored{.hosts = {a_at_addr}}, "expected u64"},
        {"version null", R"({"v":null,"hosts":[{"fp":")" + fp_a + R"(",)" + addr + R"(}]})",
         Stored{.hosts = {a_at_addr}}, "invalid type: null, expected u64"},
        {"version too wide", R"({"v":18446744073709551616,"hosts":[{"fp":")" + fp_a + R"("}]})",
         Stored{.hosts = {{.fp = fp_a}}}, "expected u64"},
        {"negative version", R"({"v":-1})", Stored{}, "expected u64"},
        {"version 0 with hosts", R"({"v":0,"hosts":[{"fp":")" + fp_a + R"(",)" + addr + R"(}]})",
         Stored{.v = 0, .hosts = {a_at_addr}}},
        {"hosts not a list", R"({"hosts":{"office":{"fp":")" + fp_a + R"("}}})", Stored{.hosts = {{.fp = fp_a}}},
         "expected a sequence"},
        {"cut short", R"({"v":1,"hosts":[{"fp":")" + fp_a + R"(",)" + addr + R"(},{"fp":")" + fp_b + R"(","conn)",
         Stored{.hosts = {a_at_addr, {.fp = fp_b, .unknown = unknown(R"({"conn":null})")}}}, "syntax error"},
        {"trailing garbage", R"({"hosts":[{"fp":")" + fp_a + R"("}]} x)", Stored{.hosts = {{.fp = fp_a}}},
         "syntax error"},
        {"not UTF-8 in a note", "{\"hosts\":[{\"fp\":\"" + fp_a + "\",\"note\":\"\xff\"}]}",
         Stored{.hosts = {{.fp = fp_a, .unknown = unknown(R"({"note":null})")}}}, "既不是 UTF-8"},
        {"store a number", "7", Stored{}, "expected struct Stored"},
        {"empty file", "", Stored{}, "syntax error"},
        {"white space only", " \n\t", Stored{}, "syntax error"},
        {"random bytes", std::string("\x8f\x00\xd3\x41\xfe\x07\x9c\x00\x12\xee", 10), Stored{}, "既不是 UTF-8"},
        {"text holding a NUL", std::string("{\"v\":1}\0", 8), Stored{}, "不是文本"},
        {"UTF-16 mark, odd byte count", "\xFF\xFE{\0}", Stored{}, "UTF-16"},
        {"UTF-32 mark", std::string("\xFF\xFE\0\0{\0\0\0}\0\0\0", 12), Stored{}, "UTF-32"},
        // A later viewer's store, in whatever shape, is read for the pins it names.
        {"version 2", R"({"v":2,"hosts":[]})", Stored{.v = 2}},
        {"a far later version", R"({"v":300,"hosts":[{"fp":")" + fp_a + R"("}]})",
         Stored{.v = 300, .hosts = {{.fp = fp_a}}}},
        {"a later version in another shape", R"({"v":2,"hosts":{"office":{"fp":")" + fp_a + R"(",)" + addr + "}}}",
         Stored{.v = 2, .hosts = {a_at_addr}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path path = folder.file("trust.json", c.text);
        Notes notes;
        auto loaded = load_trust_store(path, notes.writer());
        EXPECT_EQ(read_file(path).value_or("(missing)"), c.text) << "reading changes nothing";
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
        ASSERT_TRUE(loaded) << loaded.error().display();
        Stored read = *loaded;
        if (c.fault) {
            EXPECT_NE(read.fault.find(c.fault), std::string::npos) << read.fault;
            EXPECT_TRUE(is_valid_utf8(read.fault)) << "said in words, never the file's bytes";
        } else {
            EXPECT_EQ(read.fault, "");
        }
        read.fault.clear();
        EXPECT_EQ(read, c.read);
        const bool damaged = c.fault || c.read.v == 0 || !c.read.damaged.empty();
        EXPECT_EQ(loaded->is_damaged(), damaged && !c.read.later_version());
        // Each thing that did not read is named on a line of its own: the
        // text or its version, then each entry, which and why.
        const std::size_t whole = (c.fault || c.read.v != 1) ? 1 : 0;
        ASSERT_EQ(notes.lines.size(), whole + (c.read.later_version() ? 0 : c.read.damaged.size()));
        if (whole == 1) {
            EXPECT_TRUE(notes.lines[0].starts_with(store_damage_text(path, *loaded))) << notes.lines[0];
        }
        for (std::size_t i = whole; i < notes.lines.size(); ++i) {
            const DamagedEntry& entry = c.read.damaged[i - whole];
            EXPECT_NE(notes.lines[i].find(fmt::format("第 {} 条记录", entry.position)), std::string::npos);
            EXPECT_TRUE(notes.lines[i].ends_with(entry.kept
                                                     ? "（" + entry.why + "），比对时照旧算它的指纹、连接码和地址。"
                                                     : "读不出（" + entry.why + "），比对时不算它。"))
                << notes.lines[i];
        }
    }
}

// What the first rewrite of each kind of file leaves: every pin that read
// (with the keys this version does not use), the new one, and a copy of the
// file as it was whenever it was damaged; a later version's file is left as
// it is. A damaged file the user was not shown is not rewritten at all.
TEST(TrustStore, RewriteTable) {
    const std::string damaged_entry = R"({"v":1,"note":"mine","hosts":[{"fp":")" + fp_a +
                                      R"(","connects":"3"},{"fp":")" + fp_b_printed +
                                      R"(","connects":2,"note":"office"}]})";
    const std::string unknown_keys = R"({"hosts":[{"fp":")" + upper(fp_b) +
                                     R"(","connects":2,"note":"office","later":{"x":[1]}}],"note":"mine","v":1})";
    const std::string fp_c(64, 'c');
    const struct {
        const char* name;
        std::string text;
        const char* copy;                // the copy kept, or nullptr
        std::vector<std::string> after;  // the fingerprints written, in order; empty with `refusal`
        const char* refusal = nullptr;
    } cases[] = {
        {"an entry that does not read whole", damaged_entry, "trust.json.corrupt", {fp_a, fp_b, fp_c}},
        {"unknown keys", unknown_keys, nullptr, {fp_b, fp_c}},
        {"a comma too many",
         R"({"v":1,"note":"mine","hosts":[{"fp":")" + fp_a + R"("},{"fp":")" + fp_b +
             R"(","connects":2,"note":"office"},],})",
         "trust.json.corrupt",
         {fp_a, fp_b, fp_c}},
        {"a key given twice",
         R"({"v":1,"note":"mine","hosts":[{"fp":")" + fp_a + R"(","fp":")" + fp_a + R"("},{"fp":")" + fp_b +
             R"(","connects":2,"note":"office"}]})",
         "trust.json.corrupt",
         {fp_a, fp_b, fp_c}},
        {"version as text", R"({"v":"1","hosts":[{"fp":")" + fp_a + R"("}]})", "trust.json.corrupt", {fp_a, fp_c}},
        {"empty file", "", "trust.json.corrupt", {fp_c}},
        {"white space only", " \r\n", "trust.json.corrupt", {fp_c}},
        {"version 0", R"({"v":0,"hosts":[{"fp":")" + fp_a + R"("}]})", "trust.json.bak-v0", {fp_a, fp_c}},
        {"version 2", R"({"v":2,"hosts":[{"fp":")" + fp_b + R"("}]})", nullptr, {}, "本程序不改动它"},
        {"version 300", R"({"v":300,"hosts":[{"fp":")" + fp_b + R"("}]})", nullptr, {}, "本程序不改动它"},
        {"version 2 in another shape, cut short",
         R"({"v":2,"hosts":{"x":{"fp":")" + fp_b + R"(",}})",
         nullptr,
         {},
         "本程序不改动它"},
    };
    for (const auto& c : cases) {
        for (const DamagedStore mode : {DamagedStore::leave, DamagedStore::rewrite}) {
            SCOPED_TRACE(::testing::Message() << c.name << (mode == DamagedStore::leave ? ", not shown" : ", shown"));
            TempFolder folder;
            const fs::path path = folder.file("trust.json", c.text);
            Notes notes;
            auto changed = change_trust_store(path, notes.writer(), mode, [&](Stored& store) {
                record_connection(store, fp_c, "", 50);
                return true;
            });
            if (c.refusal || (c.copy && mode == DamagedStore::leave)) {
                ASSERT_FALSE(changed);
                EXPECT_NE(changed.error().display().find(c.refusal ? c.refusal : "没有在提示框里确认过就不重写它"),
                          std::string::npos)
                    << changed.error().display();
                EXPECT_EQ(read_file(path).value_or("(missing)"), c.text);
                EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()),
                          2);  // and the lock
                continue;
            }
            ASSERT_TRUE(changed) << changed.error().display();
            EXPECT_EQ(changed->set_aside, c.copy ? folder.path / c.copy : fs::path());
            if (c.copy) {
                EXPECT_EQ(read_file(folder.path / c.copy).value_or("(missing)"), c.text);
                ASSERT_EQ(notes.lines.size(), 1u);
                EXPECT_NE(notes.lines[0].find("已留底到 " + folder.text(c.copy)), std::string::npos) << notes.lines[0];
            } else {
                EXPECT_TRUE(notes.lines.empty());
            }
            const std::string text = read_file(path).value_or("(missing)");
            Notes again;
            auto after = load_trust_store(path, again.writer());
            ASSERT_TRUE(after) << after.error().display();
            EXPECT_TRUE(again.lines.empty());
            EXPECT_FALSE(after->is_damaged());
            std::vector<std::string> fps;
            for (const HostEntry& entry : after->hosts) fps.push_back(entry.fp);
            EXPECT_EQ(fps, c.after);
            if (const HostEntry* kept = find_host(*after, fp_b); kept != nullptr && text.find("office") != text.npos) {
                // Written back after the keys this version uses, in their order.
                EXPECT_EQ(kept->connects, 2u);
                EXPECT_NE(text.find("\"connects\": 2,\n      \"last_code\": \"\",\n      \"note\": \"office\""),
                          std::string::npos)
                    << text;
                EXPECT_TRUE(text.ends_with("  ],\n  \"note\": \"mine\"\n}\n")) << text;
            }
            if (c.text == unknown_keys) {
                EXPECT_NE(text.find("\"later\": {\n        \"x\": [\n          1\n        ]\n      }"),
                          std::string::npos)
                    << text;
            }
        }
    }
}

// The system refuses the rewrite (natively a disk with no room for it, under
// Windows the store held open by another program): the store keeps every
// byte, a damaged store's copy is whole, no temporary file is left, and what
// is said is true: the error says what failed and, beside a copy, where the
// copy is and that the store is as it was; no note tells of a rewrite that
// did not happen. Once the system lets it, the same change goes through.
TEST(TrustStore, ARefusedRewriteLosesNothingAndSaysSo) {
    const std::string fp_c(64, 'c');
    const struct {
        const char* name;
        std::string text;
        const char* copy;  // the copy kept, or nullptr
    } cases[] = {
        {"a whole store", compose_trust_store(Stored{1, {{fp_a, 10, 20, 3, "abcd-efg-hjk"}}}), nullptr},
        {"an entry that does not read",
         R"({"v":1,"hosts":[{"fp":")" + fp_a + R"(","connects":"3"},{"fp":")" + fp_b + R"("}]})", "trust.json.corrupt"},
        {"no JSON", R"({"v":1,"hosts":[)", "trust.json.corrupt"},
        {"version 0", R"({"v":0})", "trust.json.bak-v0"},
    };
    const auto record_new_host = [&](Stored& store) {
        record_connection(store, fp_c, "", 50);
        return true;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path path = folder.file("trust.json", c.text);
        Notes notes;
        std::optional<Result<StoreChange>> refused;
        {
            const qv::testing::RefusedReplacement full(path, c.text.size());
            refused = change_trust_store(path, notes.writer(), DamagedStore::rewrite, record_new_host);
        }
        ASSERT_FALSE(*refused);
        const std::string said = refused->error().display();
        EXPECT_EQ(read_file(path).value_or("(missing)"), c.text);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder.path))
            left.push_back(path_text(entry.path().filename()));
        std::ranges::sort(left);
        std::vector<std::string> expected{"trust.json", "trust.json.lock"};
        if (c.copy) expected.emplace_back(c.copy);
        std::ranges::sort(expected);
        EXPECT_EQ(left, expected);
        EXPECT_NE(said.find(path_text(path)), std::string::npos) << said;
        if (c.copy) {
            EXPECT_EQ(read_file(folder.path / c.copy).value_or("(missing)"), c.text);
            EXPECT_NE(said.find("已留底到 " + folder.text(c.copy) + "，但没能重写它，原文件没有改动"),
                      std::string::npos)
                << said;
        }
        EXPECT_TRUE(notes.lines.empty()) << notes.lines.front();

        auto changed = change_trust_store(path, notes.writer(), DamagedStore::rewrite, record_new_host);
        ASSERT_TRUE(changed) << changed.error().display();
        Stored after = load_trust_store(path, [](std::string_view) {}).value();
        ASSERT_FALSE(after.hosts.empty());
        EXPECT_EQ(after.hosts.back().fp, fp_c);
        if (c.copy) {
            EXPECT_EQ(read_file(folder.path / c.copy).value_or("(missing)"), c.text);
        }
    }
}

// A change that changes nothing writes nothing and keeps no copy, whatever
// the file holds.
TEST(TrustStore, AChangeThatChangesNothingLeavesTheFile) {
    for (const std::string text : {std::string(""), std::string(R"({"hosts":[{"fp":"x"}]})")}) {
        TempFolder folder;
        const fs::path path = folder.file("trust.json", text);
        Notes notes;
        auto changed = change_trust_store(path, notes.writer(), DamagedStore::rewrite, [](Stored&) { return false; });
        ASSERT_TRUE(changed) << changed.error().display();
        EXPECT_TRUE(changed->set_aside.empty());
        EXPECT_EQ(read_file(path).value_or("(missing)"), text);
        EXPECT_FALSE(fs::exists(folder.path / "trust.json.corrupt"));
    }
}

TEST(TrustStore, NotesNameTheFaultAndTheVersion) {
    TempFolder folder;
    Notes notes;
    const fs::path path = folder.file("trust.json", R"({"v":2,"hosts":[]})");
    ASSERT_TRUE(load_trust_store(path, notes.writer()));
    ASSERT_EQ(notes.lines.size(), 1u);
    EXPECT_EQ(notes.lines[0], "被控端列表 " + folder.text("trust.json") +
                                  " 是格式版本 2（本程序支持 1）：本程序不改动它，也不凭它认定哪台被控端。");

    folder.file("trust.json", R"({"hosts":[{"connects":1},{"fp":")" + fp_a + R"("}]})");
    ASSERT_TRUE(load_trust_store(path, notes.writer()));
    ASSERT_TRUE(change_trust_store(path, notes.writer(), DamagedStore::rewrite, [](Stored&) { return true; }));
    ASSERT_EQ(notes.lines.size(), 3u);
    EXPECT_EQ(notes.lines[1],
              "被控端列表 " + folder.text("trust.json") + " 的第 1 条记录读不出（missing field `fp`），比对时不算它。");
    EXPECT_EQ(notes.lines[2], "被控端列表 " + folder.text("trust.json") + " 有 1 条记录读不出，原文件已留底到 " +
                                  folder.text("trust.json.corrupt") + "，读得出的 1 台被控端照旧保留。");

    // Bytes that are no text are named in words, never shown.
    folder.file("trust.json", "\x8f\xd3\x41");
    ASSERT_TRUE(load_trust_store(path, notes.writer()));
    ASSERT_TRUE(change_trust_store(path, notes.writer(), DamagedStore::rewrite, [](Stored&) { return true; }));
    ASSERT_EQ(notes.lines.size(), 5u);
    const std::string fault = "被控端列表 " + folder.text("trust.json") +
                              " 无法解析（它不是文本：既不是 UTF-8，也没有 UTF-16 的字节顺序标记）";
    EXPECT_EQ(notes.lines[3], fault + "：读得出的 0 台被控端照旧比对。");
    EXPECT_EQ(notes.lines[4],
              fault + "，原文件已留底到 " + folder.text("trust.json.corrupt") + "，读得出的 0 台被控端照旧保留。");
}

// Each set-aside copy is kept: the newest under the name the notes give, the
// ones before it under numbers, the highest the newest; the names follow the
// store's own (hosts.txt -> hosts.json.corrupt).
TEST(TrustStore, EverySetAsideCopyIsKept) {
    TempFolder folder;
    folder.file("hosts.json.corrupt.1", "first");
    folder.file("hosts.json.corrupt.x", "not a copy's number");
    folder.file("hosts.json.corrupt", "second");
    const fs::path path = folder.path / "hosts.txt";
    Notes notes;
    const auto rewrite = [&] {
        return change_trust_store(path, notes.writer(), DamagedStore::rewrite, [](Stored&) { return true; });
    };
    for (const char* damaged : {"third", "fourth"}) {
        folder.file("hosts.txt", damaged);
        ASSERT_TRUE(rewrite());
    }
    for (const auto& [name, held] :
         std::vector<std::pair<const char*, const char*>>{{"hosts.json.corrupt.1", "first"},
                                                          {"hosts.json.corrupt.2", "second"},
                                                          {"hosts.json.corrupt.3", "third"},
                                                          {"hosts.json.corrupt", "fourth"}}) {
        EXPECT_EQ(read_file(folder.path / name).value_or("(missing)"), held) << name;
    }
    // A second store of an unknown earlier version keeps the first as well.
    for (int round = 0; round < 2; ++round) {
        folder.file("hosts.txt", fmt::format(R"({{"v":0,"round":{}}})", round));
        ASSERT_TRUE(rewrite());
    }
    EXPECT_EQ(read_file(folder.path / "hosts.json.bak-v0.1").value_or("(missing)"), R"({"v":0,"round":0})");
    EXPECT_EQ(read_file(folder.path / "hosts.json.bak-v0").value_or("(missing)"), R"({"v":0,"round":1})");
}

// A damaged store is never taken for an empty one: loading it names the
// fault; a change that cannot have the lock to set it aside writes nothing
// and keeps no copy.
TEST(TrustStore, ADamagedStoreThatCannotBeSetAsideIsAnError) {
    TempFolder folder;
    const fs::path path = folder.file("trust.json", "\x8f\xd3");
    fs::create_directories(folder.path / "trust.json.lock");  // no lock to be had
    Notes notes;
    auto loaded = load_trust_store(path, notes.writer());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->is_damaged());
    EXPECT_TRUE(store_damage_text(path, *loaded).starts_with("被控端列表 " + path_text(path) + " 无法解析（它不是文本"))
        << store_damage_text(path, *loaded);
    notes.lines.clear();
    bool changed = false;
    auto refused =
        change_trust_store(path, notes.writer(), DamagedStore::rewrite, [&](Stored&) { return changed = true; });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("打开锁文件"), std::string::npos) << refused.error().display();
    EXPECT_FALSE(changed);
    EXPECT_EQ(read_file(path).value_or("(missing)"), "\x8f\xd3");
    EXPECT_FALSE(fs::exists(folder.path / "trust.json.corrupt"));
    EXPECT_TRUE(notes.lines.empty());
}

TEST(TrustStore, MissingFileIsAnEmptyStoreWithoutNotes) {
    TempFolder folder;
    Notes notes;
    auto loaded = load_trust_store(folder.path / "trust.json", notes.writer());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, Stored{});
    EXPECT_TRUE(notes.lines.empty());
}

// A folder where the file should be cannot be read, nor is it set aside:
// an error, never an empty store.
TEST(TrustStore, UnreadableFileIsAnErrorAndStaysWhereItIs) {
    TempFolder folder;
    Notes notes;
    const fs::path path = folder.path / "trust.json";
    fs::create_directories(path / "inside");
    auto loaded = load_trust_store(path, notes.writer());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "读取 " + path_text(path) + " 失败");
    EXPECT_FALSE(loaded.error().causes().empty());
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_FALSE(fs::exists(folder.path / "trust.json.corrupt"));
    EXPECT_FALSE(change_trust_store(path, notes.writer(), DamagedStore::rewrite, [](Stored&) { return true; }));
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    EXPECT_TRUE(notes.lines.empty());
}

// A store Notepad saved as UTF-16 is changed like any other and written back
// as UTF-8 in the usual layout.
TEST(TrustStore, AMarkedStoreIsWrittenBackAsUtf8) {
    TempFolder folder;
    const Stored before{1, {{fp_a, 10, 20, 3, "abcd-efg-hjk"}}};
    const fs::path path = folder.file("trust.json", utf16_bytes(compose_trust_store(before)));
    Notes notes;
    ASSERT_TRUE(change_trust_store(path, notes.writer(), DamagedStore::rewrite, [](Stored& store) {
        record_connection(store, fp_b, "", 30);
        return true;
    }));
    Stored after = before;
    record_connection(after, fp_b, "", 30);
    EXPECT_EQ(read_file(path).value_or("(missing)"), compose_trust_store(after));
    EXPECT_TRUE(notes.lines.empty());
}

TEST(TrustStore, SaveWritesTheExactLayoutAndReadsBack) {
    TempFolder folder;
    const fs::path path = folder.path / "子目录" / "更深" / "trust.json";
    ASSERT_TRUE(save_trust_store(path, Stored{}));
    EXPECT_EQ(read_file(path).value_or("(missing)"), "{\n  \"v\": 1,\n  \"hosts\": []\n}\n");

    const Stored store{1, {{fp_a, 10, 20, 3, "123456789"}, {fp_b, 0, 0, 4294967295u, ""}}};
    ASSERT_TRUE(save_trust_store(path, store));
    EXPECT_EQ(read_file(path).value_or("(missing)"),
              "{\n  \"v\": 1,\n  \"hosts\": [\n    {\n      \"fp\": \"" + fp_a +
                  "\",\n      \"first_seen\": 10,\n      \"last_seen\": 20,\n      \"connects\": 3,\n"
                  "      \"last_code\": \"123456789\"\n    },\n    {\n      \"fp\": \"" +
                  fp_b +
                  "\",\n      \"first_seen\": 0,\n      \"last_seen\": 0,\n      \"connects\": 4294967295,\n"
                  "      \"last_code\": \"\"\n    }\n  ]\n}\n");
    Notes notes;
    EXPECT_EQ(*load_trust_store(path, notes.writer()), store);
    // Nothing but the store is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// A notice still to be shown is written as one more key of its entry only,
// which older viewers ignore; a file without the key, as they wrote it, means
// the user has seen every notice and is written back as it was.
TEST(TrustStore, APendingNoticeIsTheOnlyNewKeyAndOldFilesKeepTheirMeaning) {
    TempFolder folder;
    const fs::path path = folder.path / "trust.json";
    const std::string old_file = "{\n  \"v\": 1,\n  \"hosts\": [\n    {\n      \"fp\": \"" + fp_a +
                                 "\",\n      \"first_seen\": 10,\n      \"last_seen\": 20,\n"
                                 "      \"connects\": 3,\n      \"last_code\": \"\",\n"
                                 "      \"last_addr\": \"10.0.0.5:47777\"\n    }\n  ]\n}\n";
    folder.file("trust.json", old_file);
    Notes notes;
    Stored store = load_trust_store(path, notes.writer()).value();
    ASSERT_EQ(store.hosts.size(), 1u);
    EXPECT_FALSE(store.hosts[0].notice_pending);
    ASSERT_TRUE(save_trust_store(path, store));
    EXPECT_EQ(read_file(path).value_or("(missing)"), old_file);

    store.hosts[0].notice_pending = true;
    store.hosts.push_back({fp_b, 30, 30, 1, "123456789"});
    ASSERT_TRUE(save_trust_store(path, store));
    const std::string text = read_file(path).value_or("(missing)");
    const std::string first_entry =
        old_file.substr(0, old_file.find("\n    }")) + ",\n      \"notice_pending\": true\n    }";
    EXPECT_TRUE(text.starts_with(first_entry)) << text;
    EXPECT_EQ(text.find("notice_pending"), text.rfind("notice_pending")) << text;
    EXPECT_EQ(load_trust_store(path, notes.writer()).value(), store);
    EXPECT_TRUE(notes.lines.empty());
}

TEST(TrustStore, SaveFailuresNameWhatFailed) {
    TempFolder folder;
    const fs::path blocker = folder.file("file", "x");
    auto no_folder = save_trust_store(blocker / "trust.json", Stored{});
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message(), "创建目录 " + path_text(blocker) + " 失败");

    // A folder in the store's place cannot be replaced; the temporary file goes.
    fs::create_directories(folder.path / "trust.json" / "inside");
    auto not_replaced = save_trust_store(folder.path / "trust.json", Stored{});
    ASSERT_FALSE(not_replaced);
    EXPECT_EQ(not_replaced.error().message(), "替换 " + folder.text("trust.json") + " 失败");
    EXPECT_FALSE(not_replaced.error().causes().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 2);
}

TEST(TrustStore, ConcurrentSavesNeverMixTheirBytes) {
    TempFolder folder;
    const fs::path path = folder.path / "trust.json";
    constexpr int writers = 4;
    constexpr int rounds = 40;
    std::vector<Stored> stores;
    for (int w = 0; w < writers; ++w) {
        Stored store;
        // Different lengths, so that a write into another's file shows.
        for (int i = 0; i <= w * 3; ++i) store.hosts.push_back({fp_a, std::uint64_t(w), 2, 3, std::string(w + 1, 'c')});
        stores.push_back(store);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) {
                if (!save_trust_store(path, stores[w])) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    Notes notes;
    auto loaded = load_trust_store(path, notes.writer());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(notes.lines.empty()) << notes.lines.front();
    EXPECT_NE(std::find(stores.begin(), stores.end(), *loaded), stores.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

// Two viewers changing the store at once each hold its lock from their read
// to their write: no host, count or closed notice of the other is lost.
// The lock excludes a second open in the same process too, so two threads
// stand for two viewers.
TEST(TrustStore, TwoWritersAtOnceLoseNothing) {
    TempFolder folder;
    const fs::path path = folder.path / "trust.json";
    constexpr int hosts_each = 150;
    constexpr int pending = 20;
    const std::string shared(64, 'e');
    Stored start;
    for (int i = 0; i < pending; ++i) start.hosts.push_back({.fp = fmt::format("{:064x}", i), .notice_pending = true});
    ASSERT_TRUE(save_trust_store(path, start));

    std::atomic<int> failures{0};
    auto writer = [&](char name) {
        Notes notes;
        for (int i = 0; i < hosts_each; ++i) {
            // A new host, one more connection of a host both know, and, for
            // one of them, a notice its user closed.
            const auto saved = change_trust_store(path, notes.writer(), DamagedStore::rewrite, [&](Stored& store) {
                record_connection(store, fmt::format("{}{:063x}", name, i), "", 100);
                record_connection(store, shared, "", 100);
                if (name == 'a' && i < pending) find_host(store, fmt::format("{:064x}", i))->notice_pending = false;
                return true;
            });
            if (!saved) {
                failures.fetch_add(1);
                ADD_FAILURE() << saved.error().display();
            }
            // A viewer changes the store once or twice a connection, never
            // back to back: a lock taken again at once would keep the other
            // waiting past its patience.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!notes.lines.empty()) failures.fetch_add(1);
    };
    std::thread first(writer, 'a');
    std::thread second(writer, 'b');
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);

    Notes notes;
    Stored stored = load_trust_store(path, notes.writer()).value();
    EXPECT_EQ(stored.hosts.size(), std::size_t{pending + 2 * hosts_each + 1});
    for (char name : {'a', 'b'}) {
        for (int i = 0; i < hosts_each; ++i) {
            const auto* entry = find_host(stored, fmt::format("{}{:063x}", name, i));
            ASSERT_NE(entry, nullptr) << name << i;
            EXPECT_EQ(entry->connects, 1u);
        }
    }
    EXPECT_EQ(find_host(stored, shared)->connects, std::uint32_t{2 * hosts_each});
    for (int i = 0; i < pending; ++i) EXPECT_FALSE(stored.hosts[i].notice_pending) << i;
    std::printf("[ figures ] two writers of %d hosts each: %zu entries, the shared host counted %u times\n", hosts_each,
                stored.hosts.size() - pending - 1, find_host(stored, shared)->connects);
}

TEST(TrustStore, RecordingConnections) {
    Stored store;
    record_connection(store, fp_a, "", 100);
    record_connection(store, fp_b, "123456789", 200);
    EXPECT_EQ(store.hosts, (std::vector<HostEntry>{{fp_a, 100, 100, 1, ""}, {fp_b, 200, 200, 1, "123456789"}}));

    record_connection(store, fp_b, "", 300);  // a later connection without a code keeps the last code
    EXPECT_EQ(store.hosts[1], (HostEntry{fp_b, 200, 300, 2, "123456789"}));
    record_connection(store, fp_a, "987654321", 400);
    EXPECT_EQ(store.hosts[0], (HostEntry{fp_a, 100, 400, 2, "987654321"}));

    store.hosts[0].connects = 4294967295u;
    record_connection(store, fp_a, "", 500);
    EXPECT_EQ(store.hosts[0].connects, 4294967295u);
}

}  // namespace
}  // namespace qv::viewer
