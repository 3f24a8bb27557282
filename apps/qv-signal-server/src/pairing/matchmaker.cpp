/*
 * Brings together a host and a viewer that come with the same code, and ends connections that wait
 * or pair for too long. arrive takes a peer down the host's or the viewer's path; the side that
 * comes second finds the first, through the directory or waiting_viewers_, and pair links them.
 * From then on receive passes candidates across until leave undoes the link. Peers are held
 * weakly, so a lookup may find one gone, and nothing here locks, so calls must not overlap.
 */
#include "pairing/matchmaker.hpp"

#include <gnutls/crypto.h>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "limits/log_digest.hpp"
#include "qv/core/command_line.hpp"

namespace qv::signal_server {

namespace bye {

std::string too_many_guesses(const limits::SignallingLimits& limits) {
    // The burst plus the refills of one day: a burst of 10 and a refill of 600 s give 10 + 86400 /
    // 600 = 154. The max keeps a refill of zero from dividing by zero.
    const auto per_day = static_cast<long long>(limits.guess_burst) +
                         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::days(1)).count() /
                             std::max<long long>(1, limits.guess_refill.count());
    return fmt::format("这个地址试连接码的次数太多（每天最多 {} 次），请稍后再试", per_day);
}

std::string wrong_version(std::uint16_t version) {
    return fmt::format("协议版本不符：服务器用第 {} 版，客户端发来第 {} 版，请把程序升级到配套的版本",
                       signal::signal_protocol_version, version);
}

std::string bad_code(std::string_view why) { return fmt::format("连接码不合法：{}", why); }

std::string protocol_fault(std::string_view what) { return fmt::format("协议错误：{}", what); }

}  // namespace bye

