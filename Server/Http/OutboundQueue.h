#pragma once
// The messages a WebSocket session has yet to write, first in first out.
//
// Any thread hands messages over with push(): a lock-free stack the session's strand takes whole
// with take(), so a writer never waits on a lock and the strand is woken once per batch, not once
// per message. The strand alone touches the rest (the line of messages, the one being written).
//
// Limits: a message counts from its push until it is written or dropped. Plain messages count
// against both the message and the byte limit; a keyed notice (the newest state of one thing)
// replaces a notice of the same key still waiting, and counts against the byte limit only, as does
// a plain message of a catch-up (push_bytes); a message of a logon's initial state
// (push_initial, its text shared with the other sessions it goes to) counts against neither. One
// that a plain message waits behind stays, ahead of it: a peer reads every plain message after the
// states that were written before it. So one notice per key waits, and one more per plain message
// at most.
//
// Spaced notices (keyed, with a spacing): while only notices wait, one whose key went out less
// than its spacing ago is parked until the spacing has passed, out of the line (a newer one of its
// key replaces it there); a plain message brings every parked notice back into the line ahead of
// itself. A lingering notice lengthens the time the notices in the line may wait for company
// (linger(), which the session applies).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class outbound_queue {
public:
    using clock = std::chrono::steady_clock;

    outbound_queue(std::size_t max_messages, std::size_t max_bytes)
        : max_messages_(max_messages), max_bytes_(max_bytes)
    {
    }
    ~outbound_queue();
    outbound_queue(const outbound_queue&) = delete;
    outbound_queue& operator=(const outbound_queue&) = delete;

    enum class pushed {
        refused,  // over the limits: nothing was queued
        first,    // queued into an empty hand-over: the strand must be asked to take()
        queued,   // queued behind others; a take() is already due
    };

    // Any thread.
    pushed push(std::string&& message);
    // A plain message of a logon's initial state: held to no limit and not counted against them
    // (never refused); initial_pending() counts it until it is written or dropped.
    pushed push_initial(std::shared_ptr<const std::string> message);
    // A plain message held to the byte limit only.
    pushed push_bytes(std::string&& message);
    pushed push_latest(std::uint64_t key, std::shared_ptr<const std::string> message,
                       std::chrono::milliseconds spacing = std::chrono::milliseconds(0),
                       std::chrono::milliseconds linger = std::chrono::milliseconds(0));

    // Strand only. Moves what was handed over to the end of the line, in the order it was pushed
    // (parking spaced notices that come too soon); with accept false drops it instead (the
    // session is closing).
    void take(bool accept, clock::time_point now = clock::now());
    // The parked notices whose spacing has passed by `now` join the line (all of them with
    // time_point::max()). When the next one is due; time_point::max() when none is parked.
    clock::time_point unpark(clock::time_point now);
    // Up to `max` messages to write next, together: their texts go to `out` in order (they stay
    // valid and in the line until pop_front). How many; 0 when none waits.
    std::size_t start_run(std::string_view* out, std::size_t max, clock::time_point now = clock::now());
    // The messages being written are out: releases them. How many of them were initial states'
    // (push_initial).
    std::size_t pop_front();
    // Drops everything waiting, parked notices too (the session's writes failed).
    void clear();
    // Another message waits behind the front one, or has been handed over since the last take().
    bool more_after_front() const
    {
        return (head_ && head_->next) || handed_.load(std::memory_order_relaxed) != nullptr;
    }
    // Messages are being written (from start_run until pop_front or clear).
    bool writing() const { return writing_ != 0; }
    // The longest linger of the notices in the line since it was last empty.
    std::chrono::milliseconds linger() const { return linger_; }
    // Something waits in the line, nothing is being written, and all that waits are keyed notices.
    bool only_notices() const { return head_ != nullptr && writing_ == 0 && plain_in_line_ == 0; }

    // Messages of initial states handed over and not yet written or dropped.
    std::size_t initial_pending() const { return initial_pending_.load(std::memory_order_relaxed); }

    std::size_t max_messages() const { return max_messages_; }
    std::size_t max_bytes() const { return max_bytes_; }

private:
    struct node {
        node* next = nullptr;
        std::string text;
        std::shared_ptr<const std::string> shared;  // a keyed notice's or an initial state's text
        std::uint64_t key = 0;
        std::chrono::milliseconds spacing{0};  // of a spaced notice
        std::chrono::milliseconds linger{0};   // of a lingering notice
        std::uint64_t plain_mark = 0;  // a notice's plain_appended_ when it joined the line
        bool keyed = false;
        bool counted = true;  // against the limits (all but push_initial's)
        bool initial = false;  // a message of an initial state (push_initial)
        bool bytes_only = false;  // a plain message counted against the byte limit only (push_bytes)
        bool dropped = false;  // replaced by a newer notice of its key before it went out
        bool written = false;  // its text is being written: it cannot be called back
        std::string_view view() const { return shared ? std::string_view(*shared) : std::string_view(text); }
    };

    bool reserve(std::size_t bytes, bool counted);
    void release(const node& n);
    pushed hand_over(node* n);
    void append(node* n);
    void park(node* n);
    // A parked notice of the newer one's key is dropped: the newer one goes instead.
    node* drop_parked(node* newer);
    // Puts the parked notices back into the line, right behind what is being written.
    void unpark_all();
    // The time a notice of the spaced key may go out again; clock's epoch when it may now.
    clock::time_point free_at(const node& n) const;
    void free_list(node* n);
    node* pop_head();

    const std::size_t max_messages_;
    const std::size_t max_bytes_;
    std::atomic<std::size_t> pending_messages_{0};
    std::atomic<std::size_t> pending_bytes_{0};
    std::atomic<std::size_t> initial_pending_{0};
    std::atomic<node*> handed_{nullptr};  // newest first

    // Strand only.
    node* head_ = nullptr;
    node* tail_ = nullptr;
    std::size_t writing_ = 0;  // messages being written, the first ones in the line (dropped ones aside)
    std::size_t plain_in_line_ = 0;  // messages in the line that are not keyed notices
    std::uint64_t plain_appended_ = 0;  // plain messages that ever joined the line
    std::unordered_map<std::uint64_t, node*> latest_;  // key -> its waiting notice
    node* last_written_ = nullptr;  // the last message of the run being written
    std::chrono::milliseconds linger_{0};
    std::vector<node*> parked_;     // spaced notices held back, one per key
    std::unordered_map<std::uint64_t, clock::time_point> spaced_sent_;  // key -> its notice's last write
};
