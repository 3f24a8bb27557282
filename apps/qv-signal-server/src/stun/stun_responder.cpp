#include "stun/stun_responder.hpp"

#include <array>
#include <atomic>
#include <list>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "limits/token_bucket.hpp"
#include "qv/net/address.hpp"
#include "stun/binding_response.hpp"

namespace qv::signal_server {

namespace detail {

// A bucket per source; the least recently seen sources are forgotten first.
class SourceBuckets {
public:
    using Clock = TokenBucket::Clock;

    explicit SourceBuckets(const limits::StunLimits& limits) : limits_(limits) {}

    TokenBucket& of(const asio::ip::address& source, Clock::time_point now) {
        if (const auto it = buckets_.find(source); it != buckets_.end()) {
            by_use_.splice(by_use_.end(), by_use_, it->second.use);
            return it->second.bucket;
        }
        if (!buckets_.empty() && buckets_.size() >= limits_.sources_kept) {
            buckets_.erase(by_use_.front());
            by_use_.pop_front();
        }
        by_use_.push_back(source);
        const auto placed = buckets_.emplace(
            source, Entry{TokenBucket(limits_.per_source_rate, limits_.per_source_burst, now), std::prev(by_use_.end())});
        return placed.first->second.bucket;
    }

private:
    struct Entry {
        TokenBucket bucket;
        std::list<asio::ip::address>::iterator use;
    };
    limits::StunLimits limits_;
    std::map<asio::ip::address, Entry> buckets_;
    std::list<asio::ip::address> by_use_;  // least recently seen first
};

}  // namespace detail

class StunResponder::Impl {
public:
    Impl(asio::ip::udp::socket socket, LogSink log, limits::StunLimits limits, NowSource now)
        : strand_(asio::make_strand(socket.get_executor())),
          socket_(std::move(socket)),
          log_(std::move(log)),
          limits_(limits),
          now_(std::move(now)),
          total_(limits.total_rate, limits.total_burst, now_()),
          sources_(limits) {
        // Answers that cannot leave at once are dropped rather than wait.
        asio::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    asio::awaitable<void> loop();

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    LogSink log_;
    limits::StunLimits limits_;
    NowSource now_;
    TokenBucket total_;
    detail::SourceBuckets sources_;

    std::atomic<std::uint64_t> answered_{0};
    std::atomic<std::uint64_t> malformed_{0};
    std::atomic<std::uint64_t> source_limited_{0};
    std::atomic<std::uint64_t> total_limited_{0};
    std::atomic<std::uint64_t> send_failed_{0};
};

asio::awaitable<void> StunResponder::Impl::loop() {
    // One buffer for every datagram: a request longer than this is no client's.
    std::array<std::uint8_t, 1500> buffer{};
    asio::ip::udp::endpoint from;
    for (;;) {
        asio::error_code ec;
        const auto size = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (!socket_.is_open() || ec == asio::error::operation_aborted) break;
        // Other receive errors (an ICMP error reported on the socket, a
        // truncated datagram) concern one datagram, not the socket.
        if (ec && ec != asio::error::message_size) continue;
        if (ec) {
            ++malformed_;
            continue;
        }
        const auto answer = binding_response(std::span(buffer).first(size), from, limits_.answer_growth);
        if (!answer) {
            ++malformed_;
            continue;
        }
        // The source's own rate first: one flooding source must not use up
        // everyone's share.
        const auto now = now_();
        if (!sources_.of(qv::net::network_of(from.address()), now).try_take(1, now)) {
            ++source_limited_;
            continue;
        }
        if (!total_.try_take(1, now)) {
            ++total_limited_;
            continue;
        }
        // A UDP send does not wait for the peer; one that cannot go now is lost
        // like any datagram.
        socket_.send_to(asio::buffer(answer->view().data(), answer->size), from, 0, ec);
        if (ec) {
            ++send_failed_;
        } else {
            ++answered_;
        }
    }
}

StunResponder::StunResponder(asio::ip::udp::socket socket, LogSink log, limits::StunLimits limits, NowSource now)
    : impl_(std::make_shared<Impl>(std::move(socket), std::move(log), limits, std::move(now))) {}

StunResponder::~StunResponder() = default;

asio::awaitable<void> StunResponder::run() {
    try {
        if (impl_->log_) {
            asio::error_code ec;
            const auto local = impl_->socket_.local_endpoint(ec);
            if (!ec) impl_->log_(fmt::format("STUN 应答：{}", fmt::streamed(local)));
        }
        auto running = asio::co_spawn(impl_->strand_, impl_->loop(), asio::use_awaitable);
        co_await std::move(running);
    } catch (...) {
        // The loop ends only on close; nothing of it may escape.
    }
}

void StunResponder::close() {
    asio::post(impl_->strand_, [impl = impl_] {
        asio::error_code ignored;
        impl->socket_.close(ignored);
    });
}

StunCounters StunResponder::counters() const {
    return {impl_->answered_.load(), impl_->malformed_.load(), impl_->source_limited_.load(),
            impl_->total_limited_.load(), impl_->send_failed_.load()};
}

}  // namespace qv::signal_server
