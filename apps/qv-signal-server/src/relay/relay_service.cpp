/*
 * Joins two TCP connections that present the same token and copies bytes between them until both
 * directions end, one fails or the relay goes idle. The first to arrive parks its socket in
 * waiting_ and sleeps; the second takes that socket over and runs the whole relay inside its own
 * serve(), so the first one's serve() returns while its connection lives on. The coroutines share
 * one strand, which lets the limits, maps and lists go without locks, but closed_ has to be tested
 * again after a wait. Closing works through stop functions that live connections register.
 */
#include "relay/relay_service.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "limits/log_digest.hpp"
#include "limits/token_bucket.hpp"
#include "qv/net/address.hpp"
#include "relay/relay_tokens.hpp"

namespace qv::signal_server {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Indexed by the RelayRefusal value, so the order has to follow that enum. One entry too many does
// not compile, but one too few leaves an empty text.
constexpr std::array<std::string_view, relay_refusal_kinds> refusal_texts = {
    "closing", "busy", "source busy", "bad line", "slow line", "unknown token", "role taken", "no partner"};

// A paced copy looks at the clock again at least this often, so that a clock
// other than the system's (the tests') is followed.
constexpr std::chrono::milliseconds pace_look = std::chrono::milliseconds(100);

}  // namespace

std::string_view relay_refusal_text(RelayRefusal refusal) { return refusal_texts[static_cast<std::size_t>(refusal)]; }

class RelayService::Impl {
public:
    // tokens_ and total_rate_ are built from the members limits_ and now_, the parameter now being
    // moved from by then; both members must stay declared ahead of them.
    Impl(asio::any_io_executor executor, LogSink log, limits::RelayLimits limits, NowSource now)
        : strand_(asio::make_strand(executor)),
          log_(std::move(log)),
          limits_(limits),
          now_(std::move(now)),
          tokens_(limits_, now_),
          total_rate_(static_cast<double>(limits_.total_rate_bytes), static_cast<double>(limits_.total_burst_bytes),
                      now_()) {}

    asio::awaitable<void> serve(tcp::socket socket, std::string received, asio::ip::address address);
    void stop_all();

    asio::strand<asio::any_io_executor> strand_;
    LogSink log_;
    limits::RelayLimits limits_;
    NowSource now_;
    RelayTokens tokens_;

    // Atomic because counters() reads them, and issue_token() bumps the first two, without
    // entering the strand.
    std::atomic<std::uint64_t> tokens_issued_{0};
    std::atomic<std::uint64_t> tokens_refused_{0};
    std::atomic<std::uint64_t> handshakes_now_{0};
    std::atomic<std::uint64_t> relays_now_{0};
    std::atomic<std::uint64_t> relays_opened_{0};
    std::atomic<std::uint64_t> bytes_relayed_{0};
    std::array<std::atomic<std::uint64_t>, relay_refusal_kinds> refused_{};

private:
    struct SourceCounts {
        std::size_t handshakes = 0;
        std::size_t relay_ends = 0;
    };
    // A hand-shake waiting for its partner. It lives in the waiting
    // coroutine's frame; the partner takes its socket and wakes it.
    struct Waiting {
        tcp::socket* socket;
        std::string* pending;  // bytes after its line
        asio::ip::address source;
        asio::steady_timer* timer;
        // Tells the woken waiter that its socket is gone and its entry erased; a cancelled timer
        // alone could also mean that the service is closing.
        bool taken = false;
    };
    struct End {
        tcp::socket socket;
        std::string pending;  // bytes that came after its line, for the other end
        asio::ip::address source;
    };
    // Lives in run_relay()'s frame and is shared by reference with both pumps, the idle watch and
    // a Stopper, so it must stay in place until they are done.
    struct Relay {
        Relay(std::array<End, 2> ends_, TokenBucket rate_, asio::any_io_executor executor)
            : ends(std::move(ends_)), rate(rate_), timers{asio::steady_timer(executor), asio::steady_timer(executor)} {}
        std::array<End, 2> ends;
        // One bucket for both directions: the limit holds for their sum.
        TokenBucket rate;
        std::array<asio::steady_timer, 2> timers;  // pacing, one per direction
        std::array<std::uint64_t, 2> bytes{};      // from each end
        TokenBucket::Clock::time_point last_byte;
        bool aborted = false;
        // The flag is needed besides the cancel: cancelling ends only the timer wait in progress,
        // and pace() would otherwise start the next one. Closing the sockets fails the pending
        // reads and writes, after which a pump may call abort() again to no effect.
        void abort() {
            aborted = true;
            for (auto& end : ends) {
                asio::error_code ignored;
                end.socket.close(ignored);
            }
            for (auto& timer : timers) timer.cancel();
        }
    };

