// The fingerprint text forms and the known-hosts decisions, on real store files.
#include "session/pinning.hpp"

#include <gtest/gtest.h>

#include "qv/core/utf.hpp"
#include "qv/testing/refused_replacement.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/winui/file_lock.hpp"
#include "trust/trust_store.hpp"
#include "ui/first_connection_notice.hpp"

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
    // Echoed as every value is: printable, and cut after 80 characters.
    EXPECT_EQ(pin_fp_error("\x1b]0;" + std::string(100, 'a')).display(),
              "--pin-fp 需要 64 位十六进制指纹（可带 - 或 : 分隔），实际给的是「\\x1b]0;" + std::string(76, 'a') +
                  std::string(cut_mark) + "」");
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
    HostSighting look_up(const net::Fingerprint& fp, const HostRoute& route, std::uint64_t now = 5000) {
        printed = Printed{};
        const PinSettings settings{store, false, now};
        return look_up_host(fp, route, read_known_hosts(settings, printed.output()), store, printed.output());
    }
    // Looks up and records, as a session does with an identity it accepted;
    // with `box` its first-sight notice went up in a box nobody closed yet.
    PinReport check(const net::Fingerprint& fp, const HostRoute& route, std::uint64_t now = 5000, bool box = false) {
        const HostSighting sighting = look_up(fp, route, now);
        return record_host(fp, route, sighting, PinSettings{store, false, now, box}, DamagedStore::rewrite,
                           printed.output());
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
    EXPECT_EQ(look_up(host, {"abcd-efg-hjk", ""}).sighting, Sighting::New);
    EXPECT_FALSE(fs::exists(store)) << "a look-up records nothing";
    auto first = check(host, {"abcd-efg-hjk", ""}, 1000);
    EXPECT_EQ(first.sighting, Sighting::New);
    EXPECT_EQ(first.box_text, first_sight_text(host));
    EXPECT_TRUE(printed.said("第一次连到这台被控端。"));
    EXPECT_EQ(printed.out.front(), "被控端身份指纹：" + net::fingerprint_text(host));

    auto second = check(host, {"", "10.0.0.5:47777"}, 1090);
    EXPECT_EQ(second.sighting, Sighting::Known);
    EXPECT_TRUE(second.box_text.empty());
    EXPECT_EQ(printed.out.back(), "已识别这台被控端（第 2 次连接，上次 1 分钟前）");
    const Stored after = stored();
    ASSERT_EQ(after.hosts.size(), 1u);
    EXPECT_EQ(after.hosts[0].last_code, "abcd-efg-hjk");  // a connection without a code keeps it
    EXPECT_EQ(after.hosts[0].last_addr, "10.0.0.5:47777");
    EXPECT_EQ(after.hosts[0].first_seen, 1000u);
    EXPECT_EQ(after.hosts[0].last_seen, 1090u);
}

