#include "signal_reads.hpp"

namespace qv::signal::detail {

asio::awaitable<TimedRead> read_within(SignalClient& client, std::chrono::milliseconds limit) {
    TimedRead outcome;
    auto reading = read_signal_within(client.reader(), limit);
    auto read = co_await std::move(reading);
    if (!read) co_return outcome;
    auto& next = *read;
    if (!next) {
        outcome.kind = TimedRead::Kind::Failed;
        outcome.error = SignalError::from_wire(next.error());
    } else if (!*next) {
        outcome.kind = TimedRead::Kind::End;
    } else {
        outcome.kind = TimedRead::Kind::Message;
        outcome.message = std::move(**next);
    }
    co_return outcome;
}

asio::awaitable<Result<void>> ClientSignalling::send_candidates(const std::vector<Candidate>& list) {
    const Signal message = Candidates{list};
    auto sent = co_await write_signal(client_, message);
    if (!sent) co_return std::unexpected(to_error(sent.error()));
    co_return Result<void>{};
}

net::TcpPunchSignalling::Read punch_read_of(TimedRead outcome) {
    using Read = net::TcpPunchSignalling::Read;
    Read result;
    switch (outcome.kind) {
    case TimedRead::Kind::TimedOut: result.kind = Read::Kind::TimedOut; break;
    case TimedRead::Kind::End: result.kind = Read::Kind::Closed; break;
    case TimedRead::Kind::Failed:
        result.kind = Read::Kind::Failed;
        result.error = to_error(outcome.error);
        break;
    case TimedRead::Kind::Message:
        if (auto* list = std::get_if<Candidates>(&outcome.message)) {
            result.kind = Read::Kind::Candidates;
            result.candidates = std::move(list->list);
        } else if (auto* session = std::get_if<Session>(&outcome.message)) {
            result.kind = Read::Kind::Candidates;
            result.candidates = std::move(session->peer);
        } else if (auto* bye = std::get_if<Bye>(&outcome.message)) {
            result.kind = Read::Kind::Bye;
            result.reason = std::move(bye->reason);
        } else {
            result.kind = Read::Kind::Other;
        }
        break;
    }
    return result;
}

asio::awaitable<net::TcpPunchSignalling::Read> ClientSignalling::read(std::chrono::milliseconds wait) {
    auto outcome = co_await read_within(client_, wait);
    co_return punch_read_of(std::move(outcome));
}

asio::awaitable<Result<void>> ClientSignalling::send_established(std::string_view path, std::uint32_t rtt_ms) {
    const Signal message = Established{std::string(path), rtt_ms};
    auto sent = co_await write_signal(client_, message);
    if (!sent) co_return std::unexpected(to_error(sent.error()));
    co_return Result<void>{};
}

}  // namespace qv::signal::detail
