#include "channels/channel_routes.hpp"

#include "transfer/file_receiver.hpp"

namespace qv::host {

std::vector<StreamRoute> host_stream_routes(const ChannelDesktop& desktop) {
    return {
        {tag_input, [input = desktop.input](
                        ChannelStream channel) { return input_channel(std::move(channel), input, standard_output()); }},
        {tag_clipboard_text,
         [clipboard = desktop.clipboard](ChannelStream channel) {
             return clipboard_channel(std::move(channel), clipboard, standard_output());
         }},
        {tag_file,
         [files = desktop.files](ChannelStream channel) {
             return receive_file_channel(std::move(channel), files, standard_output());
         }},
        {tag_clip_files,
         [files = desktop.files](ChannelStream channel) {
             return receive_clip_batch_channel(std::move(channel), files, standard_output());
         }},
    };
}

}  // namespace qv::host
