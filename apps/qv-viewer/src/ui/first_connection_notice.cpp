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

std::string damaged_list_remark(std::size_t skipped, std::string_view copy) {
    if (skipped == 0) {
        return fmt::format("注意：已知被控端列表损坏了，读不出来，已重建；原文件已留底到 {}。", copy);
    }
    return fmt::format(
        "注意：已知被控端列表损坏了，其中 {} 条记录读不出，比对时没算它们（这台被控端也许就在其中）。"
        "原文件已留底到 {}。",
        skipped, copy);
}

void first_connection_notice_task(std::string_view message, const NoticeBox& box) {
    box(first_connection_caption, message);
}

}  // namespace qv::viewer
