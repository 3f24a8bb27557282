#pragma once
// Builds H.264 bitstream pieces bit by bit for the parser tests.
#include <cstdint>
#include <vector>

namespace qv::kernel::bitstream {

class BitWriter {
public:
    void bits(std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) bit((value >> i) & 1u);
    }
    void flag(bool on) { bit(on ? 1 : 0); }
    void ue(std::uint64_t value) {
        const std::uint64_t code = value + 1;
        unsigned length = 0;
        while ((code >> length) > 1) ++length;
        bits(0, length);
        bits(code, length + 1);
    }
    void se(std::int64_t value) {
        ue(value > 0 ? 2 * static_cast<std::uint64_t>(value) - 1 : 2 * static_cast<std::uint64_t>(-value));
    }

    // The RBSP with its stop bit, as one NAL unit (header first) with
    // emulation prevention inserted where the standard needs it.
    std::vector<std::uint8_t> nal(std::uint8_t header) const {
        BitWriter closed = *this;
        closed.bit(1);
        while (closed.count_ % 8 != 0) closed.bit(0);
        std::vector<std::uint8_t> out{header};
        int zeros = 0;
        for (std::uint8_t byte : closed.bytes_) {
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(unsigned b) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (count_ % 8));
        ++count_;
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t count_ = 0;
};

}  // namespace qv::kernel::bitstream
