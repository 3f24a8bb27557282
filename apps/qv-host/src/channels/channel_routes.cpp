#include "channels/channel_routes.hpp"

#include "channels/clipboard_channel.hpp"
#include "channels/input_channel.hpp"
#include "transfer/file_receiver.hpp"

namespace qv::host {

std::span<const StreamRoute> host_stream_routes() {
    static const StreamRoute routes[] = {
        {tag_input,
         [](ChannelStream channel) {
             return input_channel(std::move(channel), system_input_desktop(), standard_output());
         }},
        {tag_clipboard_text,
         [](ChannelStream channel) {
             return clipboard_channel(std::move(channel), system_clipboard(), standard_output());
         }},
        {tag_file,
         [](ChannelStream channel) {
             return receive_file_channel(std::move(channel), system_file_desk(), standard_output());
         }},
        {tag_clip_files,
         [](ChannelStream channel) {
             return receive_clip_batch_channel(std::move(channel), system_file_desk(), standard_output());
         }},
    };
    return routes;
}

}  // namespace qv::host