    // Counts one connection against the totals and its source while it lives.
    class Slot {
    public:
        Slot(Impl& impl, asio::ip::address source, bool relay_end) : impl_(impl), source_(source), relay_end_(relay_end) {
            auto& counts = impl_.sources_[source_];
            (relay_end_ ? counts.relay_ends : counts.handshakes) += 1;
            if (!relay_end_) {
                ++impl_.handshakes_;
                ++impl_.handshakes_now_;
            }
        }
        // The constructor made the entry, so find() hits. Erasing it when both counts reach zero
        // keeps sources_ to the sources that are connected now.
        ~Slot() {
            const auto it = impl_.sources_.find(source_);
            auto& count = relay_end_ ? it->second.relay_ends : it->second.handshakes;
            --count;
            if (it->second.handshakes == 0 && it->second.relay_ends == 0) impl_.sources_.erase(it);
            if (!relay_end_) {
                --impl_.handshakes_;
                --impl_.handshakes_now_;
            }
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        Impl& impl_;
        asio::ip::address source_;
        bool relay_end_;
    };

    // What close() does to one live connection, registered while it lives.
    class Stopper {
    public:
        Stopper(Impl& impl, std::function<void()> stop) : impl_(impl) {
            it_ = impl_.stoppers_.insert(impl_.stoppers_.end(), std::move(stop));
        }
        ~Stopper() { impl_.stoppers_.erase(it_); }
        Stopper(const Stopper&) = delete;
        Stopper& operator=(const Stopper&) = delete;

    private:
        Impl& impl_;
        // A list keeps this valid while other connections register and leave.
        std::list<std::function<void()>>::iterator it_;
    };

    void refuse(RelayRefusal refusal) { ++refused_[static_cast<std::size_t>(refusal)]; }
    void log(std::string_view line) const {
        if (log_) log_(line);
    }
    // Looks up with find(), since operator[] would leave an entry that no Slot erases.
    std::size_t handshakes_of(const asio::ip::address& source) const {
        const auto it = sources_.find(source);
        return it == sources_.end() ? 0 : it->second.handshakes;
    }
    std::size_t relay_ends_of(const asio::ip::address& source) const {
        const auto it = sources_.find(source);
        return it == sources_.end() ? 0 : it->second.relay_ends;
    }

    asio::awaitable<RelayLine> read_rest(tcp::socket& socket, std::string& received);
    asio::awaitable<void> run_relay(std::string token_digest, End host, End viewer);
    asio::awaitable<void> pump(Relay& relay, std::size_t from);
    asio::awaitable<bool> pace(Relay& relay, std::size_t from, std::size_t bytes);
    asio::awaitable<void> watch_idle(Relay& relay);

