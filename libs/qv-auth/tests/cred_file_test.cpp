#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qv/auth/cred.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using qv::auth::Credential;
using qv::auth::CredError;
namespace fs = qv::fs;

class CredentialFile : public ::testing::Test {
protected:
    void write(std::string_view text) const { ASSERT_TRUE(qv::write_file_replacing(path, text)); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(qv::path_text(entry.path().filename()));
        return names;
    }

    qv::testing::TempFolder folder;
    fs::path dir = folder.path;
    fs::path path = dir / "auth.json";
};

Credential sample_credential() {
    Credential c;
    for (std::uint8_t i = 0; i < 32; ++i) c.verifier[i] = i;
    for (std::uint8_t i = 0; i < 16; ++i) c.salt[i] = static_cast<std::uint8_t>(0xa0 + i);
    c.iters = 210000;
    return c;
}

constexpr std::string_view sample_file =
    "{\n"
    "  \"v\": 1,\n"
    "  \"alg\": \"pbkdf2-hmac-sha256\",\n"
    "  \"iters\": 210000,\n"
    "  \"salt\": \"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\",\n"
    "  \"verifier\": \"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\"\n"
    "}\n";

const std::string sample_salt = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string sample_verifier = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string record(std::string_view v, std::string_view alg, std::string_view iters, std::string_view salt,
                   std::string_view verifier) {
    return std::string("{\"v\":") + std::string(v) + ",\"alg\":" + std::string(alg) +
           ",\"iters\":" + std::string(iters) + ",\"salt\":" + std::string(salt) +
           ",\"verifier\":" + std::string(verifier) + "}";
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

TEST_F(CredentialFile, WritesTheExactLayout) {
    ASSERT_TRUE(qv::auth::save_credential(path, sample_credential()));
    EXPECT_EQ(qv::read_file(path).value(), sample_file);
    EXPECT_EQ(entries(), std::vector<std::string>{"auth.json"});
}

// The verifier of a short password can be guessed offline from a copy: the
// file is the user's alone from its creation and after every later save.
TEST_F(CredentialFile, OnlyTheUserCanReadTheFile) {
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the file lives in the user's own profile, which keeps others out";
#else
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    ASSERT_TRUE(qv::auth::save_credential(path, sample_credential()));
    EXPECT_EQ(fs::status(path).permissions(), owner_only);
    fs::permissions(path, fs::perms::all);
    ASSERT_TRUE(qv::auth::save_credential(path, sample_credential()));
    EXPECT_EQ(fs::status(path).permissions(), owner_only);
#endif
}

TEST_F(CredentialFile, SaveCreatesMissingFoldersAndReadsBackEqual) {
    const auto nested = dir / qv::path_from_utf8("Quillvane/子目录") / "auth.json";
    const Credential credential = qv::auth::derive_credential("k7m2q9").value();
    ASSERT_TRUE(qv::auth::save_credential(nested, credential));
    EXPECT_EQ(qv::auth::load_credential(nested).value(), credential);
}

TEST_F(CredentialFile, SaveReplacesAnExistingFileWithoutLeavingTemporaries) {
    write("not json at all");
    ASSERT_TRUE(qv::auth::save_credential(path, sample_credential()));
    EXPECT_EQ(qv::auth::load_credential(path).value(), sample_credential());
    EXPECT_EQ(entries(), std::vector<std::string>{"auth.json"});
}

TEST_F(CredentialFile, ConcurrentSavesLeaveOneWholeCredential) {
    std::vector<Credential> credentials;
    for (std::uint8_t i = 0; i < 6; ++i) {
        Credential c = sample_credential();
        c.verifier.fill(i);
        c.iters = 210000 + i;
        credentials.push_back(c);
    }
    // Windows may refuse a move while another one replaces the same file; such
    // a save reports its failure. What matters is that none corrupts the file.
    std::atomic<int> saved{0};
    std::vector<std::thread> savers;
    for (const auto& c : credentials) {
        savers.emplace_back([&, c] {
            for (int k = 0; k < 25; ++k) {
                auto result = qv::auth::save_credential(path, c);
                if (result) {
                    ++saved;
                } else {
                    EXPECT_EQ(result.error().kind, CredError::Kind::Write);
                }
            }
        });
    }
    for (auto& t : savers) t.join();
    ASSERT_GT(saved.load(), 0);
    const auto loaded = qv::auth::load_credential(path).value();
    ASSERT_TRUE(loaded);
    EXPECT_NE(std::find(credentials.begin(), credentials.end(), *loaded), credentials.end());
    EXPECT_EQ(entries(), std::vector<std::string>{"auth.json"});
}

TEST_F(CredentialFile, FailedSaveKeepsTheOldFileAndNamesThePath) {
    // The target is a folder: the final move fails and names the target.
    const auto folder_target = dir / "taken";
    fs::create_directories(folder_target / "inside");
    auto failed = qv::auth::save_credential(folder_target, sample_credential());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CredError::Kind::Write);
    EXPECT_EQ(failed.error().path, qv::path_text(folder_target));
    EXPECT_FALSE(failed.error().detail.empty());

    // A file stands where the folder should be: creating it fails and names it.
    write("old contents");
    auto blocked = qv::auth::save_credential(path / "auth.json", sample_credential());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, CredError::Kind::Write);
    EXPECT_EQ(blocked.error().path, qv::path_text(path));
    EXPECT_EQ(qv::read_file(path).value(), "old contents");

    std::vector<std::string> names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"auth.json", "taken"}));
}

