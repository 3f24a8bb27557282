#pragma once
// The connect dialog: asks for the host's connection code and, optionally,
// the access password, and returns both exactly as typed. The session
// normalises and checks the code; the dialog loop decides what an empty or
// blank password means.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv/winui/prompt.hpp"

namespace qv::viewer {

struct ConnectAnswer {
    std::string code;
    std::string password;
    // The code box's whole length in UTF-16 units: `code` keeps at most 255
    // of them, and a refusal must say how much was really pasted.
    std::size_t code_box_units = 0;
    friend bool operator==(const ConnectAnswer&, const ConnectAnswer&) = default;
};

inline constexpr std::string_view connect_dialog_title = "Quillvane · 连接远程桌面";
inline constexpr std::string_view connect_code_label = "连接码（被控端界面上显示的 10 位码）";
inline constexpr std::string_view connect_password_label = "访问密码（被控端未设置密码时留空）";
inline constexpr std::string_view connect_button_text = "连接";
inline constexpr std::string_view cancel_button_text = "取消";

// Outer size of the dialog window, in pixels.
inline constexpr int connect_dialog_width = 430;
inline constexpr int connect_dialog_height = 250;

// Control identifiers: the buttons share theirs with OK and Cancel, so Enter
// and Esc in a box (which post 1 and 2) answer like the buttons.
inline constexpr int connect_code_id = 100;
inline constexpr int connect_password_id = 101;
inline constexpr int connect_ok_id = 1;
inline constexpr int connect_cancel_id = 2;

// The most UTF-16 units read from either box; the rest is cut off.
inline constexpr std::size_t connect_field_max_units = 255;

// Where the dialog goes on a screen of this size: centred across, a third of
// the free height from the top, never off the top-left edge.
winui::WindowOrigin connect_dialog_origin(int screen_width, int screen_height);

// A box's text as the dialog returns it: its first 255 UTF-16 units, with
// U+FFFD for a broken surrogate pair (also one the cut split). No trimming.
std::string connect_field_text(std::u16string_view units);

// What the dialog has decided while it is shown. The window procedure feeds
// it the commands; the message loop ends once `done`.
class ConnectDialogState {
public:
    // The texts of the code box and the password box, read only on connect.
    using FieldReader = std::function<std::pair<std::u16string, std::u16string>()>;

    // A WM_COMMAND with this identifier. True when the dialog is finished
    // and its window is to be destroyed; other identifiers change nothing.
    bool on_command(unsigned id, const FieldReader& read_fields);
    // WM_CLOSE (the title bar's close button, Alt+F4): finished, no answer.
    void on_close();

    bool done() const { return done_; }
    const std::optional<ConnectAnswer>& result() const { return result_; }

private:
    std::optional<ConnectAnswer> result_;
    bool done_ = false;
};

// Windows only. Shows the dialog with the code box holding `prefill` and the
// focus in it, and runs the calling thread's messages until the user
// connects (the button, or Enter in a box), cancels (the button, or Esc in a
// box) or closes it; Tab and Shift+Tab move between the boxes and buttons.
// The pair as typed after connect; nothing after cancel or close, when the
// window cannot be made, or on WM_QUIT (which is posted again for the
// thread's own loop). Run it on a thread of the blocking pool.
std::optional<ConnectAnswer> run_connect_dialog(std::string_view prefill);

}  // namespace qv::viewer