namespace {

// Eight random bytes become 16 hex digits; the width of two keeps leading zeros, so 0x0a gives
// `0a`. The id is written to the log as it is, so it is a label and not a secret.
std::string session_id() {
    std::uint8_t bytes[8] = {};
    gnutls_rnd(GNUTLS_RND_NONCE, bytes, sizeof bytes);
    std::string text;
    for (const auto byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

std::string_view role_word(signal::Role role) { return role == signal::Role::host ? "被控端" : "控制端"; }

}  // namespace

Matchmaker::Matchmaker(asio::any_io_executor executor, std::unique_ptr<CodeDirectory> directory, IssueToken issue_token,
                       const limits::SignallingLimits& limits, const ServerLog& log)
    : executor_(std::move(executor)),
      directory_(std::move(directory)),
      issue_token_(std::move(issue_token)),
      limits_(limits),
      log_(log),
      guesses_(GuessLimits{limits.guess_burst, limits.guess_refill, limits.guess_sources}) {}

// A peer that is gone or closed counts as absent, so a code whose host has closed is free to
// callers even before leave has run.
std::shared_ptr<Peer> Matchmaker::peer_by_id(std::uint64_t id) const {
    const auto found = peers_.find(id);
    if (found == peers_.end()) return nullptr;
    auto peer = found->second.lock();
    if (!peer || peer->closed()) return nullptr;
    return peer;
}

std::shared_ptr<Peer> Matchmaker::holder_of(std::string_view code) const {
    const auto entry = directory_->find(code);
    return entry ? peer_by_id(entry->holder) : nullptr;
}

void Matchmaker::arm(const std::shared_ptr<Peer>& peer, Clock::duration after, std::function<void()> then) {
    // A peer has one deadline at a time: replacing the timer destroys the old one, which cancels
    // its wait. pair relies on this to end the viewer's wait for a host.
    peer->deadline = std::make_unique<asio::steady_timer>(executor_, after);
    peer->deadline->async_wait([then = std::move(then)](const asio::error_code& ec) {
        if (!ec) then();
    });
}

void Matchmaker::arrive(const std::shared_ptr<Peer>& peer) {
    // Comes first because holder_of finds peers through this map; a host registered in the
    // directory but missing here would count as absent.
    peers_.emplace(peer->id(), peer);
    if (peer->role() == signal::Role::host) {
        arrive_host(peer);
    } else {
        arrive_viewer(peer);
    }
}

void Matchmaker::arrive_host(const std::shared_ptr<Peer>& host) {
    const std::string digest = log_digest(host->code());
    if (const auto holder = holder_of(host->code()); holder && holder != host) {
        // The same source key is taken for the same host coming back before its old connection has
        // ended. Another source cannot push out a host that is on line.
        if (holder->source_key() != host->source_key()) {
            log_.say("拒绝被控端：连接码已被在线的被控端占用 code={} from={}", digest, host->source().to_string());
            host->say_goodbye(std::string(bye::code_taken));
            return;
        }
        log_.say("被控端从同一地址重新上线，旧连接作废 code={} from={}", digest, host->source().to_string());
        holder->say_goodbye(std::string(bye::replaced));
        // Unlinks the old host's viewer, so that its later candidates do not go to the replaced
        // connection.
        if (auto partner = holder->partner.lock()) partner->partner.reset();
    }
    // Replaces the old registration before the old host leaves; its release then finds another
    // holder's number and frees nothing.
    directory_->hold(host->code(), Registration{host->id(), host->source()});
    log_.say("被控端上线 code={} from={} hosts={}", digest, host->source().to_string(), directory_->size());
    const auto waiting = waiting_viewers_.find(host->code());
    if (waiting != waiting_viewers_.end()) {
        auto viewer = waiting->second.lock();
        // Erased whether or not the viewer is still there: a live one is paired now, and a dead
        // one must not hold the place.
        waiting_viewers_.erase(waiting);
        if (viewer && !viewer->closed()) pair(host, viewer);
    }
}

void Matchmaker::arrive_viewer(const std::shared_ptr<Peer>& viewer) {
    const std::string digest = log_digest(viewer->code());
    const auto now = Clock::now();
    const AddressKey key = viewer->source_key();
    // A spent budget refuses every viewer of the address, host or no host:
    // the refusal must not tell a guesser which codes are on line.
    if (!guesses_.has_guess(key, now)) {
        log_.say("拒绝控制端：试连接码次数超限 from={}", viewer->source().to_string());
        viewer->say_goodbye(bye::too_many_guesses(limits_));
        return;
    }
    if (const auto host = holder_of(viewer->code())) {
        // leave clears `partner` but not `paired`, so a host that was paired once takes no second
        // viewer on the same connection.
        if (host->paired || !host->partner.expired()) {
            log_.say("拒绝控制端：被控端正在配对 code={} from={}", digest, viewer->source().to_string());
            viewer->say_goodbye(std::string(bye::pairing_busy));
            return;
        }
        pair(host, viewer);
        return;
    }
    const auto waiting = waiting_viewers_.find(viewer->code());
    if (waiting != waiting_viewers_.end()) {
        // A waiting viewer that is gone or closed does not count; its entry is overwritten below.
        if (const auto other = waiting->second.lock(); other && !other->closed()) {
            log_.say("拒绝控制端：已有控制端在等 code={} from={}", digest, viewer->source().to_string());
            viewer->say_goodbye(std::string(bye::viewer_waiting));
            return;
        }
    }
    // Only a viewer that finds no host pays; one that pairs at once does not. has_guess agreed for
    // the same `now`, so this cannot fail. The guess is not given back if the host comes later.
    guesses_.spend(key, now);
    waiting_viewers_.insert_or_assign(viewer->code(), viewer);
    log_.say("控制端等待被控端上线 code={} from={}", digest, viewer->source().to_string());
    // The viewer owns this timer, so the callback holds it weakly; a shared_ptr would keep a
    // departed viewer alive until the time ran out.
    arm(viewer, limits_.viewer_wait, [this, weak = std::weak_ptr<Peer>(viewer)] {
        const auto waited = weak.lock();
        // A timer that has already expired can still call back after arm replaced it, so a viewer
        // paired meanwhile has to be let through here.
        if (!waited || waited->paired) return;
        log_.say("控制端等不到被控端 code={}", log_digest(waited->code()));
        waited->say_goodbye(std::string(bye::host_absent));
    });
}

void Matchmaker::pair(const std::shared_ptr<Peer>& host, const std::shared_ptr<Peer>& viewer) {
    const std::string id = session_id();
    // One token serves both sides, which is how the relay can match them. It may be missing, and
    // the pairing goes on without it.
    const std::optional<std::string> token = issue_token_();
    host->partner = viewer;
    viewer->partner = host;
    host->paired = true;
    viewer->paired = true;
    // `session` first: a client drops every relay token it holds when its
    // session arrives.
    host->send(signal::Session{id, signal::Role::host, viewer->candidates});
    // Each side gets the candidates the other has sent so far, possibly none; later ones arrive
    // through receive.
    viewer->send(signal::Session{id, signal::Role::viewer, host->candidates});
    // Without a token the clients go from a failed punch to TCP
    // simultaneous open.
    if (token) {
        host->send(signal::Relay{*token});
        viewer->send(signal::Relay{*token});
    }
    log_.say("配对 code={} session={} relay={} host={} viewer={}", log_digest(host->code()), id,
             token ? log_digest(*token) : std::string("无（中继凭证已满）"), host->source().to_string(),
             viewer->source().to_string());
    // Each side has its own timer, so one is still told to go when the other has left. For the
    // viewer this replaces its wait for a host.
    for (const auto& side : {host, viewer}) {
        arm(side, limits_.pairing, [this, weak = std::weak_ptr<Peer>(side)] {
            const auto over = weak.lock();
            if (!over) return;
            log_.say("配对超时，结束 code={} role={}", log_digest(over->code()), role_word(over->role()));
            over->say_goodbye(std::string(bye::pairing_too_long));
        });
    }
}

void Matchmaker::receive(const std::shared_ptr<Peer>& peer, signal::Signal message) {
    if (auto* candidates = std::get_if<signal::Candidates>(&message)) {
        // Kept even without a partner: pair puts the list into the other side's session message. A
        // new list replaces the old one. It is copied here because the message itself may be moved
        // on below.
        peer->candidates = candidates->list;
        if (const auto partner = peer->partner.lock(); partner && !partner->closed()) {
            partner->send(std::move(message));
        }
        return;
    }
    if (const auto* established = std::get_if<signal::Established>(&message)) {
        // Only logged; nothing about the pair changes. The path is the client's own text, so it
        // goes through shown_value.
        log_.say("Established code={} role={} path={} rtt_ms={}", log_digest(peer->code()),
                 signal::role_text(peer->role()), cli::shown_value(established->path), established->rtt_ms);
        return;
    }
    // Whatever is neither candidates nor established ends the connection, a second hello included.
    log_.say("协议错误：{}发来了 {} code={}", role_word(peer->role()), signal::signal_tag(message),
             log_digest(peer->code()));
    peer->say_goodbye(bye::protocol_fault(fmt::format("客户端不该发 {} 消息", signal::signal_tag(message))));
}

void Matchmaker::leave(const std::shared_ptr<Peer>& peer) {
    peers_.erase(peer->id());
    if (peer->role() == signal::Role::host) {
        // Asked before release removes the entry. A host that was replaced or refused does not
        // hold the code, so its leaving must not be logged as freeing it.
        const bool held = [&] {
            const auto entry = directory_->find(peer->code());
            return entry && entry->holder == peer->id();
        }();
        directory_->release(peer->code(), peer->id());
        if (held) log_.say("被控端离开，连接码空出 code={} hosts={}", log_digest(peer->code()), directory_->size());
    } else {
        const auto waiting = waiting_viewers_.find(peer->code());
        // The place may belong to another viewer with the same code, as when this one was refused
        // because someone was waiting; only its own entry goes.
        if (waiting != waiting_viewers_.end() && waiting->second.lock() == peer) waiting_viewers_.erase(waiting);
    }
    // Both directions are cleared, so the side that stays no longer sends candidates to this one.
    if (const auto partner = peer->partner.lock()) partner->partner.reset();
    peer->partner.reset();
}

void Matchmaker::ping_all(Clock::time_point now) {
    const auto stalled_before = now - limits_.unacknowledged;
    // Wall-clock milliseconds, since the value goes to another machine, where a steady_clock
    // reading would mean nothing. The stall check uses the steady `now`.
    const auto ts = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (auto it = peers_.begin(); it != peers_.end();) {
        auto peer = it->second.lock();
        if (!peer) {
            it = peers_.erase(it);
            continue;
        }
        // Stepped on before the peer is touched, so its entry may be erased during the calls below
        // without spoiling the loop.
        ++it;
        if (peer->closed()) continue;
        // A write still pending from before `stalled_before` means the client has stopped reading.
        // With a limit of 30 s, one begun 31 s ago closes the connection. No goodbye is tried, as
        // it would need the same stalled stream.
        if (peer->writing_since_before(stalled_before)) {
            log_.say("{}不再读取，断开 code={}", role_word(peer->role()), log_digest(peer->code()));
            peer->close();
            continue;
        }
        // Pings go only to peers still waiting; a paired one is bounded by its pairing deadline.
        if (!peer->paired) peer->send(signal::Ping{ts});
    }
}

// Entries are not removed here: they go when leave is called for the peer or when ping_all finds
// it gone.
void Matchmaker::goodbye_all(std::string_view reason) {
    for (auto& [id, weak] : peers_) {
        if (auto peer = weak.lock()) peer->say_goodbye(std::string(reason));
    }
}

}  // namespace qv::signal_server