TEST_F(CredentialFile, MissingFileOrFolderIsNoCredential) {
    EXPECT_EQ(qv::auth::load_credential(path).value(), std::nullopt);
    EXPECT_EQ(qv::auth::load_credential(dir / "missing" / "auth.json").value(), std::nullopt);
}

TEST_F(CredentialFile, UnreadablePathIsAReadError) {
    fs::create_directories(path);
    auto loaded = qv::auth::load_credential(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, CredError::Kind::Read);
    EXPECT_EQ(loaded.error().path, qv::path_text(path));
    // The cause in the program's words, the system's after it.
    EXPECT_TRUE(loaded.error().detail.starts_with("这是一个文件夹，不是文件：")) << loaded.error().detail;
}

// Saved as UTF-16 (Notepad's "Unicode"), the file is named by its encoding:
// no byte of it reaches the message.
TEST_F(CredentialFile, AUtf16FileIsNamedByItsEncoding) {
    std::string utf16 = "\xFF\xFE";
    for (const char c : sample_file) utf16 += {c, '\0'};
    write(utf16);
    auto loaded = qv::auth::load_credential(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, CredError::Kind::Parse);
    EXPECT_EQ(loaded.error().detail, "它是 UTF-16 LE 编码的文本（以字节顺序标记开头），这里只读 UTF-8 的 JSON");
    const std::string shown = qv::auth::display_cred_error(loaded.error());
    EXPECT_TRUE(qv::is_valid_utf8(shown)) << shown;
    EXPECT_EQ(shown.find("last read"), std::string::npos) << shown;
}

TEST_F(CredentialFile, AcceptsEveryWrittenAndTolerantForm) {
    const std::string upper_salt = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
    const std::string cases[] = {
        std::string(sample_file),
        std::string(sample_file) + "\n\n \t\r\n",
        record("1", "\"pbkdf2-hmac-sha256\"", "210000", in_quotes(sample_salt), in_quotes(sample_verifier)),
        "{\"verifier\":" + in_quotes(sample_verifier) + ",\"salt\":" + in_quotes(sample_salt) +
            ",\"iters\":210000,\"alg\":\"pbkdf2-hmac-sha256\",\"v\":1}",
        "{\"note\":{\"a\":[1,2]},\"v\":1,\"alg\":\"pbkdf2-hmac-sha256\",\"iters\":210000,\"salt\":" +
            in_quotes(sample_salt) + ",\"verifier\":" + in_quotes(sample_verifier) + ",\"extra\":null}",
        "{\"note\":{\"v\":1,\"v\":2},\"v\":1,\"alg\":\"pbkdf2-hmac-sha256\",\"iters\":210000,\"salt\":" +
            in_quotes(sample_salt) + ",\"verifier\":" + in_quotes(sample_verifier) + ",\"note\":[]}",
        record("1", "\"pbkdf2-hmac-sha256\"", "210000", in_quotes(upper_salt),
               in_quotes("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F")),
        "[1,\"pbkdf2-hmac-sha256\",210000," + in_quotes(sample_salt) + "," + in_quotes(sample_verifier) + "]",
    };
    for (const auto& text : cases) {
        write(text);
        auto loaded = qv::auth::load_credential(path);
        ASSERT_TRUE(loaded) << text << "\n" << display_cred_error(loaded.error());
        EXPECT_EQ(loaded->value(), sample_credential()) << text;
    }
}

