#include "qv/proto/clip_echo.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qv/proto/clip_text.hpp"

namespace qv::proto {
namespace {

// The echo rules in the orders the watcher thread and the channel can take
// them: a text copied while the peer's text is being written has reached
// the peer after it and is not sent twice; a write that fails gives back
// what was sent before.
TEST(ClipEcho, CopiesDuringAWriteOfThePeersText) {
    ClipEcho sent_during_write;
    EXPECT_TRUE(sent_during_write.take_local_text("A"));
    sent_during_write.remote_text_arriving("R");
    EXPECT_FALSE(sent_during_write.take_local_text("R")) << "the write's own change";
    EXPECT_TRUE(sent_during_write.take_local_text("A")) << "the peer's clipboard is about to hold R";
    sent_during_write.remote_text_written("R", true);
    EXPECT_FALSE(sent_during_write.take_local_text("A")) << "A went after R";

    ClipEcho failed_write;
    EXPECT_TRUE(failed_write.take_local_text("A"));
    failed_write.remote_text_arriving("R");
    failed_write.remote_text_written("R", false);
    EXPECT_FALSE(failed_write.take_local_text("A")) << "the peer still holds A";
    EXPECT_TRUE(failed_write.take_local_text("R")) << "R never reached the local clipboard";

    ClipEcho sent_before_failure;
    EXPECT_TRUE(sent_before_failure.take_local_text("A"));
    sent_before_failure.remote_text_arriving("R");
    EXPECT_TRUE(sent_before_failure.take_local_text("B"));
    sent_before_failure.remote_text_written("R", false);
    EXPECT_FALSE(sent_before_failure.take_local_text("B"));
    EXPECT_TRUE(sent_before_failure.take_local_text("A")) << "B was sent after A";
}

TEST(ClipEcho, RepeatsAndOversizedTextsStayHere) {
    ClipEcho echo;
    EXPECT_TRUE(echo.take_local_text("same"));
    EXPECT_FALSE(echo.take_local_text("same"));
    EXPECT_TRUE(echo.take_local_text(std::string(max_clip_text, 'x')));
    EXPECT_FALSE(echo.take_local_text(std::string(max_clip_text + 1, 'x')));
}

}  // namespace
}  // namespace qv::proto
