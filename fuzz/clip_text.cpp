// Clipboard-text frames as they arrive on the clipboard stream: every frame
// taken is exactly what the writer makes of its text, and what is left is a
// true prefix of a frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "check.hpp"
#include "qv/proto/clip_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::proto;
    const qv::Bytes input(data, data + size);
    qv::Bytes buffer = input;
    const ClipTexts taken = take_clip_texts(buffer);

    qv::Bytes rewritten;
    for (const auto& text : taken.texts) {
        const auto frame = encode_clip_text(text);
        qv::fuzz::check(frame.has_value(), "a text read can be written");
        rewritten.insert(rewritten.end(), frame->begin(), frame->end());
    }
    qv::fuzz::check(rewritten.size() + buffer.size() == input.size(), "taken and left make up the input");
    qv::fuzz::check(std::ranges::equal(rewritten, std::span(input).first(rewritten.size())),
                    "frames write back to their bytes");
    if (!taken.error) {
        qv::fuzz::check(std::holds_alternative<NeedMore>(decode_clip_text(buffer)), "what is left needs more");
    }
    return 0;
}