TEST_F(CredentialFile, MalformedFilesGiveParseWithTheirDetail) {
    const std::string alg = "\"pbkdf2-hmac-sha256\"";
    struct Case {
        std::string text;
        std::string detail;  // empty: any reader description
    };
    const Case cases[] = {
        {"", ""},
        {"{", ""},
        {std::string(sample_file) + "x", ""},
        {std::string(sample_file) + "{}", ""},
        {"\"text\"", "invalid type: string \"text\", expected struct Stored"},
        {"42", "invalid type: integer `42`, expected struct Stored"},
        {"[1,\"pbkdf2-hmac-sha256\",210000," + in_quotes(sample_salt) + "]",
         "invalid length 4, expected struct Stored with 5 elements"},
        {"[1,\"pbkdf2-hmac-sha256\",210000," + in_quotes(sample_salt) + "," + in_quotes(sample_verifier) + ",0]",
         "invalid length 6, expected struct Stored with 5 elements"},
        {"{\"v\":1,\"alg\":" + alg + ",\"iters\":210000,\"salt\":" + in_quotes(sample_salt) + "}",
         "missing field `verifier`"},
        {"{\"v\":1,\"v\":1,\"alg\":" + alg + ",\"iters\":210000,\"salt\":" + in_quotes(sample_salt) +
             ",\"verifier\":" + in_quotes(sample_verifier) + "}",
         "duplicate field `v`"},
        {record("256", alg, "210000", in_quotes(sample_salt), in_quotes(sample_verifier)),
         "invalid value: integer `256`, expected u8"},
        {record("-1", alg, "210000", in_quotes(sample_salt), in_quotes(sample_verifier)),
         "invalid value: integer `-1`, expected u8"},
        {record("\"1\"", alg, "210000", in_quotes(sample_salt), in_quotes(sample_verifier)),
         "invalid type: string \"1\", expected u8"},
        {record("1", alg, "4294967296", in_quotes(sample_salt), in_quotes(sample_verifier)),
         "invalid value: integer `4294967296`, expected u32"},
        {record("1", "7", "210000", in_quotes(sample_salt), in_quotes(sample_verifier)),
         "invalid type: integer `7`, expected a string"},
        {record("1", alg, "210000", "16", in_quotes(sample_verifier)), "invalid type: integer `16`, expected a string"},
        // Values that read but fail validation, checked in a fixed order.
        {record("2", alg, "210000", in_quotes(sample_salt), in_quotes(sample_verifier)),
         "不认识的格式版本 2（本程序支持 1）"},
        {record("2", "\"md5\"", "0", "\"\"", "\"\""), "不认识的格式版本 2（本程序支持 1）"},
        {record("1", "\"PBKDF2-HMAC-SHA256\"", "210000", in_quotes(sample_salt), in_quotes(sample_verifier)),
         "不支持的算法 PBKDF2-HMAC-SHA256（本程序只支持 pbkdf2-hmac-sha256）"},
        {record("1", alg, "0", in_quotes(sample_salt.substr(2)), in_quotes(sample_verifier)),
         "salt 不是 16 字节十六进制"},
        {record("1", alg, "210000", in_quotes(sample_salt + "b0"), in_quotes(sample_verifier)),
         "salt 不是 16 字节十六进制"},
        {record("1", alg, "210000", in_quotes(sample_salt + "b"), in_quotes(sample_verifier)),
         "salt 不是 16 字节十六进制"},
        {record("1", alg, "210000", in_quotes("g" + sample_salt.substr(1)), in_quotes(sample_verifier)),
         "salt 不是 16 字节十六进制"},
        {record("1", alg, "0", in_quotes(sample_salt), in_quotes(sample_verifier.substr(2))),
         "verifier 不是 32 字节十六进制"},
        {record("1", alg, "0", in_quotes(sample_salt), in_quotes(sample_verifier)),
         "iters 为 0，不在 210000 到 5000000 之间"},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto loaded = qv::auth::load_credential(path);
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_EQ(loaded.error().kind, CredError::Kind::Parse) << c.text;
        EXPECT_EQ(loaded.error().path, qv::path_text(path));
        if (c.detail.empty()) {
            EXPECT_FALSE(loaded.error().detail.empty()) << c.text;
        } else {
            EXPECT_EQ(loaded.error().detail, c.detail) << c.text;
        }
    }
}