    // On the strand only:
    bool closed_ = false;
    std::size_t handshakes_ = 0;
    std::size_t relays_ = 0;
    std::map<asio::ip::address, SourceCounts> sources_;
    std::unordered_map<std::string, Waiting*> waiting_;
    std::list<std::function<void()>> stoppers_;
    TokenBucket total_rate_;
};

asio::awaitable<RelayLine> RelayService::Impl::read_rest(tcp::socket& socket, std::string& received) {
    // Never more than the longest line at once: bytes past the line are the
    // partner's and are kept, but a stranger gets no more memory than that.
    std::string chunk(limits_.line_max, '\0');
    for (;;) {
        asio::error_code ec;
        const auto size =
            co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        // serve() sees an incomplete line and counts it as slow_line, the same as when the time
        // runs out.
        if (ec) co_return RelayLine{};  // ended before the line did
        // An incomplete line is shorter than line_max, so received stays below twice that: with
        // 64, at most 63 + 64 = 127 bytes.
        received.append(chunk, 0, size);
        auto line = read_relay_line(received, limits_.line_max);
        if (line.status != RelayLine::Status::incomplete) co_return line;
    }
}

asio::awaitable<void> RelayService::Impl::serve(tcp::socket socket, std::string received, asio::ip::address address) {
    // Refusals first and cheap: the socket closes as this returns.
    if (closed_) {
        refuse(RelayRefusal::closing);
        co_return;
    }
    // The per-source limits count by what network_of() returns, so addresses it maps to the same
    // value share one allowance.
    const auto source = qv::net::network_of(address);
    if (handshakes_ >= limits_.handshakes_total) {
        refuse(RelayRefusal::busy);
        co_return;
    }
    if (handshakes_of(source) >= limits_.handshakes_per_source) {
        refuse(RelayRefusal::source_busy);
        co_return;
    }
    // Optional so that the hand-shake can be given back when the relay starts, while this
    // coroutine goes on for as long as the relay does.
    std::optional<Slot> slot;
    slot.emplace(*this, source, false);
    asio::steady_timer timer(strand_);
    // Declared after the timer, so it unregisters before the things it refers to are destroyed.
    // Closing the socket or cancelling the timer wakes whichever wait is current, and the code
    // after that wait finds closed_ set.
    Stopper stopper(*this, [&socket, &timer] {
        asio::error_code ignored;
        socket.close(ignored);
        timer.cancel();
    });

    auto line = read_relay_line(received, limits_.line_max);
    if (line.status == RelayLine::Status::incomplete) {
        timer.expires_after(limits_.line_time);
        auto reading = read_rest(socket, received);
        auto expiring = timer.async_wait(asio::use_awaitable);
        // The || cancels the loser and waits for it to finish, so received is no longer being
        // written below. If the timer wins, line keeps its incomplete status and falls through to
        // slow_line.
        auto outcome = co_await (std::move(reading) || std::move(expiring));
        if (outcome.index() == 0) line = std::get<0>(std::move(outcome));
    }
    // The wait above gave close() room to run; tested before the line itself so that a stop is not
    // counted as slow_line.
    if (closed_) {
        refuse(RelayRefusal::closing);
        co_return;
    }
    if (line.status == RelayLine::Status::bad) {
        refuse(RelayRefusal::bad_line);
        co_return;
    }
    if (line.status == RelayLine::Status::incomplete) {
        refuse(RelayRefusal::slow_line);
        co_return;
    }
    switch (tokens_.claim(line.token, line.role)) {
    case RelayTokens::Claim::accepted:
        break;
    case RelayTokens::Claim::unknown:
        refuse(RelayRefusal::unknown_token);
        co_return;
    case RelayTokens::Claim::role_taken:
        refuse(RelayRefusal::role_taken);
        co_return;
    }
    // After "QVRELAY abc host\nXY" the length is 17 and pending is "XY", which pump() sends to the
    // other end before it reads more.
    std::string pending = received.substr(line.length);
    received = {};

    const auto partner = waiting_.find(line.token);
    if (partner == waiting_.end()) {
        // The first of the two: wait for the other, who takes this socket.
        Waiting waiting{&socket, &pending, source, &timer};
        waiting_.emplace(line.token, &waiting);
        timer.expires_after(limits_.partner_wait);
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Tested before closed_ and the erase: the partner has already removed the entry and moved
        // the socket, even if the timer expired by itself just then.
        if (waiting.taken) co_return;
        waiting_.erase(line.token);
        if (closed_) {
            refuse(RelayRefusal::closing);
            co_return;
        }
        refuse(RelayRefusal::no_partner);
        log(fmt::format("中继 {}：对端 {} 秒内未到", log_digest(line.token),
                        std::chrono::duration_cast<std::chrono::seconds>(limits_.partner_wait).count()));
        co_return;
    }

    // There is no co_await from here to the erase, so the waiter stays suspended and other stays
    // valid; the cancelled timer resumes it only later, through the strand.
    Waiting& other = *partner->second;
    other.taken = true;
    End mine{std::move(socket), std::move(pending), source};
    End theirs{std::move(*other.socket), std::move(*other.pending), other.source};
    other.timer->cancel();
    waiting_.erase(partner);
    const auto digest = log_digest(line.token);
    slot.reset();  // a hand-shake no more: the relay counts it from here
    if (line.role == RelayRole::host) {
        co_await run_relay(digest, std::move(mine), std::move(theirs));
    } else {
        co_await run_relay(digest, std::move(theirs), std::move(mine));
    }
}

asio::awaitable<void> RelayService::Impl::run_relay(std::string token_digest, End host, End viewer) {
    // A refusal here closes both connections, as each End is destroyed with its socket, but counts
    // once.
    if (relays_ >= limits_.relays_total) {
        refuse(RelayRefusal::busy);
        co_return;
    }
    // One more end for each source; both ends from one source count twice.
    const bool same_source = host.source == viewer.source;
    // With a limit of 4 and 3 ends open, two more from the same source make 5 and are refused; one
    // more, its partner coming from elsewhere, makes 4 and passes.
    if (relay_ends_of(host.source) + (same_source ? 2 : 1) > limits_.relay_ends_per_source ||
        relay_ends_of(viewer.source) + (same_source ? 2 : 1) > limits_.relay_ends_per_source) {
        refuse(RelayRefusal::source_busy);
        co_return;
    }
    Slot host_slot(*this, host.source, true);
    Slot viewer_slot(*this, viewer.source, true);
    ++relays_;
    ++relays_now_;
    ++relays_opened_;

    asio::error_code ignored;
    for (auto* end : {&host, &viewer}) end->socket.set_option(tcp::no_delay(true), ignored);
    const auto host_address = host.socket.remote_endpoint(ignored);
    const auto viewer_address = viewer.socket.remote_endpoint(ignored);
    Relay relay({std::move(host), std::move(viewer)},
                TokenBucket(static_cast<double>(limits_.rate_bytes), static_cast<double>(limits_.burst_bytes), now_()),
                strand_);
    // Starts the idle limit at the opening, so a pair that never sends is ended as well.
    relay.last_byte = TokenBucket::Clock::now();
    Stopper stopper(*this, [&relay] { relay.abort(); });
    log(fmt::format("中继 {} 开始：被控端 {} ⇄ 控制端 {}", token_digest, fmt::streamed(host_address),
                    fmt::streamed(viewer_address)));
    const auto start = TokenBucket::Clock::now();

    // The && waits for both directions, so one side's half-close leaves the other still copying.
    auto both = pump(relay, 0) && pump(relay, 1);
    auto idle = watch_idle(relay);
    // Whichever finishes first, the other is cancelled and awaited too, so no coroutine still
    // refers to relay when this frame goes.
    const auto ended = co_await (std::move(both) || std::move(idle));
    (void)ended;

    --relays_;
    --relays_now_;
    const auto seconds = std::chrono::duration<double>(TokenBucket::Clock::now() - start).count();
    log(fmt::format("中继 {} 结束：被控端发 {} 字节，控制端发 {} 字节，{:.1f} 秒", token_digest, relay.bytes[0],
                    relay.bytes[1], seconds));
}

asio::awaitable<void> RelayService::Impl::pump(Relay& relay, std::size_t from) {
    auto& in = relay.ends[from].socket;
    auto& out = relay.ends[1 - from].socket;
    asio::error_code ec;
    // What came after the line goes first.
    if (auto& early = relay.ends[from].pending; !early.empty()) {
        if (!co_await pace(relay, from, early.size())) co_return;
        co_await asio::async_write(out, asio::buffer(early), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            relay.abort();
            co_return;
        }
        relay.bytes[from] += early.size();
        bytes_relayed_ += early.size();
        early = {};
    }
    // One buffer per direction: the next read waits for the last write, so a
    // reader that stops reading stops its writer through TCP's flow control.
    std::vector<char> buffer(limits_.buffer_bytes);
    for (;;) {
        const auto size =
            co_await in.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            // A half-close passes on: the other end reads the end of the stream
            // and may still send.
            out.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        if (ec) {
            relay.abort();
            co_return;
        }
        // Stamped by either direction, so one busy side keeps a silent one alive.
        relay.last_byte = TokenBucket::Clock::now();
        if (!co_await pace(relay, from, size)) co_return;
        co_await asio::async_write(out, asio::buffer(buffer.data(), size),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            relay.abort();
            co_return;
        }
        relay.bytes[from] += size;
        bytes_relayed_ += size;
    }
}

asio::awaitable<bool> RelayService::Impl::pace(Relay& relay, std::size_t from, std::size_t bytes) {
    // Each taker's wait is set when it takes, so those who come later queue
    // behind it rather than push it back.
    auto now = now_();
    // Both buckets are charged and the longer wait holds: 10 ms for this relay and 30 ms for the
    // total give 30 ms.
    const auto wait =
        std::max(relay.rate.take(static_cast<double>(bytes), now), total_rate_.take(static_cast<double>(bytes), now));
    const auto until = now + wait;
    auto& timer = relay.timers[from];
    while (!relay.aborted && (now = now_()) < until) {
        // A wait of 250 ms sleeps about 100, 100 and 50 ms, asking now_() again each time.
        timer.expires_after(std::min<TokenBucket::Clock::duration>(until - now, pace_look));
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !relay.aborted;
}

asio::awaitable<void> RelayService::Impl::watch_idle(Relay& relay) {
    asio::steady_timer timer(strand_);
    for (;;) {
        // Bytes do not re-arm the timer; the loop reads last_byte again on waking. With a 60 s
        // limit, a timer set at 0 s wakes at 60 s, finds a byte stamped at 45 s and sleeps until
        // 105 s. Measured on the real clock rather than now_(), since the steady timer runs on it.
        const auto idle_until = relay.last_byte + limits_.idle_limit;
        if (TokenBucket::Clock::now() >= idle_until) break;
        timer.expires_at(idle_until);
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // the relay ended
    }
    relay.abort();
}

void RelayService::Impl::stop_all() {
    // Set before the stops, so that the coroutines they wake find it. A stop only closes sockets
    // and cancels timers; the completions arrive later, so no Stopper erases itself from the list
    // during the loop.
    closed_ = true;
    for (auto& stop : stoppers_) stop();
}

RelayService::RelayService(asio::any_io_executor executor, LogSink log, limits::RelayLimits limits, NowSource now)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(log), limits, std::move(now))) {}

