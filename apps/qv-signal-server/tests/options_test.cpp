// The command line, read as the two programs read theirs, and the
// certificate it makes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cert/new_certificate.hpp"
#include "main/options.hpp"
#include "qv/signal/tls.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::signal_server::test {
namespace {

// The program's name goes in front, as in a real argument list, so the tests write only what a
// user would type. `args` is a copy, which leaves the caller's row unchanged.
Result<Command> read(std::vector<std::string> args) {
    args.insert(args.begin(), "qv-signal-server");
    return read_command(args);
}

TEST(Options, ServeWithDefaultsAndGivenAddresses) {
    auto plain = read({"--cert", "c.pem", "--key", "k.key"});
    ASSERT_TRUE(plain) << plain.error().display();
    // A reference into `plain`, which therefore has to stay alive and unchanged while `serve` is
    // used.
    const auto& serve = std::get<Serve>(*plain);
    EXPECT_EQ(serve.listen, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 47900));
    EXPECT_EQ(serve.stun, asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 3478));

    // The options come in mixed order, an IPv6 address stands in brackets, and port 0 is accepted
    // as a value rather than taken for a missing one.
    auto given = read({"--listen", "[::1]:5000", "--cert", "c.pem", "--stun", "127.0.0.1:0", "--key", "k.key"});
    ASSERT_TRUE(given) << given.error().display();
    EXPECT_EQ(std::get<Serve>(*given).listen, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 5000));
    EXPECT_EQ(std::get<Serve>(*given).stun.port(), 0);

    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*read({"--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(*read({"-V"})));
    auto make = read({"--new-cert", "证书", "--force"});
    ASSERT_TRUE(make);
    EXPECT_TRUE(std::get<NewCertificate>(*make).force);
}

TEST(Options, BadOnesAreRefusedInWords) {
    struct Row {
        std::vector<std::string> args;
        std::string refusal;
    };
    // The refusals are compared whole, so any change to the parser's wording has to be made here
    // too. Several rows sit on an edge: an option directly after `--cert` is not taken as its
    // value, an IPv6 address without brackets is refused because its port cannot be told apart,
    // 65536 is one past the highest port, a lone space counts as empty, and an unknown argument of
    // 200 characters is quoted with its first 80.
    const Row rows[] = {
        {{"--cert", "c.pem"},
         "要运行服务器，需同时给 --cert <证书文件> 和 --key <私钥文件>（没有证书时先用 --new-cert <文件夹> 生成）"},
        {{}, "要运行服务器，需同时给 --cert <证书文件> 和 --key <私钥文件>（没有证书时先用 --new-cert <文件夹> 生成）"},
        {{"--cert", "c.pem", "--key"}, "--key 后面要跟 <私钥文件 server.key>，但它是最后一个参数，没有值"},
        {{"--cert", "--key", "k.key"},
         "--cert 后面要跟 <证书文件 server.pem>，但跟着的是另一个选项 --key（--cert 的值漏掉了？）"},
        {{"--cert", "c.pem", "--key", "k.key", "--listen", "47900"},
         "--listen 的值「47900」不是「地址:端口」：请给如 0.0.0.0:47900 或 [::]:47900 的形式"},
        {{"--cert", "c.pem", "--key", "k.key", "--stun", "::1:3478"},
         "--stun 的值「::1:3478」不是「地址:端口」：请给如 0.0.0.0:47900 或 [::]:47900 的形式"},
        {{"--cert", "c.pem", "--key", "k.key", "--listen", "example.org:1"},
         "--listen 的值「example.org:1」不是「地址:端口」：请给如 0.0.0.0:47900 或 [::]:47900 的形式"},
        {{"--cert", "c.pem", "--key", "k.key", "--listen", "1.2.3.4:65536"},
         "--listen 的值「1.2.3.4:65536」不是「地址:端口」：请给如 0.0.0.0:47900 或 [::]:47900 的形式"},
        {{"--cert", "c.pem", "--key", "k.key", "--port", "1"},
         "不认识的参数「--port」（qv-signal-server --help 列出全部选项）"},
        {{"--cert", "a", "--key", "k", "--cert", "b"}, "--cert 给了不止一次"},
        {{"--new-cert", "d", "--cert", "c.pem"}, "--new-cert 只做证书，不能和 --cert、--key、--listen、--stun 一起用"},
        {{"--cert", "c.pem", "--key", "k.key", "--force"}, "--force 只和 --new-cert 一起用（覆盖已有的私钥）"},
        {{"--new-cert", " "}, "--new-cert 后面要跟 <证书文件夹>，但给的是空值（脚本里的变量没取到值？）"},
        {{std::string(200, 'x')},
         "不认识的参数「" + std::string(80, 'x') + "…（已截断）」（qv-signal-server --help 列出全部选项）"},
    };
    for (const Row& row : rows) {
        auto read_back = read(row.args);
        // Stops at the first row that is accepted, because the next line needs an error to read.
        ASSERT_FALSE(read_back) << row.refusal;
        EXPECT_EQ(read_back.error().display(), row.refusal);
    }
}

TEST(NewCertificate, WritesAKeyOnlyItsOwnerReadsAndKeepsAnExistingOne) {
    testing::TempFolder folder;
    const auto place = folder.path / "证书";
    auto made = make_certificate(place, false);
    ASSERT_TRUE(made) << made.error().display();
    // `struct` is needed here: the function `stat` has the same name and hides the type.
    struct stat key_stat {};
    ASSERT_EQ(::stat(made->key.c_str(), &key_stat), 0);
    // The mask drops the file type bits from the mode and leaves the permissions: read and write
    // for the owner, nothing for group or others.
    EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
    // 64 lowercase hex digits, that is 32 bytes.
    EXPECT_EQ(made->pin.size(), 64u);
    EXPECT_EQ(made->pin.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Loading the pair back shows that the two files belong together, and gives a pin read from
    // them to hold against the one reported when they were made.
    auto loaded = signal::ServerCredentials::load(made->certificate, made->key);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ((*loaded)->pin(), made->pin) << "the pin printed is the certificate's";

    // The key's content is kept so that the refused call can be shown to leave it alone, and the
    // forced one to change it.
    const auto key_before = read_file(made->key);
    auto refused = make_certificate(place, false);
    ASSERT_FALSE(refused);
    // The refusal has to name the option that would allow the overwrite.
    EXPECT_NE(refused.error().display().find("--force"), std::string::npos) << refused.error().display();
    EXPECT_EQ(read_file(made->key), key_before) << "the existing key was touched";

    auto replaced = make_certificate(place, true);
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_NE(replaced->pin, made->pin);
    // Reads the old path again: the forced call writes in place, so from here on `made` still
    // carries the old pin while its key path leads to the new key.
    EXPECT_NE(read_file(made->key), key_before);

    // A key that is not the certificate's is refused when loading.
    auto mismatched = signal::ServerCredentials::load(made->certificate, folder.path / "nothing.key");
    EXPECT_FALSE(mismatched);
    // A second pair in a folder of its own leaves the first in place, so the last check can join
    // one pair's certificate with the other's key.
    const auto other = make_certificate(folder.path / "另一个", false);
    ASSERT_TRUE(other);
    EXPECT_FALSE(signal::ServerCredentials::load(replaced->certificate, other->key));
}

}  // namespace
}  // namespace qv::signal_server::test
