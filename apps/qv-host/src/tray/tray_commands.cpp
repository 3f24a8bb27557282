#include "tray/tray_commands.hpp"

#include <fmt/format.h>

#include "base/code_file.hpp"
#include "base/shared_state.hpp"
#include "qv/auth/cred.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/code.hpp"
#include "tray/connection_log.hpp"
#include "tray/password_record.hpp"
#include "tray/status_text.hpp"

namespace qv::host {

void copy_code(const TrayContext* context, const TrayDesk& desk) {
    const std::string code = current_code_text(context ? context->start.code_state.get() : nullptr);
    if (desk.set_clipboard_text(code)) {
        desk.notify("连接码已复制", code);
    } else {
        desk.notify("复制失败", fmt::format("剪贴板被占用，连接码是：{}", code));
    }
}

void copy_fingerprint(const TrayContext* context, const TrayDesk& desk) {
    if (!context) return;
    const std::string& fingerprint = context->start.fingerprint;
    if (desk.set_clipboard_text(fingerprint)) {
        desk.notify("身份指纹已复制", fingerprint);
    } else {
        desk.notify("复制失败", fmt::format("剪贴板被占用，指纹是：{}", fingerprint));
    }
}

void change_code(const TrayContext* context, const TrayDesk& desk) {
    if (!context || !context->start.code_state || context->start.code_path.empty()) return;
    std::string code = proto::new_connection_code();
    if (auto written = write_code_file(context->start.code_path, code); !written) {
        desk.notify("更换失败", fmt::format("写入连接码文件失败：{}", written.error().display()));
        return;
    }
    const std::string shown = proto::code_to_string(code);
    context->start.code_state->set(std::move(code));
    host_flags().mark_code_changed();
    append_connection_log(fmt::format("更换连接码  {}", shown));
    desk.refresh_main_window();
    desk.notify("连接码已更换", fmt::format("新连接码：{}\n（正在重建连接信道）", shown));
}

namespace {

Result<void, auth::CredError> store_password(const fs::path& credential_path, std::string_view password) {
    auto credential = auth::derive_credential(password);
    if (!credential) return std::unexpected(credential.error());
    return auth::save_credential(credential_path, *credential);
}

}  // namespace

void generate_new_password(const TrayContext* context, const TrayDesk& desk) {
    if (!context) return;
    std::string password = auth::random_password();
    if (auto stored = store_password(context->start.credential_path, password); !stored) {
        desk.notify("生成失败", auth::display_cred_error(stored.error()));
        return;
    }
    set_shown_password(password);
    desk.refresh_main_window();
    if (desk.connected()) {
        // The controller sees this screen and receives this clipboard: the
        // new password stays off both until it has left.
        desk.notify("已生成新密码",
                    "控制端连接中：新密码暂不显示、也没有放进剪贴板（剪贴板会同步给对方）。\n"
                    "断开后在主窗口「访问密码」里查看");
        return;
    }
    if (desk.set_clipboard_text(password)) {
        desk.notify("已生成新密码（已复制）", fmt::format("{}\n已复制，主窗口「访问密码」里也能看到", password));
    } else {
        desk.notify("已生成新密码", fmt::format("{}\n（剪贴板被占用）主窗口「访问密码」里也能看到", password));
    }
}

void set_password_from_tray(const TrayContext* context, const TrayDesk& desk) {
    if (!context) return;
    const auto answer = desk.prompt(
        "设置访问密码", "输入新的访问密码：6 位小写字母或数字，不能是连续/重复/全相同（留空则自动生成）", true);
    if (!answer) return;
    if (trim_white_space(*answer).empty()) {
        generate_new_password(context, desk);
        return;
    }
    auto usable = auth::usable_password(*answer);
    auto stored = usable ? store_password(context->start.credential_path, *usable) : std::unexpected(usable.error());
    if (!stored) {
        desk.notify("设置失败", auth::display_cred_error(stored.error()));
        return;
    }
    // A password generated earlier in this run no longer opens the host.
    clear_shown_password();
    desk.refresh_main_window();
    desk.notify("访问密码已更新", "下次控制端连接时就需要输入这个密码。");
}

void copy_password(const TrayDesk& desk) {
    const auto password = shown_password();
    if (!password) {
        desk.notify("看不到密码明文",
                    "本次运行还没生成过密码。落盘的是不可逆校验值，取不回明文 ——\n"
                    "请点「一键生成新密码」换一个新的。");
        return;
    }
    if (desk.connected()) {
        // As with a new password: the controller receives this clipboard and
        // sees this screen, so the password goes on neither while it is here.
        desk.notify("访问密码暂不复制",
                    "控制端连接中：密码暂不显示、也没有放进剪贴板（剪贴板会同步给对方）。\n"
                    "断开后再复制");
        return;
    }
    if (desk.set_clipboard_text(*password)) {
        desk.notify("访问密码已复制", fmt::format("{}\n连同连接码一起发给对方", *password));
    } else {
        desk.notify("复制失败", fmt::format("{}\n剪贴板被其他程序占用，请手动记下", *password));
    }
}

std::vector<TrayMenuItem> tray_menu_items(bool elevated, bool autostart_installed, bool compact) {
    std::vector<TrayMenuItem> items = {
        {"显示连接码", cmd_show},
        {"复制连接码", cmd_copy_code},
        {"更换连接码（随机）", cmd_change_code},
        {"复制身份指纹", cmd_copy_fingerprint},
        {},
        {"开机自动启动", cmd_autostart, autostart_installed},
        {"查看连接记录…", cmd_view_log},
        {"提示气泡：缩小（只留确认提示）", cmd_compact, compact},
    };
    if (!elevated) items.push_back({"以管理员身份重启（可操作任务管理器）", cmd_restart_elevated});
    items.push_back({});
    items.push_back({"设置访问密码…", cmd_set_password});
    items.push_back({"一键生成新密码", cmd_generate_password});
    items.push_back({"复制访问密码", cmd_copy_password});
    items.push_back({});
    items.push_back({"退出", cmd_exit});
    return items;
}

}  // namespace qv::host
