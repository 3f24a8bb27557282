#include "trust/trust_store.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv/testing/marked_bytes.hpp"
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

// What reading a file's text yields: a store as read, a damaged file moved to
// ".corrupt", or a foreign version moved to ".bak-v<version>".
struct ReadCase {
    const char* name;
    std::string text;
    std::optional<Stored> read;      // set when the file is used as it is
    const char* moved_to = nullptr;  // set when the file is moved aside
};

TEST(TrustStore, ReadingTable) {
    const std::vector<ReadCase> cases = {
        {"empty object", "{}", Stored{}},
        {"keys in any order, unknown keys ignored",
         R"({"hosts":[{"last_code":"123456789","connects":3,"fp":")" + fp_a +
             R"(","extra":[1,2],"last_seen":20,"first_seen":10}],"note":"x","v":1})",
         Stored{1, {{fp_a, 10, 20, 3, "123456789"}}}},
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
        {"connects at its maximum", R"({"hosts":[{"fp":"x","connects":4294967295}]})",
         Stored{1, {{"x", 0, 0, 4294967295u, ""}}}},
        {"saved with a UTF-8 mark", "\xEF\xBB\xBF" R"({"v":1,"hosts":[{"fp":")" + fp_a + R"(","last_code":"码"}]})",
         Stored{1, {{.fp = fp_a, .last_code = "码"}}}},
        {"saved as UTF-16 little-endian", utf16_bytes(R"({"hosts":[{"fp":")" + fp_a + R"(","last_code":"码"}]})"),
         Stored{1, {{.fp = fp_a, .last_code = "码"}}}},
        {"saved as UTF-16 big-endian", utf16_bytes(R"({"hosts":[{"fp":")" + fp_a + R"("}]})", true),
         Stored{1, {{.fp = fp_a}}}},
        {"version 2", R"({"v":2,"hosts":[]})", std::nullopt, "trust.json.bak-v2"},
        {"version 0", R"({"v":0})", std::nullopt, "trust.json.bak-v0"},
        {"version too wide", R"({"v":300,"hosts":[]})", std::nullopt, "trust.json.corrupt"},
        {"negative version", R"({"v":-1})", std::nullopt, "trust.json.corrupt"},
        {"connects too wide", R"({"hosts":[{"fp":"x","connects":4294967296}]})", std::nullopt, "trust.json.corrupt"},
        {"duplicate key in the store", R"({"v":1,"v":1})", std::nullopt, "trust.json.corrupt"},
        {"duplicate key in an entry", R"({"hosts":[{"fp":"x","fp":"y"}]})", std::nullopt, "trust.json.corrupt"},
        {"entry without fp", R"({"hosts":[{"connects":1}]})", std::nullopt, "trust.json.corrupt"},
        {"empty array entry", R"({"hosts":[[]]})", std::nullopt, "trust.json.corrupt"},
        {"array entry too long", R"({"hosts":[["x",1,2,3,"c","10.0.0.5:47777",false,"more"]]})", std::nullopt,
         "trust.json.corrupt"},
        {"notice_pending not true or false", R"({"hosts":[{"fp":"x","notice_pending":1}]})", std::nullopt,
         "trust.json.corrupt"},
        {"fp not text", R"({"hosts":[{"fp":7}]})", std::nullopt, "trust.json.corrupt"},
        {"hosts not an array", R"({"hosts":{}})", std::nullopt, "trust.json.corrupt"},
        {"store a number", "7", std::nullopt, "trust.json.corrupt"},
        {"empty file", "", std::nullopt, "trust.json.corrupt"},
        {"white space only", " \n\t", std::nullopt, "trust.json.corrupt"},
        {"cut short", R"({"v":1,"hosts":[)", std::nullopt, "trust.json.corrupt"},
        {"trailing garbage", "{} x", std::nullopt, "trust.json.corrupt"},
        {"not UTF-8", "{\"hosts\":[{\"fp\":\"\xff\"}]}", std::nullopt, "trust.json.corrupt"},
        {"random bytes", std::string("\x8f\x00\xd3\x41\xfe\x07\x9c\x00\x12\xee", 10), std::nullopt,
         "trust.json.corrupt"},
        {"text holding a NUL", std::string("{\"v\":1}\0", 8), std::nullopt, "trust.json.corrupt"},
        {"UTF-16 mark, odd byte count", "\xFF\xFE{\0}", std::nullopt, "trust.json.corrupt"},
        {"UTF-32 mark", std::string("\xFF\xFE\0\0{\0\0\0}\0\0\0", 12), std::nullopt, "trust.json.corrupt"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path path = folder.file("trust.json", c.text);
        Notes notes;
        auto loaded = load_trust_store(path, notes.writer());
        ASSERT_TRUE(loaded) << loaded.error().display();
        if (c.read) {
            EXPECT_EQ(*loaded, *c.read);
            EXPECT_TRUE(notes.lines.empty());
            EXPECT_TRUE(fs::exists(path));
            continue;
        }
        EXPECT_EQ(*loaded, Stored{});
        EXPECT_FALSE(fs::exists(path));
        const fs::path kept = folder.path / c.moved_to;
        ASSERT_TRUE(fs::exists(kept));
        EXPECT_EQ(*read_file(kept), c.text);  // moved, not rewritten
        ASSERT_EQ(notes.lines.size(), 1u);
        EXPECT_NE(notes.lines[0].find(path_text(kept)), std::string::npos) << notes.lines[0];
    }
}