RelayService::~RelayService() = default;

std::optional<std::string> RelayService::issue_token() {
    auto token = impl_->tokens_.issue();
    ++(token ? impl_->tokens_issued_ : impl_->tokens_refused_);
    return token;
}

asio::awaitable<void> RelayService::serve(tcp::socket socket, std::string already_read, asio::ip::address source) {
    try {
        // Moves the work from the caller's executor to the strand. Awaiting it means this returns
        // when Impl::serve() does: for the first of a pair, soon after its partner took the
        // socket.
        auto serving = asio::co_spawn(impl_->strand_,
                                      impl_->serve(std::move(socket), std::move(already_read), source),
                                      asio::use_awaitable);
        co_await std::move(serving);
    } catch (...) {
        // One connection's failure (memory, a socket error thrown) ends only it.
    }
}

void RelayService::close() {
    // stop_all() touches strand-only state, hence the post; this returns without waiting for
    // anything to stop. The lambda holds a plain pointer, so the service must outlive the posted
    // call.
    asio::post(impl_->strand_, [impl = impl_.get()] { impl->stop_all(); });
}

RelayCounters RelayService::counters() const {
    // Each value is loaded on its own, so the set is no single snapshot: a relay opening meanwhile
    // may show in relays_opened and not in relays_now.
    RelayCounters counters;
    counters.tokens_issued = impl_->tokens_issued_.load();
    counters.tokens_refused = impl_->tokens_refused_.load();
    counters.handshakes_now = impl_->handshakes_now_.load();
    counters.relays_now = impl_->relays_now_.load();
    counters.relays_opened = impl_->relays_opened_.load();
    counters.bytes_relayed = impl_->bytes_relayed_.load();
    for (std::size_t i = 0; i < relay_refusal_kinds; ++i) counters.refused[i] = impl_->refused_[i].load();
    return counters;
}

}  // namespace qv::signal_server
