#pragma once
// The file offer that announces one file on a stream, directly before its
// bytes: u16 name length, the UTF-8 name, u64 size, all little-endian.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"
#include "qv/proto/need_more.hpp"

namespace qv::proto {

inline constexpr std::size_t max_offer_name_bytes = 255;
inline constexpr std::uint64_t max_offer_file_size = 524'288'000;  // 500 MiB
// 2 + 255 + 8: a buffer of more bytes than this without an offer holds none.
inline constexpr std::size_t max_file_offer_size = 2 + max_offer_name_bytes + 8;

struct FileOffer {
    std::string name;
    std::uint64_t size = 0;
    // Bytes the record took from the front of the buffer; the file's content follows.
    std::size_t consumed = 0;

    bool operator==(const FileOffer&) const = default;
};

// A name of 0 or more than 255 bytes, a name that is not UTF-8, a file above 500 MiB.
enum class FileOfferError { NameLength, NameNotUtf8, TooLarge };

std::string display(FileOfferError error);
inline Error to_error(FileOfferError error) { return Error(display(error)); }

using FileOfferParse = std::variant<NeedMore, FileOffer, FileOfferError>;

// Looks at the front of `buffer` only; never fails just because bytes are missing.
FileOfferParse parse_file_offer(std::span<const std::uint8_t> buffer);

// The record for a file `name` of `size` bytes, after the same bounds checks
// the reader applies.
Result<Bytes, FileOfferError> encode_file_offer(std::string_view name, std::uint64_t size);

}  // namespace qv::proto