TEST(TrustStore, NotesNameTheFaultAndTheVersion) {
    TempFolder folder;
    Notes notes;
    const fs::path path = folder.file("trust.json", R"({"v":2,"hosts":[]})");
    ASSERT_TRUE(load_trust_store(path, notes.writer()));
    ASSERT_EQ(notes.lines.size(), 1u);
    EXPECT_EQ(notes.lines[0],
              "被控端列表是格式版本 2（本程序支持 1），已留底到 " + folder.text("trust.json.bak-v2") + " 并重建。");

    folder.file("trust.json", R"({"hosts":[{"connects":1}]})");
    ASSERT_TRUE(load_trust_store(path, notes.writer()));
    ASSERT_EQ(notes.lines.size(), 2u);
    EXPECT_EQ(notes.lines[1], "被控端列表 " + folder.text("trust.json") + " 无法解析（missing field `fp`），已留底到 " +
                                  folder.text("trust.json.corrupt") + " 并重建。");

    // Bytes that are no text are named in words, never shown.
    folder.file("trust.json", "\x8f\xd3\x41");
    ASSERT_TRUE(load_trust_store(path, notes.writer()));
    ASSERT_EQ(notes.lines.size(), 3u);
    EXPECT_EQ(notes.lines[2], "被控端列表 " + folder.text("trust.json") +
                                  " 无法解析（它不是文本：既不是 UTF-8，也没有 UTF-16 的字节顺序标记），已留底到 " +
                                  folder.text("trust.json.corrupt") + " 并重建。");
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
    for (const char* damaged : {"third", "fourth"}) {
        folder.file("hosts.txt", damaged);
        ASSERT_TRUE(load_trust_store(path, notes.writer()));
    }
    for (const auto& [name, held] : std::vector<std::pair<const char*, const char*>>{{"hosts.json.corrupt.1", "first"},
                                                                                    {"hosts.json.corrupt.2", "second"},
                                                                                    {"hosts.json.corrupt.3", "third"},
                                                                                    {"hosts.json.corrupt", "fourth"}}) {
        EXPECT_EQ(read_file(folder.path / name).value_or("(missing)"), held) << name;
    }
    // A second store of a foreign version keeps the first as well.
    for (int round = 0; round < 2; ++round) {
        folder.file("hosts.txt", fmt::format(R"({{"v":2,"round":{}}})", round));
        ASSERT_TRUE(load_trust_store(path, notes.writer()));
    }
    EXPECT_EQ(read_file(folder.path / "hosts.json.bak-v2.1").value_or("(missing)"), R"({"v":2,"round":0})");
    EXPECT_EQ(read_file(folder.path / "hosts.json.bak-v2").value_or("(missing)"), R"({"v":2,"round":1})");
}

// A damaged store that cannot be set aside is never rebuilt over, nor taken
// for an empty one: loading it fails, naming both faults, and changing it
// writes nothing.
TEST(TrustStore, ADamagedStoreThatCannotBeSetAsideIsAnError) {
    TempFolder folder;
    const fs::path path = folder.file("trust.json", "\x8f\xd3");
    fs::create_directories(folder.path / "trust.json.lock");  // no lock to be had
    Notes notes;
    auto loaded = load_trust_store(path, notes.writer());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with("被控端列表 " + path_text(path) + " 无法解析（它不是文本"))
        << loaded.error().display();
    EXPECT_NE(loaded.error().display().find("没能留底"), std::string::npos) << loaded.error().display();
    EXPECT_NE(loaded.error().display().find("打开锁文件"), std::string::npos) << loaded.error().display();
    bool changed = false;
    EXPECT_FALSE(change_trust_store(path, notes.writer(), [&](Stored&) { return changed = true; }));
    EXPECT_FALSE(changed);
    EXPECT_EQ(*read_file(path), "\x8f\xd3");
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
    EXPECT_FALSE(change_trust_store(path, notes.writer(), [](Stored&) { return true; }));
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
    ASSERT_TRUE(change_trust_store(path, notes.writer(), [](Stored& store) {
        record_connection(store, fp_b, "", 30);
        return true;
    }));
    Stored after = before;
    record_connection(after, fp_b, "", 30);
    EXPECT_EQ(*read_file(path), compose_trust_store(after));
    EXPECT_TRUE(notes.lines.empty());
}

TEST(TrustStore, SaveWritesTheExactLayoutAndReadsBack) {
    TempFolder folder;
    const fs::path path = folder.path / "子目录" / "更深" / "trust.json";
    ASSERT_TRUE(save_trust_store(path, Stored{}));
    EXPECT_EQ(*read_file(path), "{\n  \"v\": 1,\n  \"hosts\": []\n}\n");

    const Stored store{1, {{fp_a, 10, 20, 3, "123456789"}, {fp_b, 0, 0, 4294967295u, ""}}};
    ASSERT_TRUE(save_trust_store(path, store));
    EXPECT_EQ(*read_file(path),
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
    EXPECT_EQ(*read_file(path), old_file);

    store.hosts[0].notice_pending = true;
    store.hosts.push_back({fp_b, 30, 30, 1, "123456789"});
    ASSERT_TRUE(save_trust_store(path, store));
    const std::string text = *read_file(path);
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
            const auto saved = change_trust_store(path, notes.writer(), [&](Stored& store) {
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

    // The lookup is exact: an upper-case fingerprint is another host.
    std::string upper = fp_b;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(find_host(store, upper), nullptr);
    record_connection(store, upper, "", 600);
    EXPECT_EQ(store.hosts.size(), 3u);
}

}  // namespace
}  // namespace qv::viewer