// The route decides first: a code or an address last recorded under another
// identity is a change, also when the answering identity is known under
// another code or address; the look-up records nothing, and once the new
// identity is recorded it is the route's.
TEST_F(KnownHosts, TheRouteDecidesFirst) {
    struct Case {
        const char* name;
        HostRoute host_route;      // where the real host was recorded
        HostRoute impostor_route;  // where the impostor was recorded before, if anywhere
        HostRoute now;             // how this connection was dialled
        Sighting sighting;
    };
    const Case cases[] = {
        {"same code, typed differently", {"abcd-efg-hjk", ""}, {}, {"ab cd efghjk", ""}, Sighting::Changed},
        {"same direct address", {"", "10.0.0.5:47777"}, {}, {"", "10.0.0.5:47777"}, Sighting::Changed},
        {"impostor known under another code",
         {"abcd-efg-hjk", ""},
         {"zzzz-zzz-zzz", ""},
         {"abcd-efg-hjk", ""},
         Sighting::Changed},
        {"impostor known under another address",
         {"", "10.0.0.5:47777"},
         {"", "10.0.0.9:47777"},
         {"", "10.0.0.5:47777"},
         Sighting::Changed},
        {"the address is the host's, the code another's",
         {"abcd-efg-hjk", ""},
         {"", "10.0.0.5:47777"},
         {"abcd-efg-hjk", "10.0.0.5:47777"},
         Sighting::Changed},
        {"other code", {"abcd-efg-hjk", ""}, {}, {"abcd-efg-hjm", ""}, Sighting::New},
        {"other port", {"", "10.0.0.5:47777"}, {}, {"", "10.0.0.5:47778"}, Sighting::New},
        {"impostor known, new code", {"abcd-efg-hjk", ""}, {"zzzz-zzz-zzz", ""}, {"abcd-efg-hjm", ""}, Sighting::Known},
    };
    // The change is accepted with the clock as it runs, and with a clock set
    // back before the old identity's last sighting.
    for (const auto& c : cases) {
        for (const std::uint64_t accepted_at : {std::uint64_t{6000}, std::uint64_t{500}}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", accepted at " << accepted_at);
            fs::remove(store);
            check(host, c.host_route, 1000);
            // Met before by another route, its first-sight box taken down unread.
            if (!c.impostor_route.code.empty() || !c.impostor_route.address.empty()) {
                check(impostor, c.impostor_route, 900, true);
            }
            const Stored before = stored();

            const HostSighting seen = look_up(impostor, c.now);
            EXPECT_EQ(seen.sighting, c.sighting);
            EXPECT_EQ(stored(), before) << "a look-up records nothing";
            if (c.sighting != Sighting::Changed) continue;
            ASSERT_TRUE(seen.before);
            EXPECT_EQ(seen.before->fp, fingerprint_hex(host));
            const std::string question = changed_identity_question(impostor, *seen.before, c.now);
            EXPECT_NE(question.find(net::fingerprint_text(host)), std::string::npos);
            EXPECT_NE(question.find(net::fingerprint_text(impostor)), std::string::npos);
            const std::string refusal = changed_identity_refusal(impostor, *seen.before, c.now, "原因").display();
            EXPECT_NE(refusal.find("用 --pin-fp " + net::fingerprint_text(impostor)), std::string::npos) << refusal;

            // Accepted and recorded, the new identity is the route's from now
            // on, whatever the clock says.
            const PinSettings accepting{store, false, accepted_at};
            EXPECT_EQ(record_host(impostor, c.now, seen, accepting, DamagedStore::rewrite, printed.output()).sighting,
                      Sighting::Changed);
            EXPECT_EQ(look_up(impostor, c.now, accepted_at + 1).sighting, Sighting::Known);
            EXPECT_EQ(look_up(host, c.now, accepted_at + 1).sighting, Sighting::Changed);
            Stored after = stored();
            EXPECT_NE(find_host(after, fingerprint_hex(host)), nullptr) << "the old identity stays known";
            // Its user compared the fingerprint in the question: no first-sight box is owed any more.
            EXPECT_FALSE(find_host(after, fingerprint_hex(impostor))->notice_pending);
            EXPECT_EQ(check(impostor, c.now, accepted_at + 2, true).box_text, "");
        }
    }
}

