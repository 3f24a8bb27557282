#pragma once
// How an encoder transform frames its NAL units, decided once per transform,
// and the rewrite of its outputs into Annex-B access units.
//
// Looking at each sample's first bytes is not enough: a length-prefixed unit
// of 1 byte starts with 00 00 00 01 and one of 256..511 bytes with 00 00 01,
// both of which read as start codes. So the framing is fixed by the first
// output of a transform: a complete, exact length-prefixed parse wins; else
// a leading start code means Annex-B.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::kernel {

enum class NalFraming { unknown, annex_b, length_prefixed };

// True when `data` is a sequence of 4-byte big-endian lengths and units that
// ends exactly at its end (no zero length, nothing left over).
bool parses_as_length_prefixed(const std::uint8_t* data, std::size_t size);

// Appends 00 00 00 01 and each complete unit of length-prefixed `data` to
// `out`; stops at a zero length or a unit that would end past the data.
// Returns the number of units appended.
std::size_t append_length_prefixed_as_annex_b(const std::uint8_t* data, std::size_t size,
                                              std::vector<std::uint8_t>& out);

class NalFramer {
public:
    // The Annex-B access unit of one output in `out` (cleared first); false
    // when the output yields no packet.
    bool to_annex_b(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);
    NalFraming framing() const { return framing_; }

private:
    NalFraming framing_ = NalFraming::unknown;
};

}  // namespace qv::kernel
