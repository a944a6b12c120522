/*
 * Carries messages as heap nodes from the pushing threads to the strand and accounts for them
 * against the limits. A node sits in one place at a time: the shared stack handed_, the line from
 * head_ to tail_, or parked_. Where a limit applies, room is reserved before the node is made, and
 * release() gives it back once; the dropped flag marks nodes that have already returned theirs.
 * The strand's cycle is take(), start_run(), the write, then pop_front().
 */
#include "Server/Http/OutboundQueue.h"

#include <algorithm>
#include <limits>

namespace {

// The mark of a notice put back into the line ahead of a plain message.
constexpr std::uint64_t kPlainBehind = std::numeric_limits<std::uint64_t>::max();

}  // namespace

outbound_queue::~outbound_queue()
{
    free_list(handed_.exchange(nullptr, std::memory_order_acquire));
    free_list(head_);
    for (node* n : parked_) {
        release(*n);
        delete n;
    }
}

bool outbound_queue::reserve(std::size_t bytes, bool counted)
{
    // Checked first so that the subtraction below cannot wrap: with a limit of 100, a message of
    // 120 would leave a huge unsigned room.
    if (bytes > max_bytes_)
        return false;
    std::size_t held = pending_bytes_.load(std::memory_order_relaxed);
    do {
        // With a limit of 100 and 70 held, 30 bytes fit and 31 do not (70 > 69). A failed exchange
        // reloads held, so the test runs again on the new value.
        if (held > max_bytes_ - bytes)
            return false;
    } while (!pending_bytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    if (!counted)
        return true;
    std::size_t count = pending_messages_.load(std::memory_order_relaxed);
    do {
        if (count >= max_messages_) {
            // The bytes were taken above, so a refusal for the count has to hand them back.
            pending_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
            return false;
        }
    } while (!pending_messages_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
    return true;
}

// Must mirror what the push took, and must run before the text is reset, because the number of
// bytes to return is read from the text itself.
void outbound_queue::release(const node& n)
{
    if (n.initial)
        initial_pending_.fetch_sub(1, std::memory_order_relaxed);
    if (!n.counted)
        return;
    pending_bytes_.fetch_sub(n.view().size(), std::memory_order_relaxed);
    if (!n.keyed && !n.bytes_only)
        pending_messages_.fetch_sub(1, std::memory_order_relaxed);
}

// The release order publishes the node's fields to the acquiring exchange in take(). After a
// successful exchange the strand may already have deleted n, so only old is looked at.
outbound_queue::pushed outbound_queue::hand_over(node* n)
{
    node* old = handed_.load(std::memory_order_relaxed);
    do {
        n->next = old;
    } while (!handed_.compare_exchange_weak(old, n, std::memory_order_release, std::memory_order_relaxed));
    return old == nullptr ? pushed::first : pushed::queued;
}

outbound_queue::pushed outbound_queue::push(std::string&& message)
{
    if (!reserve(message.size(), true))
        return pushed::refused;
    node* n = new node;
    n->text = std::move(message);
    return hand_over(n);
}

outbound_queue::pushed outbound_queue::push_initial(std::shared_ptr<const std::string> message)
{
    node* n = new node;
    n->shared = std::move(message);
    n->counted = false;
    n->initial = true;
    // Counted before the hand-over: the strand could otherwise release the node first and take the
    // counter below zero.
    initial_pending_.fetch_add(1, std::memory_order_relaxed);
    return hand_over(n);
}

outbound_queue::pushed outbound_queue::push_bytes(std::string&& message)
{
    if (!reserve(message.size(), false))
        return pushed::refused;
    node* n = new node;
    n->text = std::move(message);
    n->bytes_only = true;
    return hand_over(n);
}

outbound_queue::pushed outbound_queue::push_latest(std::uint64_t key, std::shared_ptr<const std::string> message,
                                                    std::chrono::milliseconds spacing, std::chrono::milliseconds linger)
{
    if (!message || !reserve(message->size(), false))
        return pushed::refused;
    node* n = new node;
    n->shared = std::move(message);
    n->key = key;
    n->spacing = spacing;
    n->linger = linger;
    n->keyed = true;
    return hand_over(n);
}

void outbound_queue::take(bool accept, clock::time_point now)
{
    node* stack = handed_.exchange(nullptr, std::memory_order_acquire);
    if (!accept)
        return free_list(stack);
    // The stack holds the newest first: reverse it into push order.
    node* ordered = nullptr;
    // One plain message, in the line or anywhere in this batch, stops parking for the whole batch,
    // even of notices pushed before it.
    bool plain = plain_in_line_ != 0;
    while (stack) {
        node* next = stack->next;
        stack->next = ordered;
        ordered = stack;
        plain = plain || !stack->keyed;
        stack = next;
    }
    // A plain message takes the parked notices along, ahead of itself.
    if (plain)
        unpark_all();
    while (ordered) {
        node* next = ordered->next;
        ordered->next = nullptr;
        // A notice whose key is still in the line is never parked, as append() has to replace or
        // follow the older one. With a spacing of 100 ms and a last write at 1000, one taken at
        // 1040 parks and one taken at 1100 does not.
        if (ordered->spacing.count() > 0 && !plain && !latest_.count(ordered->key) && now < free_at(*ordered))
            park(ordered);
        else
            append(drop_parked(ordered));
        ordered = next;
    }
}

outbound_queue::clock::time_point outbound_queue::free_at(const node& n) const
{
    const auto sent = spaced_sent_.find(n.key);
    return sent == spaced_sent_.end() ? clock::time_point() : sent->second + n.spacing;
}

outbound_queue::node* outbound_queue::drop_parked(node* newer)
{
    for (std::size_t i = 0; i < parked_.size(); ++i)
        if (parked_[i]->key == newer->key && newer->keyed) {
            release(*parked_[i]);
            delete parked_[i];
            parked_[i] = parked_.back();
            parked_.pop_back();
            break;
        }
    return newer;
}

void outbound_queue::park(node* n)
{
    for (node*& parked : parked_)
        if (parked->key == n->key) {
            release(*parked);  // replaced before it went out
            delete parked;
            parked = n;
            return;
        }
    parked_.push_back(n);
}

void outbound_queue::unpark_all()
{
    if (parked_.empty())
        return;
    // Behind the run being written (those messages must stay at the front until pop_front),
    // ahead of everything else in the line.
    node* before = writing_ != 0 ? last_written_ : nullptr;
    // Each goes behind the one before it: with W being written and P waiting, parked A and B give
    // W, A, B, P.
    for (node* n : parked_) {
        latest_[n->key] = n;
        // No plain_appended_ count reaches this mark, so append() never drops the notice for a
        // newer one, and the plain message behind it still finds it ahead.
        n->plain_mark = kPlainBehind;
        if (before) {
            n->next = before->next;
            before->next = n;
            if (tail_ == before)
                tail_ = n;
        } else {
            n->next = head_;
            head_ = n;
            if (!tail_)
                tail_ = n;
        }
        before = n;
    }
    parked_.clear();
}

outbound_queue::clock::time_point outbound_queue::unpark(clock::time_point now)
{
    auto next = clock::time_point::max();
    for (std::size_t i = 0; i < parked_.size();) {
        node* n = parked_[i];
        const auto due = free_at(*n);
        if (due <= now) {
            // The last entry moves into slot i, so i stays put and that entry is examined next.
            parked_[i] = parked_.back();
            parked_.pop_back();
            n->next = nullptr;
            append(n);
        } else {
            next = std::min(next, due);
            ++i;
        }
    }
    return next;
}

void outbound_queue::append(node* n)
{
    if (!head_)
        linger_ = std::chrono::milliseconds(0);
    if (n->keyed) {
        linger_ = std::max(linger_, n->linger);
        // If a notice joins at 3 and a plain message then raises the count to 4, a newer notice of
        // the key sees 3 against 4 and leaves this one in place.
        n->plain_mark = plain_appended_;
        auto [it, inserted] = latest_.try_emplace(n->key, n);
        if (!inserted) {
            node* older = it->second;
            // One being written cannot be called back; one a plain message follows goes ahead of
            // it; any other waits in vain.
            if (!older->written && !older->dropped && older->plain_mark == plain_appended_) {
                // The node stays linked until it is popped from the front; the flag keeps its room
                // from being released a second time.
                older->dropped = true;
                release(*older);
                older->shared.reset();
            }
            it->second = n;
        }
    } else {
        ++plain_in_line_;
        ++plain_appended_;
    }
    if (tail_)
        tail_->next = n;
    else
        head_ = n;
    tail_ = n;
}

outbound_queue::node* outbound_queue::pop_head()
{
    node* n = head_;
    head_ = n->next;
    if (!head_)
        tail_ = nullptr;
    if (n->keyed) {
        auto it = latest_.find(n->key);
        // A newer notice of the key may hold the entry by now and must keep it.
        if (it != latest_.end() && it->second == n)
            latest_.erase(it);
    } else {
        --plain_in_line_;
    }
    return n;
}

// Starts from head_ each time, so a second call before pop_front() or clear() would hand out the
// same texts again.
std::size_t outbound_queue::start_run(std::string_view* out, std::size_t max, clock::time_point now)
{
    while (head_ && head_->dropped)
        delete pop_head();
    std::size_t count = 0;
    for (node* n = head_; n && count < max; n = n->next) {
        if (n->dropped)
            continue;
        n->written = true;
        out[count++] = n->view();
        // Points to a deleted node once the run is popped, so it may be used only while writing_
        // is not zero.
        last_written_ = n;
        if (n->spacing.count() > 0)
            spaced_sent_[n->key] = now;
    }
    writing_ = count;
    return count;
}

std::size_t outbound_queue::pop_front()
{
    // Dropped notices between the written messages were released when they were dropped.
    std::size_t initial = 0;
    // With A, a dropped x, B and C in the line and a run of A and B, writing_ goes from 2 to 1 at
    // A, stays at x, reaches 0 at B, and C is left.
    while (writing_ > 0 && head_) {
        node* n = pop_head();
        if (n->written) {
            --writing_;
            initial += n->initial ? 1 : 0;
            release(*n);
        }
        delete n;
    }
    writing_ = 0;
    return initial;
}

// Does not touch handed_: what other threads have pushed since the last take() stays there. Views
// given out by start_run() become invalid.
void outbound_queue::clear()
{
    writing_ = 0;
    while (head_) {
        node* n = pop_head();
        if (!n->dropped)
            release(*n);
        delete n;
    }
    for (node* n : parked_) {
        release(*n);
        delete n;
    }
    parked_.clear();
}

// Leaves latest_ and plain_in_line_ as they are, so it suits a batch that never joined the line,
// or the whole line at destruction.
void outbound_queue::free_list(node* n)
{
    while (n) {
        node* next = n->next;
        if (!n->dropped)
            release(*n);
        delete n;
        n = next;
    }
}