// A notice that was taken down before its user closed it comes back with
// the next connection, which is counted as any other, until the user closes
// it. A run without a box prints it and leaves nothing pending.
TEST_F(KnownHosts, ANoticeNobodyClosedIsShownAgain) {
    const HostRoute route{"abcd-efg-hjk", ""};
    auto record = [&](bool box, std::uint64_t now) {
        const PinSettings settings{store, false, now, box};
        printed = Printed{};
        const HostSighting sighting =
            look_up_host(host, route, read_known_hosts(settings, printed.output()), store, printed.output());
        return record_host(host, route, sighting, settings, DamagedStore::leave, printed.output());
    };
    const struct {
        const char* name;
        bool box_before;  // the first connection had a box
        bool closed;      // its user closed that box
        bool box_now;     // the next connection has one
        bool shown_again;
    } cases[] = {
        {"taken down, then a box", true, false, true, true},
        {"taken down, then printed only", true, false, false, true},
        {"closed by its user", true, true, true, false},
        {"printed only", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(store);
        EXPECT_EQ(record(c.box_before, 1000).box_text, first_sight_text(host));
        ASSERT_EQ(stored().hosts.size(), 1u);
        EXPECT_EQ(stored().hosts[0].notice_pending, c.box_before);
        if (c.closed) notice_closed(host, PinSettings{store, false, 1010, true}, printed.output());

        const PinReport next = record(c.box_now, 1120);
        EXPECT_EQ(next.sighting, Sighting::Known);
        EXPECT_EQ(next.box_text, c.shown_again ? first_sight_text(host) : "");
        EXPECT_EQ(printed.out.back(),
                  c.shown_again ? first_sight_text(host) : "已识别这台被控端（第 2 次连接，上次 2 分钟前）");
        const Stored after = stored();
        ASSERT_EQ(after.hosts.size(), 1u);
        EXPECT_EQ(after.hosts[0].connects, 2u);
        EXPECT_EQ(after.hosts[0].last_seen, 1120u);
        // Pending still only where a box is up again that nobody closed yet.
        EXPECT_EQ(after.hosts[0].notice_pending, c.shown_again && c.box_now);
        EXPECT_TRUE(printed.err.empty()) << printed.err.front();
    }
}

// A store that cannot be read (a folder in its place) never counts as an
// empty one: the host is Unreadable, with the cause for the question and
// the refusal; recording it afterwards fails with the usual line.
TEST_F(KnownHosts, AStoreThatCannotBeReadIsNeverTakenForAnEmptyOne) {
    fs::create_directories(store / "inside");
    const HostRoute route{"abcd-efg-hjk", ""};
    const HostSighting seen = look_up(host, route);
    ASSERT_EQ(seen.sighting, Sighting::Unreadable);
    ASSERT_TRUE(seen.unreadable);
    EXPECT_EQ(seen.unreadable->message(), "读取 " + path_text(store) + " 失败");
    EXPECT_TRUE(printed.err.empty()) << printed.err.front();

    const IdentityDoubt doubt = identity_doubt(host, seen, route);
    EXPECT_EQ(doubt.caption, "读不出已知被控端列表");
    for (const std::string& text : {doubt.question, identity_refusal(host, seen, route, "原因").display()}) {
        EXPECT_NE(text.find(seen.unreadable->display()), std::string::npos) << text;
        EXPECT_NE(text.find(net::fingerprint_text(host)), std::string::npos) << text;
    }
    EXPECT_NE(identity_refusal(host, seen, route, "原因").display().find("用 --pin-fp " + net::fingerprint_text(host)),
              std::string::npos);

    auto report =
        record_host(host, route, seen, PinSettings{store, false, 5000, true}, DamagedStore::rewrite, printed.output());
    EXPECT_EQ(report.sighting, Sighting::StoreFailed);
    EXPECT_TRUE(report.box_text.empty());
    ASSERT_EQ(printed.err.size(), 1u);
    EXPECT_TRUE(printed.err[0].starts_with("记不住这台被控端（不影响本次连接）：读取 ")) << printed.err[0];
    EXPECT_FALSE(printed.said("第一次连到这台被控端"));
    EXPECT_TRUE(fs::is_directory(store / "inside"));
}

// A store whose lock cannot be had is read as usual, but nothing is
// recorded: the usual line says why, and the store stays as it was.
TEST_F(KnownHosts, NoLockNoRecord) {
    check(host, {"abcd-efg-hjk", ""}, 1000);
    const Stored before = stored();
    fs::remove(trust_lock_path(store));  // the lock file stays beside the store
    fs::create_directories(trust_lock_path(store));
    const HostRoute route{"", "10.0.0.5:47777"};
    const HostSighting seen = look_up(host, route);
    EXPECT_EQ(seen.sighting, Sighting::Known);
    EXPECT_EQ(
        record_host(host, route, seen, PinSettings{store, false, 5000}, DamagedStore::leave, printed.output()).sighting,
        Sighting::StoreFailed);
    ASSERT_EQ(printed.err.size(), 1u);
    EXPECT_TRUE(printed.err[0].starts_with("记不住这台被控端（不影响本次连接）：打开锁文件 ")) << printed.err[0];
    EXPECT_EQ(stored(), before);
}

// A store that did not read whole never turns a host into a new one: a pin
// that still reads (beside a wrong-typed field, in a text that does not
// parse, under a version that is no number) catches the impostor on its
// address or code, and a host no readable pin vouches for is Damaged, never
// New. A later viewer's store, in any shape, vouches for no host at all.
TEST_F(KnownHosts, DamageNeverMakesAHostNew) {
    const std::string pinned = fingerprint_hex(host);
    const std::string other = fingerprint_hex(fingerprint_of(7));
    const std::string at_addr = R"("fp":")" + pinned + R"(","last_addr":"10.0.0.5:47777")";
    const HostRoute by_addr{"", "10.0.0.5:47777"};
    const HostRoute by_code{"abcd-efg-hjk", ""};
    const struct {
        const char* name;
        std::string text;
        HostRoute route;
        Sighting impostor;  // what the impostor on the route is
        Sighting host;      // what the pinned host is
    } cases[] = {
        {"connects as text", R"({"v":1,"hosts":[{)" + at_addr + R"(,"connects":"3"}]})", by_addr, Sighting::Changed,
         Sighting::Known},
        {"code as a number", R"({"v":1,"hosts":[{)" + at_addr + R"(,"last_code":123}]})", by_addr, Sighting::Changed,
         Sighting::Known},
        {"code kept beside a wrong field",
         R"({"v":1,"hosts":[{"fp":")" + pinned + R"(","last_code":"abcdefghjk","last_seen":-1}]})", by_code,
         Sighting::Changed, Sighting::Known},
        {"a comma after the last entry", R"({"v":1,"hosts":[{)" + at_addr + R"(},]})", by_addr, Sighting::Changed,
         Sighting::Known},
        {"a key given twice", R"({"v":1,"hosts":[{)" + at_addr + R"(}],"v":1})", by_addr, Sighting::Changed,
         Sighting::Known},
        {"version as text", R"({"v":"1","hosts":[{)" + at_addr + R"(}]})", by_addr, Sighting::Changed, Sighting::Known},
        {"version as a fraction", R"({"v":1.0,"hosts":[{)" + at_addr + R"(}]})", by_addr, Sighting::Changed,
         Sighting::Known},
        {"version null", R"({"v":null,"hosts":[{)" + at_addr + R"(}]})", by_addr, Sighting::Changed, Sighting::Known},
        {"version 0 with hosts", R"({"v":0,"hosts":[{)" + at_addr + R"(}]})", by_addr, Sighting::Changed,
         Sighting::Known},
        // What named this route is lost: nobody on it is new.
        {"cut before the route's entry",
         R"({"v":1,"hosts":[{"fp":")" + other + R"(","last_addr":"10.0.0.9:47777"},{"fp":")" + pinned + R"(","la)",
         by_addr, Sighting::Damaged, Sighting::Known},
        {"the route's entry has no readable fingerprint",
         R"({"v":1,"hosts":[{"fp":")" + pinned.substr(1) + R"(","last_addr":"10.0.0.5:47777"}]})", by_addr,
         Sighting::Damaged, Sighting::Damaged},
        {"empty file", "", by_addr, Sighting::Damaged, Sighting::Damaged},
        {"random bytes", "\x8f\x00\xd3\x41", by_addr, Sighting::Damaged, Sighting::Damaged},
        // A later version: its pins still catch an impostor, and vouch for nobody.
        {"version 2", R"({"v":2,"hosts":[{)" + at_addr + R"(}]})", by_addr, Sighting::Changed, Sighting::Damaged},
        {"version 2 in another shape", R"({"v":2,"hosts":{"office":{)" + at_addr + R"(}}})", by_addr, Sighting::Changed,
         Sighting::Damaged},
        {"version 2, another route", R"({"v":2,"hosts":{"office":{)" + at_addr + R"(}}})", by_code, Sighting::Damaged,
         Sighting::Damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.file("trust.json", c.text);
        const HostSighting seen = look_up(impostor, c.route);
        EXPECT_EQ(seen.sighting, c.impostor);
        if (seen.sighting == Sighting::Changed) {
            ASSERT_TRUE(seen.before);
            EXPECT_EQ(seen.before->fp, pinned);
        }
        EXPECT_EQ(look_up(host, c.route).sighting, c.host);
        EXPECT_FALSE(seen.damage.empty());
        EXPECT_TRUE(seen.damage.starts_with("被控端列表 " + path_text(store))) << seen.damage;
        // What the user is asked, or told on a refusal: the damage (the
        // file), the fingerprint to compare, and what to do.
        const IdentityDoubt doubt = identity_doubt(impostor, seen, c.route);
        const std::string refusal = identity_refusal(impostor, seen, c.route, "没有窗口可以确认它的指纹").display();
        for (const std::string& text : {doubt.question, refusal}) {
            EXPECT_NE(text.find(seen.damage), std::string::npos) << text;
            EXPECT_NE(text.find(net::fingerprint_text(impostor)), std::string::npos) << text;
        }
        EXPECT_NE(refusal.find("没有发出访问密码"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("--pin-fp " + net::fingerprint_text(impostor)), std::string::npos) << refusal;
        if (seen.sighting == Sighting::Damaged) {
            EXPECT_EQ(doubt.caption, seen.later_version ? later_store_caption : first_connection_caption);
        }
        EXPECT_EQ(read_file(store).value_or("(missing)"), c.text) << "a look-up changes nothing";
    }
}

// A damaged store is rewritten only once a host was accepted in a box that
// named the damage; then every pin that read stands, the impostor on a
// pinned route is still caught, and the file as it was is in the copy. Until
// then a known host's connection leaves it as it is, saying so. A later
// viewer's store is never changed.
TEST_F(KnownHosts, ARewriteKeepsEveryPinThatRead) {
    const HostRoute route{"", "10.0.0.5:47777"};
    const std::string text = R"({"v":1,"hosts":[{"fp":")" + fingerprint_hex(host) +
                             R"(","last_addr":"10.0.0.5:47777","connects":"3"},{"fp":")" + fingerprint_hex(impostor) +
                             R"(","last_code":"abcdefghjk"},]})";
    folder.file("trust.json", text);
    EXPECT_EQ(look_up(host, route).sighting, Sighting::Known);
    const PinReport known = record_host(host, route, look_up(host, route), PinSettings{store, false, 5000},
                                        DamagedStore::leave, printed.output());
    EXPECT_EQ(known.sighting, Sighting::StoreFailed);
    ASSERT_FALSE(printed.err.empty());
    EXPECT_NE(printed.err.back().find("没有在提示框里确认过就不重写它"), std::string::npos) << printed.err.back();
    EXPECT_EQ(read_file(store).value_or("(missing)"), text);

    const net::Fingerprint newcomer = fingerprint_of(3);
    const HostRoute elsewhere{"", "10.0.0.7:47777"};
    const HostSighting seen = look_up(newcomer, elsewhere);
    ASSERT_EQ(seen.sighting, Sighting::Damaged);
    const PinReport accepted = record_host(newcomer, elsewhere, seen, PinSettings{store, false, 5000, true},
                                           DamagedStore::rewrite, printed.output());
    EXPECT_EQ(accepted.sighting, Sighting::Damaged);
    EXPECT_EQ(accepted.box_text, "") << "accepted in the box that named the damage";
    EXPECT_EQ(read_file(folder.path / "trust.json.corrupt").value_or("(missing)"), text);
    const Stored after = stored();
    EXPECT_FALSE(after.is_damaged());
    ASSERT_EQ(after.hosts.size(), 3u);
    EXPECT_EQ(after.hosts[0].fp, fingerprint_hex(host));
    EXPECT_EQ(after.hosts[1].fp, fingerprint_hex(impostor));
    EXPECT_EQ(after.hosts[2].fp, fingerprint_hex(newcomer));
    EXPECT_EQ(look_up(impostor, route).sighting, Sighting::Changed);
    EXPECT_EQ(look_up(newcomer, HostRoute{"abcd-efg-hjk", ""}).sighting, Sighting::Changed);
    EXPECT_EQ(look_up(host, route).sighting, Sighting::Known);

    const std::string later = R"({"v":2,"hosts":{"office":{"fp":")" + fingerprint_hex(host) + R"("}}})";
    folder.file("trust.json", later);
    const HostSighting on_later = look_up(newcomer, elsewhere);
    ASSERT_EQ(on_later.sighting, Sighting::Damaged);
    EXPECT_TRUE(on_later.later_version);
    EXPECT_EQ(record_host(newcomer, elsewhere, on_later, PinSettings{store, false, 5000, true}, DamagedStore::rewrite,
                          printed.output())
                  .sighting,
              Sighting::StoreFailed);
    EXPECT_NE(printed.err.back().find("本程序不改动它"), std::string::npos) << printed.err.back();
    EXPECT_EQ(read_file(store).value_or("(missing)"), later);
}

