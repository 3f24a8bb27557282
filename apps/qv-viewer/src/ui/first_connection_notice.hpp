#pragma once
// The notice shown when a host's identity is seen for the first time and
// recorded: the user is asked to compare the fingerprint with the one the
// host's tray shows before the session goes on to authentication.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qv::viewer {

inline constexpr std::string_view first_connection_caption = "第一次连到这台被控端";

// The notice's text (also printed on standard output) for a host with this
// fingerprint, as fingerprint_text writes it.
std::string first_connection_message(std::string_view fingerprint_text);

// The same notice for a host that could not be remembered, saying why: the
// user still has the fingerprint to compare, and knows the next connection
// meets it as new again.
std::string unremembered_host_message(std::string_view fingerprint_text, std::string_view why);

// A modal box with a caption and a text that returns when it is closed; on
// Windows qv::winui::info_box.
using NoticeBox = std::function<void(std::string_view caption, std::string_view text)>;

// Shows `message` in `box` under the first-connection caption and returns
// once the user has closed it (or at once when no box could be shown).
void first_connection_notice_task(std::string_view message, const NoticeBox& box);

}  // namespace qv::viewer