// A count no viewer proves (a cheap one a rogue host could ask for, or one so
// high a proof would take minutes) makes the file damaged like bad JSON: the
// user is told to set a new password, instead of a host that starts and
// every viewer refusing its challenge.
TEST_F(CredentialFile, OnlyIterationCountsAViewerProvesAreRead) {
    const std::string alg = "\"pbkdf2-hmac-sha256\"";
    const struct {
        std::string_view iters;
        bool read;
    } cases[] = {
        {"1", false},      {"1000", false},   {"209999", false},  {"210000", true},      {"210001", true},
        {"4999999", true}, {"5000000", true}, {"5000001", false}, {"4294967295", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iters);
        write(record("1", alg, c.iters, in_quotes(sample_salt), in_quotes(sample_verifier)));
        auto loaded = qv::auth::load_credential(path);
        if (c.read) {
            ASSERT_TRUE(loaded) << display_cred_error(loaded.error());
            EXPECT_EQ(loaded->value().iters, std::stoul(std::string(c.iters)));
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(display_cred_error(loaded.error()),
                  "凭据文件 " + qv::path_text(path) + " 无法解析（iters 为 " + std::string(c.iters) +
                      "，不在 210000 到 5000000 之间）。重新设置密码即可覆盖：qv-host --set-password <新密码>");
    }
}

TEST_F(CredentialFile, RemoveTellsWhetherThereWasAFile) {
    EXPECT_EQ(qv::auth::remove_credential(path).value(), false);
    write(sample_file);
    EXPECT_EQ(qv::auth::remove_credential(path).value(), true);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(qv::auth::remove_credential(path).value(), false);

    fs::create_directories(path);
    auto folder = qv::auth::remove_credential(path);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, CredError::Kind::Write);
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(CredentialErrors, DisplayTextsAndPeerTexts) {
    const CredError read{CredError::Kind::Read, "C:\\Users\\张三\\auth.json", "拒绝访问。"};
    const CredError write{CredError::Kind::Write, "/x/auth.json", "Permission denied"};
    const CredError parse{CredError::Kind::Parse, "/x/auth.json", "iters 为 0"};
    const CredError invalid = CredError::invalid("只能用小写字母和数字");
    EXPECT_EQ(display_cred_error(read), "读取 C:\\Users\\张三\\auth.json 失败：拒绝访问。");
    EXPECT_EQ(display_cred_error(write), "写入 /x/auth.json 失败：Permission denied");
    EXPECT_EQ(display_cred_error(parse),
              "凭据文件 /x/auth.json 无法解析（iters 为 0）。重新设置密码即可覆盖：qv-host --set-password <新密码>");
    EXPECT_EQ(display_cred_error(invalid), "只能用小写字母和数字");
    // What an unproven viewer may learn: the kind of fault, never where or why.
    for (const auto& e : {read, write, parse}) {
        const std::string peer = qv::auth::cred_error_for_peer(e);
        EXPECT_FALSE(peer.empty());
        EXPECT_EQ(peer.find("auth.json"), std::string::npos) << peer;
        EXPECT_EQ(peer.find(e.detail), std::string::npos) << peer;
    }
}

TEST(DefaultAuthPath, LivesInQuillvaneUnderAppdataOrTheTemporaryFolder) {
    const std::string appdata = qv::path_text(fs::temp_directory_path() / qv::path_from_utf8("漫游 数据"));
    {
        qv::testing::ScopedEnv roaming("APPDATA", appdata);
        EXPECT_EQ(qv::auth::default_auth_path(), qv::path_from_utf8(appdata) / "Quillvane" / "auth.json");
    }
    qv::testing::ScopedEnv roaming("APPDATA", std::nullopt);
    EXPECT_EQ(qv::auth::default_auth_path(), fs::temp_directory_path() / "Quillvane" / "auth.json");
}

}  // namespace
