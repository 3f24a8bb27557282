#pragma once
// Which code is where: the host that holds each connection code. Kept behind
// this interface so that several servers can later share one directory; the
// entries are plain values (a holder's number and address), not objects of
// one process.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/ip/address.hpp>

namespace qv::signal_server {

struct Registration {
    std::uint64_t holder = 0;  // the holding connection's number, unique on its server
    asio::ip::address source;  // where it came from
    bool operator==(const Registration&) const = default;
};

class CodeDirectory {
public:
    virtual ~CodeDirectory() = default;
    virtual std::optional<Registration> find(std::string_view code) const = 0;
    // Registers `code` for `entry`, replacing any earlier holder.
    virtual void hold(std::string_view code, Registration entry) = 0;
    // Frees `code` if `holder` still holds it (a holder replaced since frees nothing).
    virtual void release(std::string_view code, std::uint64_t holder) = 0;
    virtual std::size_t size() const = 0;
};

class InMemoryCodeDirectory final : public CodeDirectory {
public:
    std::optional<Registration> find(std::string_view code) const override;
    void hold(std::string_view code, Registration entry) override;
    void release(std::string_view code, std::uint64_t holder) override;
    std::size_t size() const override { return entries_.size(); }

private:
    std::unordered_map<std::string, Registration> entries_;
};

}  // namespace qv::signal_server
