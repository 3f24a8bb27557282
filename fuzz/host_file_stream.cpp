// The host's receiving of a "QVFL" file or a "QVCP" batch from what a viewer
// sent (after the tag): the first input byte picks the stream, the rest is
// the peer's bytes. Whatever arrives, nothing but complete files stays in
// the receive folder, never a ".part".
#include <cstddef>
#include <cstdint>
#include <span>

#include "peer_stream.hpp"
#include "received_folder.hpp"
#include "scratch_file.hpp"
#include "transfer/file_receiver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  const bool batch = (data[0] & 1) != 0;
  auto stream = qv::fuzz::peer_stream(std::span(data + 1, size - 1));
  const qv::fs::path folder = qv::fuzz::scratch_folder().path("received");
  qv::host::FileDesk desk;
  desk.notify = [](std::string_view, std::string_view) {};
  desk.set_clipboard_files = [](const std::vector<std::string> &) {
    return true;
  };
  desk.receive_folder = [folder] { return folder; };
  auto nothing = [](std::string_view) {};
  const qv::host::HostOutput output{nothing, nothing};
  if (batch) {
    qv::testing::run_task(
        qv::host::receive_clip_batch(stream.ours(), desk, output));
  } else {
    qv::testing::run_task(
        qv::host::receive_file_stream(stream.ours(), desk, output));
  }
  qv::fuzz::check_no_part_file_left(folder);
  return 0;
}
