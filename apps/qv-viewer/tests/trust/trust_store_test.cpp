#include "trust/trust_store.hpp"

#include <array>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "qv/testing/temp_folder.hpp"

namespace qv::viewer {
namespace {

using qv::testing::TempFolder;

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
}

TEST(TrustStore, DamagedFileReplacesAnOlderCorruptCopyAndFollowsTheStoreName) {
    TempFolder folder;
    folder.file("hosts.json.corrupt", "older");
    const fs::path path = folder.file("hosts.txt", "not json");
    Notes notes;
    ASSERT_TRUE(load_trust_store(path, notes.writer()));
    EXPECT_EQ(*read_file(folder.path / "hosts.json.corrupt"), "not json");
}

TEST(TrustStore, MissingFileIsAnEmptyStoreWithoutNotes) {
    TempFolder folder;
    Notes notes;
    auto loaded = load_trust_store(folder.path / "trust.json", notes.writer());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, Stored{});
    EXPECT_TRUE(notes.lines.empty());
}

TEST(TrustStore, UnreadableFileIsAnErrorAndStaysWhereItIs) {
    TempFolder folder;
    Notes notes;
    const fs::path invalid_utf8 = folder.file("trust.json", "{\"hosts\":[{\"fp\":\"\xff\"}]}");
    auto loaded = load_trust_store(invalid_utf8, notes.writer());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "读取 " + path_text(invalid_utf8) + " 失败");
    EXPECT_TRUE(fs::exists(invalid_utf8));
    EXPECT_FALSE(fs::exists(folder.path / "trust.json.corrupt"));

    // A folder where the file should be cannot be read either.
    fs::create_directories(folder.path / "dir.json");
    auto folder_read = load_trust_store(folder.path / "dir.json", notes.writer());
    ASSERT_FALSE(folder_read);
    EXPECT_FALSE(folder_read.error().causes().empty());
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
