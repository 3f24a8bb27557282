// The viewer's incoming streams from what a host sent: a "QVFL" file, a
// "QVCP" batch or a "QVCQ" question with its batch, tag included. The first
// input byte sets how many bytes each read brings (0: all at once); the
// question is answered yes. Whatever arrives, nothing but complete files
// stays in the receive folder, never a ".part".
#include <cstddef>
#include <cstdint>
#include <span>

#include "files/incoming_streams.hpp"
#include "peer_stream.hpp"
#include "received_folder.hpp"
#include "scratch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::viewer;
    auto stream = qv::fuzz::peer_stream(std::span(data, size));
    IncomingSetup setup;
    const auto nothing = [](std::string_view) {};
    setup.out = ViewerOutput{nothing, nothing};
    setup.desktop.notify = [](std::string_view, std::string_view) {};
    setup.desktop.set_clipboard_files = [](std::span<const std::string>) { return true; };
    setup.desktop.picture_window = [] { return PictureWindow::Visible; };
    setup.folder = qv::fuzz::scratch_folder().path("received");
    setup.ask_before_clip_files = [] { return false; };
    setup.ask = [](BannerRequest request) {
        request.sender.send(BannerDecision::Accept);
        return true;
    };
    setup.answer_limit = std::chrono::milliseconds(200);
    (void)qv::testing::run_task(handle_incoming_stream(stream.ours(), setup));
    qv::fuzz::check_no_part_file_left(setup.folder);
    return 0;
}
