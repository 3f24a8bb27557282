#include "qv/winui/build_check.hpp"

#include <fmt/format.h>

#include "qv/winui/build_settings.hpp"

namespace qv::winui {

BuildWarning build_check_warning(std::uint32_t build) {
    const std::string reason =
        build == 0 ? std::string("无法识别当前系统版本") : fmt::format("检测到当前系统较旧（build {}）", build);
    std::string text = "此版本的 Quillvane 2 需要 Windows 10 1803 及以上。\n\n";
    text += reason;
    text += "，无法运行。\n";
    text += fmt::format(
        "Windows 7、Windows Server 2008 R2、Windows Server 2012 和 Windows 8.1 的用户，"
        "请改为下载「{}」的安装包（文件名带 {}）。\n\n",
        build_settings::compat_edition, build_settings::compat_installer_marker);
    text += "下载地址：";
    text += build_settings::download_page;
    return {"Quillvane 2 — 系统版本过低", std::move(text)};
}

}  // namespace qv::winui
