// The host's wrapping of the authentication: peer texts and the policy read
// for each connection.
#include <gtest/gtest.h>

#include "qv/testing/temp_folder.hpp"
#include "reach/host_auth.hpp"

namespace qv::host {
namespace {

// Checks the text made from a peer's address and the policy chosen for a connection from the
// credential file as it stands at that moment. The policy test moves one file from absent to
// unparsable to holding a saved credential, so its steps depend on their order.
TEST(HostAuth, PeerTexts) {
    EXPECT_EQ(peer_text({asio::ip::make_address("192.0.2.7"), 5000}), "192.0.2.7:5000");
    EXPECT_EQ(peer_text({asio::ip::make_address("2001:db8::1"), 47777}), "[2001:db8::1]:47777");
}

TEST(HostAuth, PolicyIsReadForEachConnection) {
    qv::testing::TempFolder folder;
    const fs::path file = folder.path / "auth.json";
    std::vector<std::string> out;
    // Only the first callback records; lines given to the second are dropped and cannot show up in
    // the checks on out.
    const HostOutput output{[&](std::string_view l) { out.emplace_back(l); }, [](std::string_view) {}};

    auto policy = connection_policy(file, output);
    ASSERT_TRUE(std::holds_alternative<auth::RefusePolicy>(policy));
    EXPECT_EQ(std::get<auth::RefusePolicy>(policy).reason, auth::no_password_reason);
    EXPECT_EQ(out.back(), "拒绝连接：被控端未设置访问密码，已拒绝连接；请在托盘里重新设置密码");

    // A lone brace gives a file that exists but does not parse, which must also end in a refusal.
    ASSERT_TRUE(write_file_replacing(file, "{"));
    policy = connection_policy(file, output);
    ASSERT_TRUE(std::holds_alternative<auth::RefusePolicy>(policy));
    EXPECT_EQ(std::get<auth::RefusePolicy>(policy).reason.find(path_text(file)), std::string::npos)
        << "a viewer that proved nothing learns no local path";
    EXPECT_NE(out.back().find(path_text(file)), std::string::npos) << "the local line names the file";

    // A password set meanwhile counts at the next connection.
    ASSERT_TRUE(auth::save_credential(file, *auth::derive_credential("k3m9x2")));
    out.clear();
    policy = connection_policy(file, output);
    EXPECT_TRUE(std::holds_alternative<auth::PasswordPolicy>(policy));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qv::host
