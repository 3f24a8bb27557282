#pragma once
// The questions about files copied on the host that wait for the banner, and
// the one-shot answer of each. Question handlers (runtime workers) push; the
// picture window's thread pops and shows; a question that stopped waiting is
// never shown.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

namespace qv::viewer {

enum class BannerDecision : std::uint8_t { Accept = 0, Ignore = 1, Timeout = 2 };

// "Accept", "Ignore", "Timeout", as trace lines print them.
std::string_view decision_name(BannerDecision decision);

// One question's answer, shared by the banner and the question. Not tied
// to any executor, so a request may outlive the runtime (the process-wide
// queue at exit) without touching a destroyed one.
class DecisionSlot;
std::shared_ptr<DecisionSlot> make_decision_slot();

// The banner's end of one answer. Released without an answer it ends the
// wait, which the question reads as "declined:timeout".
class DecisionSender {
public:
    DecisionSender() = default;
    explicit DecisionSender(std::shared_ptr<DecisionSlot> slot) : slot_(std::move(slot)) {}
    DecisionSender(DecisionSender&& other) noexcept = default;
    DecisionSender& operator=(DecisionSender&& other) noexcept;
    DecisionSender(const DecisionSender&) = delete;
    DecisionSender& operator=(const DecisionSender&) = delete;
    ~DecisionSender();

    // False once an answer was sent or the question stopped waiting for one.
    bool awaited() const;
    // Sends once; later calls, and calls after the question gave up, do nothing.
    void send(BannerDecision decision);

private:
    void release();
    std::shared_ptr<DecisionSlot> slot_;
};

// The question's end: the answer, or Timeout when none came within `limit`,
// the sender was released unanswered, or the wait was cancelled. After it
// returns the slot is closed, so a late answer is lost.
asio::awaitable<BannerDecision> wait_for_decision(std::shared_ptr<DecisionSlot> slot,
                                                  std::chrono::steady_clock::duration limit);

struct BannerRequest {
    DecisionSender sender;
    std::uint32_t count = 0;
    std::uint64_t total_bytes = 0;
};

class BannerQueue {
public:
    // Appends at the back; `under_lock` gets the queue's new length while the
    // lock is still held (the queued trace line).
    void push(BannerRequest request, const std::function<void(std::size_t length)>& under_lock = {});
    // The front request whose question still waits; those that gave up are
    // dropped on the way. Nothing when none is left.
    std::optional<BannerRequest> pop_awaited();
    // Drops every request (each question then hears "declined:timeout").
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<BannerRequest> requests_;
};

// The process-wide queue the picture window's banner serves.
BannerQueue& banner_queue();

}  // namespace qv::viewer
