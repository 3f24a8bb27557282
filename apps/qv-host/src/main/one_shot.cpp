/*
 * Carries out the commands that do one job and end the program, reporting through HostOutput and
 * returning a StepOutcome. credential_commands and autostart_commands look for their own options
 * and return nothing when these are absent, so start-up carries on. reset_identity looks for no
 * option and acts whenever it is called, so the caller decides. Expected failures are printed and
 * become exit_failed, while errors in making or saving an identity are returned for the top level
 * to show.
 */
#include "main/one_shot.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/backup_name.hpp"
#include "base/log_targets.hpp"
#include "main/option_checks.hpp"
#include "qv/auth/cred.hpp"
#include "qv/core/log.hpp"
#include "qv/media_kernel.h"
#include "qv/net/identity.hpp"
#include "system/autostart.hpp"

namespace qv::host {

std::string version_line() { return fmt::format("qv-host 6.0.7 (ABI v{})", QV_KERNEL_ABI_VERSION); }

StepOutcome credential_commands(ArgSpan args, const fs::path& credential_path, const HostOutput& output) {
    if (const auto password = arg_value(args, "--set-password")) {
        // Given as the viewer's user gives it: white space at either end is not part of it.
        auto usable = auth::usable_password(*password);
        // Each step runs only if the one before it succeeded, and the first error is passed along
        // into `saved`. A password that is not usable therefore never touches the credential file.
        auto credential = usable ? auth::derive_credential(*usable) : std::unexpected(usable.error());
        Result<void, auth::CredError> saved =
            credential ? auth::save_credential(credential_path, *credential) : std::unexpected(credential.error());
        if (!saved) {
            output.eprint(fmt::format("设置访问密码失败：{}", auth::display_cred_error(saved.error())));
            return exit_failed;
        }
        output.print(fmt::format("访问密码已设置：{}", path_text(credential_path)));
        return exit_ok;
    }
    // Reached only without --set-password, which returns above in both its outcomes.
    if (flag_present(args, "--clear-password")) {
        auto removed = auth::remove_credential(credential_path);
        if (!removed) {
            output.eprint(fmt::format("清除访问密码失败：{}", auth::display_cred_error(removed.error())));
            return exit_failed;
        }
        // False means there was no credential to remove. That is still exit_ok, so a script may
        // clear the password twice and get 0 both times.
        output.print(*removed ? fmt::format("访问密码已清除（{}）", path_text(credential_path))
                              : std::string("本来就没有设置访问密码"));
        return exit_ok;
    }
    return std::nullopt;
}

StepOutcome reset_identity(const fs::path& identity_path, const HostOutput& output) {
    // Without an identity there is nothing to keep: the new one is made all the same.
    const auto kept = set_aside(identity_path, unix_seconds_now());
    // `kept` has three outcomes: an error, success with no old file, or success with the backup's
    // path. On an error nothing new is generated, because saving would then write over the
    // identity that is still in place.
    if (!kept) {
        output.eprint(fmt::format("备份旧身份失败：{}（没能移到 {}；旧身份还在，没有生成新身份）",
                                  os_error_text(kept.error().code), path_text(kept.error().path)));
        return exit_failed;
    }
    if (*kept) output.print(fmt::format("旧身份已留底：{}", path_text(**kept)));
    auto identity = net::generate_identity();
    if (!identity) return std::unexpected(identity.error());
    // The old identity has already been moved aside here, so if saving fails it is found under the
    // backup name printed above.
    if (auto saved = net::save_identity(*identity, identity_path); !saved) return std::unexpected(saved.error());
    output.print(fmt::format("已生成新身份：{}", path_text(identity_path)));
    output.print(fmt::format("新的身份指纹：{}", net::fingerprint_text(net::identity_fingerprint(*identity))));
    output.print("注意：控制端会把这台机器当成一台新机器（需要重新确认指纹）。");
    return exit_ok;
}

namespace {

// What the user would otherwise learn only at the next log-on.
std::vector<std::string> install_startup_notes(ArgSpan args) {
    // autostart_args takes the arguments without the program path, while unused_startup_options
    // below wants them with it.
    const Args kept = autostart_args(arguments_after_program(args));
    std::vector<std::string> notes;
    if (const Args unused = unused_startup_options(args, kept); !unused.empty()) {
        notes.push_back(fmt::format("开机自启：登录时启动的被控端不会用这些选项：{}", fmt::join(unused, "、")));
    }
    if (std::ranges::find(kept, "--new-code") != kept.end()) {
        notes.push_back("开机自启：带着 --new-code，被控端每次登录都会换一个新的连接码（不想这样就去掉它再注册一次）");
    }
    return notes;
}

}  // namespace

StepOutcome autostart_commands(ArgSpan args, const HostServices& services, const fs::path& log_path) {
    const bool install = flag_present(args, "--install-startup");
    if (!install && !flag_present(args, "--uninstall-startup")) return std::nullopt;
    const std::string done_line = fmt::format("开机自启：{}", install ? "已注册" : "已移除");
    // Worked out before any elevation, because both ways to success, through the elevated copy or
    // in this process, print the same notes.
    const std::vector<std::string> notes = install ? install_startup_notes(args) : std::vector<std::string>{};
    const auto print_done = [&] {
        services.output.print(done_line);
        for (const std::string& note : notes) services.output.print(note);
    };
    const Args after = arguments_after_program(args);
    // The copy gets the same arguments and so arrives in this function too; being elevated, it
    // skips this block and does the work below. When elevation is not allowed, this instance goes
    // straight to the work with the rights it has.
    if (!services.is_elevated() && services.elevation_allowed()) {
        const winui::WaitedCopy copy = services.run_host_elevated_waiting(after);
        switch (copy.state) {
        case winui::WaitedCopy::State::ended:
            if (copy.exit_code == exit_ok) {
                print_done();
            } else {
                services.output.eprint(fmt::format("开机自启：管理员权限的副本没有办成（退出码 {}），原因见日志 {}",
                                                   copy.exit_code, path_text(log_path)));
            }
            // The copy's code is passed on unchanged, so a caller sees the same result as if this
            // instance had done the work: 0 stays 0, 1 stays 1.
            return copy.exit_code;
        case winui::WaitedCopy::State::still_running:
            services.output.eprint(
                fmt::format("开机自启：管理员权限的副本 {} 分钟内没有结束（也许在等人关掉它的提示框），不再等它；"
                            "它做了什么见日志 {}",
                            elevated_copy_wait.count(), path_text(log_path)));
            return exit_failed;
        // No copy was started, so nothing has been done yet; leave the switch and try without
        // elevation.
        case winui::WaitedCopy::State::not_started: break;
        }
        services.output.eprint(
            install ? "未获得管理员权限：开机自启只能退回注册表方式（开机时会弹一次 UAC）"
                    : "未获得管理员权限：只能以普通权限移除开机自启（以最高权限注册的开机任务可能删不掉）");
    }
    // Also to the log: an elevated copy has no console, and its log is where
    // the instance that started it sends the user.
    const bool done = install ? services.install_autostart(autostart_args(after)) : services.uninstall_autostart();
    if (!done) {
        const std::string failed_line =
            fmt::format("开机自启：{}", install ? "注册失败（可能需要权限）" : "移除失败（本来就没注册？）");
        log::error(log_targets::host, "{}", failed_line);
        services.output.eprint(failed_line);
        return exit_failed;
    }
    log::info(log_targets::host, "{}", done_line);
    for (const std::string& note : notes) log::info(log_targets::host, "{}", note);
    print_done();
    return exit_ok;
}

}  // namespace qv::host