// A new host whose recording fails still gets its box: the fingerprint to
// compare and why it could not be remembered. A known host's failure is the
// standard-error line only.
TEST_F(KnownHosts, ANewHostThatCannotBeRememberedIsStillShown) {
    const struct {
        const char* name;
        // Spoils the store's next change, for as long as what it returns lives.
        std::function<std::shared_ptr<const void>(const fs::path& store)> spoil;
        const char* why;
    } cases[] = {
        {"lock is a folder",
         [](const fs::path& path) {
             fs::remove(trust_lock_path(path));  // the lock file stays beside the store
             fs::create_directories(trust_lock_path(path));
             return nullptr;
         },
         "打开锁文件"},
        {"folder is a file",
         [this](const fs::path&) {
             store = folder.file("not-a-folder", "x") / "trust.json";
             return nullptr;
         },
         "创建目录"},
        {"lock held by another viewer",
         [](const fs::path& path) -> std::shared_ptr<const void> {
             auto held = winui::lock_file(trust_lock_path(path), std::chrono::seconds(1));
             EXPECT_TRUE(held) << held.error().display();
             if (!held) return nullptr;
             return std::make_shared<winui::FileLock>(std::move(*held));
         },
         ""},
        // Natively a disk with no room for the longer store, under Windows
        // the store held open by another program.
        {"the system refuses the rewrite",
         [](const fs::path& path) {
             return std::make_shared<qv::testing::RefusedReplacement>(path, fs::file_size(path));
         },
         "trust.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = folder.path / c.name / "trust.json";
        fs::create_directories(store.parent_path());
        check(host, {"abcd-efg-hjk", ""}, 1000);
        auto spoiled = c.spoil(store);
        const std::string before = read_file(store).value_or("(missing)");
        const PinReport report = check(impostor, {"", "10.0.0.5:47777"}, 5000, true);
        spoiled.reset();
        EXPECT_EQ(read_file(store).value_or("(missing)"), before);
        EXPECT_EQ(report.sighting, Sighting::StoreFailed);
        ASSERT_EQ(printed.err.size(), 1u);
        const std::string prefix = "记不住这台被控端（不影响本次连接）：";
        ASSERT_TRUE(printed.err[0].starts_with(prefix)) << printed.err[0];
        const std::string why = printed.err[0].substr(prefix.size());
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(report.box_text, unremembered_host_message(net::fingerprint_text(impostor), why));
        EXPECT_NE(report.box_text.find(net::fingerprint_text(impostor)), std::string::npos);
        EXPECT_EQ(printed.out.back(), report.box_text);
        // Known, it needs no box to be compared again.
        if (std::string_view(c.name) == "lock is a folder") {
            EXPECT_TRUE(check(host, {"abcd-efg-hjk", ""}, 5001, true).box_text.empty());
        }
    }
}

}  // namespace
}  // namespace qv::viewer
