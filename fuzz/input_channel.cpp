// The host's input channel from what a viewer sent on "QVI1" (after the tag):
// the first input byte sets how many bytes each read brings (0: all at once),
// the rest is the stream. Records are applied chunk by chunk until an invalid
// one; each key stays held once however often it is pressed, and nothing is
// held once the stream is over.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "channels/input_channel.hpp"
#include "check.hpp"
#include "fake_kernel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = data[0] == 0 ? size : data[0];
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    qv::host::testing::fake_kernel().reset();
    qv::host::InputChannelState state(nullptr, {}, 1920, 1080);
    qv::Bytes pending;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const auto piece = input.subspan(at, std::min(chunk, input.size() - at));
        pending.insert(pending.end(), piece.begin(), piece.end());
        if (state.apply_records(pending)) break;
        qv::fuzz::check(pending.size() < 5, "only an incomplete record waits");
    }
    std::set<std::uint16_t> held;
    for (const auto& key : state.held_keys()) qv::fuzz::check(held.insert(key.vk).second, "a key is held once");
    state.release_held();
    qv::fuzz::check(state.held_keys().empty() && state.held_buttons() == 0, "nothing is held after the end");
    return 0;
}
