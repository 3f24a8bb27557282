#pragma once
// The lab's stand-in for the signalling server's candidate exchange: both
// peers run on one machine (in different network namespaces), so they swap
// candidate lists through files in a shared folder. Everything else, the
// punch, TCP simultaneous open and QUIC, goes over the lab's network.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/net/tcppunch.hpp"

namespace qv::natlab {

namespace fs = std::filesystem;
using net::Candidate;

inline void write_candidates(const fs::path& file, const std::vector<Candidate>& list) {
    const fs::path partial = file.string() + ".partial";
    {
        std::ofstream out(partial);
        for (const auto& c : list) out << c.kind << ' ' << c.addr << ' ' << c.port << ' ' << c.prio << '\n';
    }
    fs::rename(partial, file);  // the reader never sees half a list
}

inline std::optional<std::vector<Candidate>> read_candidates(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::vector<Candidate> list;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Candidate c;
        if (fields >> c.kind >> c.addr >> c.port >> c.prio) list.push_back(c);
    }
    return list;
}

inline std::optional<std::vector<Candidate>> wait_for_candidates(const fs::path& file, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto list = read_candidates(file)) return list;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

class FileSignalling final : public net::TcpPunchSignalling {
public:
    FileSignalling(fs::path ours, fs::path theirs) : ours_(std::move(ours)), theirs_(std::move(theirs)) {}

    asio::awaitable<Result<void>> send_candidates(const std::vector<Candidate>& list) override {
        write_candidates(ours_, list);
        co_return Result<void>{};
    }

    asio::awaitable<Read> read(std::chrono::milliseconds wait) override {
        auto executor = co_await asio::this_coro::executor;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            if (!delivered_) {
                if (auto list = read_candidates(theirs_)) {
                    delivered_ = true;
                    co_return Read{Read::Kind::Candidates, std::move(*list)};
                }
            }
            asio::steady_timer pause(executor, std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return Read{};
    }

    asio::awaitable<Result<void>> send_established(std::string_view path, std::uint32_t rtt_ms) override {
        established = std::string(path) + " " + std::to_string(rtt_ms);
        co_return Result<void>{};
    }

    std::string established;

private:
    fs::path ours_;
    fs::path theirs_;
    bool delivered_ = false;
};

}  // namespace qv::natlab
