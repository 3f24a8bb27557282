// The fingerprint text forms and the known-hosts decisions, on real store files.
#include "session/pinning.hpp"

#include <gtest/gtest.h>

#include "qv/testing/temp_folder.hpp"
#include "trust/trust_store.hpp"

namespace qv::viewer {
namespace {

net::Fingerprint fingerprint_of(std::uint8_t first) {
    net::Fingerprint fp{};
    for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(first + i);
    return fp;
}

TEST(Pinning, FingerprintInputForms) {
    const std::string lower = fingerprint_hex(fingerprint_of(0xa0));
    std::string upper_colons;
    for (std::size_t i = 0; i < lower.size(); i += 2) {
        if (i > 0) upper_colons += ':';
        upper_colons += static_cast<char>(std::toupper(lower[i]));
        upper_colons += static_cast<char>(std::toupper(lower[i + 1]));
    }
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {lower, true},
        {upper_colons, true},
        {net::fingerprint_text(fingerprint_of(0xa0)), true},
        {lower.substr(0, 32) + "\r\n" + lower.substr(32) + "\n", true},
        {lower.substr(0, 32) + "\t " + lower.substr(32), true},
        {lower.substr(1), false},        // 63 digits
        {lower + "0", false},            // 65 digits
        {lower.substr(1) + "g", false},  // not a hex digit
        {lower.substr(1) + "_", false},  // not a dropped separator
        {"", false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_fingerprint(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
        if (parsed) {
            EXPECT_EQ(*parsed, fingerprint_of(0xa0)) << c.text;
        }
    }
    EXPECT_EQ(pin_fp_error("xyz").display(), "--pin-fp 需要 64 位十六进制指纹（可带 - 或 : 分隔），实际给的是「xyz」");
}

TEST(Pinning, AgeOfThePreviousSighting) {
    const std::uint64_t now = 1'000'000;
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "未知"},
        {now, "0 秒前"},
        {now + 50, "0 秒前"},  // a clock that went back
        {now - 59, "59 秒前"},
        {now - 90, "1 分钟前"},
        {now - 3599, "59 分钟前"},
        {now - 3600, "1 小时前"},
        {now - 86399, "23 小时前"},
        {now - 86400 * 3, "3 天前"},
    };
    for (const auto& [previous, text] : cases) EXPECT_EQ(seen_ago(previous, now), text) << previous;
}

struct Printed {
    std::vector<std::string> out;
    std::vector<std::string> err;
    ViewerOutput output() {
        return {[this](std::string_view line) { out.emplace_back(line); },
                [this](std::string_view line) { err.emplace_back(line); }};
    }
    bool said(std::string_view part) const {
        for (const auto& line : out) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

class KnownHosts : public ::testing::Test {
protected:
    Result<PinReport> check(const net::Fingerprint& fp, HostRoute route, bool strict, std::uint64_t now = 5000) {
        printed = Printed{};
        return check_known_host(fp, route, PinSettings{store, strict, now}, printed.output());
    }
    Stored stored() {
        return load_trust_store(store, [](std::string_view) {}).value();
    }

    qv::testing::TempFolder folder;
    fs::path store = folder.path / "trust.json";
    Printed printed;
    const net::Fingerprint host = fingerprint_of(1);
    const net::Fingerprint impostor = fingerprint_of(2);
};

TEST_F(KnownHosts, NewHostIsRecordedThenRecognised) {
    auto first = check(host, {"abcd-efg-hjk", ""}, false, 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sighting, Sighting::New);
    EXPECT_EQ(first->box_text, first_sight_text(host));
    EXPECT_TRUE(printed.said("第一次连到这台被控端。"));
    EXPECT_EQ(printed.out.front(), "被控端身份指纹：" + net::fingerprint_text(host));

    auto second = check(host, {"", "10.0.0.5:47777"}, true, 1090);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sighting, Sighting::Known);
    EXPECT_TRUE(second->box_text.empty());
    EXPECT_EQ(printed.out.back(), "已识别这台被控端（第 2 次连接，上次 1 分钟前）");
    const Stored after = stored();
    ASSERT_EQ(after.hosts.size(), 1u);
    EXPECT_EQ(after.hosts[0].last_code, "abcd-efg-hjk");  // a connection without a code keeps it
    EXPECT_EQ(after.hosts[0].last_addr, "10.0.0.5:47777");
    EXPECT_EQ(after.hosts[0].first_seen, 1000u);
    EXPECT_EQ(after.hosts[0].last_seen, 1090u);
}

TEST_F(KnownHosts, StrictModeRefusesStrangersWithoutRecordingThem) {
    auto refused = check(host, {"abcd-efg-hjk", ""}, true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("遇到没见过的被控端指纹：" + net::fingerprint_text(host)));
    EXPECT_FALSE(fs::exists(store));
    ASSERT_TRUE(check(host, {"abcd-efg-hjk", ""}, false));
    EXPECT_TRUE(check(host, {"abcd-efg-hjk", ""}, true));
}

// A host reached the same way as a recorded one but showing another identity
// is warned about, never greeted as new; strict mode refuses it.
TEST_F(KnownHosts, ChangedIdentityOnTheSameRoute) {
    struct Case {
        const char* name;
        HostRoute before;
        HostRoute now;
        bool changed;
    };
    const Case cases[] = {
        {"same code, typed differently", {"abcd-efg-hjk", ""}, {"ab cd efghjk", ""}, true},
        {"same direct address", {"", "10.0.0.5:47777"}, {"", "10.0.0.5:47777"}, true},
        {"other code", {"abcd-efg-hjk", ""}, {"abcd-efg-hjm", ""}, false},
        {"other port", {"", "10.0.0.5:47777"}, {"", "10.0.0.5:47778"}, false},
    };
    for (const auto& c : cases) {
        fs::remove(store);
        ASSERT_TRUE(check(host, c.before, false)) << c.name;

        auto strict = check(impostor, c.now, true);
        ASSERT_FALSE(strict) << c.name;
        EXPECT_EQ(strict.error().message().find("换了身份指纹") != std::string::npos, c.changed) << c.name;
        EXPECT_EQ(stored().hosts.size(), 1u) << c.name;

        auto lenient = check(impostor, c.now, false);
        ASSERT_TRUE(lenient) << c.name;
        EXPECT_EQ(lenient->sighting, c.changed ? Sighting::Changed : Sighting::New) << c.name;
        EXPECT_EQ(printed.said("第一次连到这台被控端"), !c.changed) << c.name;
        if (c.changed) {
            EXPECT_NE(lenient->box_text.find(net::fingerprint_text(host)), std::string::npos) << c.name;
            EXPECT_NE(lenient->box_text.find(net::fingerprint_text(impostor)), std::string::npos) << c.name;
            EXPECT_TRUE(printed.said("警告")) << c.name;
        }
        EXPECT_EQ(stored().hosts.size(), 2u) << c.name;
        // The new identity is known from now on.
        EXPECT_EQ(check(impostor, c.now, true)->sighting, Sighting::Known) << c.name;
    }
}

TEST_F(KnownHosts, StoreFailuresNeverEndTheSession) {
    fs::create_directories(store);  // a folder where the file should be
    auto report = check(host, {"abcd-efg-hjk", ""}, false);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sighting, Sighting::StoreFailed);
    ASSERT_EQ(printed.err.size(), 2u);
    EXPECT_TRUE(printed.err[0].starts_with("读取被控端列表失败（不影响本次连接）："));
    EXPECT_TRUE(printed.err[1].starts_with("记不住这台被控端（不影响本次连接）："));
    EXPECT_FALSE(printed.said("第一次连到这台被控端"));
}

}  // namespace
}  // namespace qv::viewer
