/*
 * Words the notice for a host met for the first time, in one text for a recorded fingerprint and
 * one for a failed recording, and passes a finished text to a box.
 */
#include "ui/first_connection_notice.hpp"

#include <utility>

#include <fmt/format.h>

namespace qv::viewer {

std::string first_connection_message(std::string_view fingerprint_text) {
    return fmt::format(
        "第一次连到这台被控端。\n\n它的身份指纹是：\n{}\n\n已经把它记下来了（下次指纹不同会明确提示）。\n"
        "请和被控端托盘「显示连接码」里的指纹核对 —— 必须完全一致。",
        fingerprint_text);
}

std::string unremembered_host_message(std::string_view fingerprint_text, std::string_view why) {
    return fmt::format(
        "第一次连到这台被控端。\n\n它的身份指纹是：\n{}\n\n没能把它记下来：{}\n下次连接还会把它当作第一次见到。\n"
        "请和被控端托盘「显示连接码」里的指纹核对 —— 必须完全一致。",
        fingerprint_text, why);
}

void first_connection_notice_task(std::string_view message, const NoticeBox& box) {
    // An empty `box` would throw std::bad_function_call here.
    box(first_connection_caption, message);
}

}  // namespace qv::viewer
