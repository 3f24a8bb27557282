#pragma once
// The texts of the host main window and the tray: the code in display form,
// the password line, the connection line and durations.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/shared_state.hpp"
#include "qv/core/files.hpp"

namespace qv::host {

// "{} 秒", "{} 分 {} 秒", "{} 小时 {} 分".
std::string format_duration(std::uint64_t seconds);

// The code in groups of 4, 3 and 3; "(未知)" without a code state.
std::string current_code_text(const CodeState* code_state);

// The password line. A password this process generated is shown in plain
// text, except while a controller is connected: the screen is then shared,
// so the line shows that it is hidden instead.
std::string password_status_text(const std::optional<std::string>& shown_password,
                                 const std::optional<fs::path>& credential_path, bool connected);

// "当前连接：无（…）" or the controller and how long it has been connected.
std::string connection_status_text(const std::optional<ControllerRecord>& controller,
                                   std::chrono::steady_clock::time_point now);

// The identity fingerprint as the viewer's first-connection box prints it
// (net::fingerprint_text: four groups joined by "-"), broken after its second
// group for the main window's card, which is narrower than its 67
// characters. A text of another shape is kept as it is.
std::string fingerprint_card_text(std::string_view fingerprint);

inline constexpr std::string_view fingerprint_caption_text = "身份指纹（对方第一次连接时核对，须完全一致）";

inline constexpr std::string_view admin_text_elevated = "管理员权限：已启用（能操作任务管理器等窗口）";
inline constexpr std::string_view admin_text_not_elevated = "管理员权限：未启用 → 托盘右键「以管理员身份重启」";

// A text for a fixed UTF-16 field of `capacity` units: cut to capacity - 1
// units (never inside a surrogate pair), then a terminating zero.
std::u16string copy_to_wide_field(std::string_view text, std::size_t capacity);

}  // namespace qv::host
