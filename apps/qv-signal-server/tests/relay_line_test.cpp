// The hand-shake line read from whatever part of it has arrived.
#include <gtest/gtest.h>

#include "relay/relay_line.hpp"

namespace qv::signal_server {
namespace {

using Status = RelayLine::Status;
using namespace std::string_view_literals;

struct LineCase {
    std::string_view received;
    Status status;
    const char* token = "";
    RelayRole role = RelayRole::host;
    std::size_t length = 0;
};

TEST(RelayLineReader, ReadsTheLineFromAnyPartOfIt) {
    const LineCase cases[] = {
        {"", Status::incomplete},
        {"QVR", Status::incomplete},
        {"QVRELAY ", Status::incomplete},
        {"QVRELAY abc vie", Status::incomplete},
        {"QVRELAY abc host\n", Status::complete, "abc", RelayRole::host, 17},
        {"QVRELAY abc viewer\n", Status::complete, "abc", RelayRole::viewer, 19},
        // The bridge frames that follow are not part of the line.
        {"QVRELAY t0k host\n\x00\x00\x04\xb0"sv, Status::complete, "t0k", RelayRole::host, 17},
        {"QVRX", Status::bad},
        {"\x16\x03\x01", Status::bad},  // a TLS hello
        {"qvrelay abc host\n", Status::bad},
        {"QVRELAY abc\n", Status::bad},
        {"QVRELAY  abc host\n", Status::bad},
        {"QVRELAY abc  host\n", Status::bad},
        {"QVRELAY abc host \n", Status::bad},
        {"QVRELAY abc host\r\n", Status::bad},
        {"QVRELAY abc guest\n", Status::bad},
        {"QVRELAY a\x01" "c host\n", Status::bad},
        {"QVRELAY a\x01", Status::bad},  // seen before the line ends
        {"QVRELAY \n", Status::bad},
        {"QVRELAY\n", Status::bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        const auto line = read_relay_line(c.received, 64);
        EXPECT_EQ(line.status, c.status);
        if (c.status == Status::complete) {
            EXPECT_EQ(line.token, c.token);
            EXPECT_EQ(line.role, c.role);
            EXPECT_EQ(line.length, c.length);
        }
    }
}

TEST(RelayLineReader, RefusesALineLongerThanItsLimitAsSoonAsItIsThatLong) {
    const std::string token(32, 'f');
    const std::string full = "QVRELAY " + token + " viewer\n";  // 48 bytes
    EXPECT_EQ(read_relay_line(full, 48).status, Status::complete);
    EXPECT_EQ(read_relay_line(full, 47).status, Status::bad);
    // Without its line feed: bad once it holds the limit's bytes.
    EXPECT_EQ(read_relay_line(full.substr(0, 46), 47).status, Status::incomplete);
    EXPECT_EQ(read_relay_line(full.substr(0, 47), 47).status, Status::bad);
}

}  // namespace
}  // namespace qv::signal_server
