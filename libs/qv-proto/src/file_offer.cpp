#include "qv/proto/file_offer.hpp"

#include <fmt/format.h>

#include "qv/core/utf.hpp"

namespace qv::proto {

std::string display(FileOfferError error) {
    switch (error) {
    case FileOfferError::NameLength: return fmt::format("文件名超长（>{} 字节）或为空", max_offer_name_bytes);
    case FileOfferError::NameNotUtf8: return "文件名不是有效的 UTF-8 文本";
    case FileOfferError::TooLarge: return fmt::format("文件过大（>{} 字节）", max_offer_file_size);
    }
    return {};
}

FileOfferParse parse_file_offer(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < 2) return NeedMore{};
    const std::size_t name_len = get_u16_le(buffer);
    if (name_len == 0 || name_len > max_offer_name_bytes) return FileOfferError::NameLength;
    const std::size_t record_len = name_len + 10;
    if (buffer.size() < record_len) return NeedMore{};
    const std::string_view name(reinterpret_cast<const char*>(buffer.data() + 2), name_len);
    if (!is_valid_utf8(name)) return FileOfferError::NameNotUtf8;
    const std::uint64_t size = get_u64_le(buffer.subspan(2 + name_len));
    if (size > max_offer_file_size) return FileOfferError::TooLarge;
    return FileOffer{std::string(name), size, record_len};
}

Result<Bytes, FileOfferError> encode_file_offer(std::string_view name, std::uint64_t size) {
    if (name.empty() || name.size() > max_offer_name_bytes) return std::unexpected(FileOfferError::NameLength);
    if (!is_valid_utf8(name)) return std::unexpected(FileOfferError::NameNotUtf8);
    if (size > max_offer_file_size) return std::unexpected(FileOfferError::TooLarge);
    Bytes record;
    record.reserve(name.size() + 10);
    put_u16_le(record, static_cast<std::uint16_t>(name.size()));
    record.insert(record.end(), name.begin(), name.end());
    put_u64_le(record, size);
    return record;
}

}  // namespace qv::proto
