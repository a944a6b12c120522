// The line of messages a WebSocket session has yet to write, driven directly: which keyed notices
// a newer one of their key replaces, where the plain messages stand among them, and what each kind
// of message counts against.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "Server/Http/OutboundQueue.h"

namespace {

// What one write of the strand would send, and the line moves on.
std::vector<std::string> NextRun(outbound_queue& q)
{
    std::string_view texts[64];
    const std::size_t n = q.start_run(texts, 64);
    std::vector<std::string> out(texts, texts + n);
    if (n > 0)
        q.pop_front();
    return out;
}

std::shared_ptr<const std::string> Text(const char* s)
{
    return std::make_shared<const std::string>(s);
}

TEST(OutboundQueue, ANoticeIsReplacedUnlessAPlainMessageWaitsBehindIt)
{
    const std::chrono::milliseconds linger(50);
    struct Case {
        const char* name;
        std::vector<std::string> pushed;  // "k:text" a notice of key k, anything else plain
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"a burst of one key", {"1:a", "1:b", "1:c"}, {"c"}},
        {"two keys", {"1:a", "2:x", "1:b", "2:y"}, {"b", "y"}},
        {"a plain message between", {"1:a", "P", "1:b"}, {"a", "P", "b"}},
        {"replaced before, kept after", {"1:a", "1:b", "P", "1:c", "1:d"}, {"b", "P", "d"}},
        {"another key's plain neighbour", {"1:a", "2:x", "P", "2:y", "1:b"}, {"a", "x", "P", "y", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outbound_queue q(100, 1 << 20);
        for (const auto& p : c.pushed) {
            if (p.size() > 2 && p[1] == ':')
                q.push_latest(static_cast<std::uint64_t>(p[0] - '0'), Text(p.c_str() + 2), {}, linger);
            else
                q.push(std::string(p));
        }
        q.take(true);
        EXPECT_EQ(NextRun(q), c.written);
        EXPECT_TRUE(NextRun(q).empty());
    }
}

// A spaced notice held back for its spacing comes back into the line ahead of a plain message,
// and stays there when a newer one of its key follows.
TEST(OutboundQueue, AHeldBackNoticeGoesAheadOfThePlainMessageThatBringsItBack)
{
    const std::chrono::milliseconds spacing(1000);
    const auto now = outbound_queue::clock::now();
    outbound_queue q(100, 1 << 20);
    q.push_latest(9, Text("list 1"), spacing);
    q.take(true, now);
    ASSERT_EQ(NextRun(q), std::vector<std::string>{"list 1"});
    q.push_latest(9, Text("list 2"), spacing);
    q.take(true, now);  // too soon: held back
    EXPECT_TRUE(NextRun(q).empty());
    q.push("plain");
    q.push_latest(9, Text("list 3"), spacing);
    q.take(true, now);
    EXPECT_EQ(NextRun(q), (std::vector<std::string>{"list 2", "plain", "list 3"}));
}

// The lists of a logon's initial state are taken whatever their size and leave the limits to what
// is written around them, before and after they went out; they are counted as waiting until they
// are out.
TEST(OutboundQueue, AnUnboundedMessageCountsAgainstNoLimit)
{
    constexpr std::size_t kBytes = 1000;
    outbound_queue q(2, kBytes);
    EXPECT_EQ(q.push("first"), outbound_queue::pushed::first);
    EXPECT_NE(q.push_initial(std::make_shared<const std::string>(10 * kBytes, 'u')), outbound_queue::pushed::refused);
    EXPECT_NE(q.push_initial(std::make_shared<const std::string>(10 * kBytes, 'v')), outbound_queue::pushed::refused);
    EXPECT_EQ(q.initial_pending(), 2u);
    // Room is left for one more counted message of the whole byte limit less the first's.
    EXPECT_NE(q.push(std::string(kBytes - 5, 'c')), outbound_queue::pushed::refused);
    EXPECT_EQ(q.push("x"), outbound_queue::pushed::refused);
    q.take(true);
    std::vector<std::string> written;
    for (auto run = NextRun(q); !run.empty(); run = NextRun(q))
        written.insert(written.end(), run.begin(), run.end());
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[1].size(), 10 * kBytes);
    EXPECT_EQ(q.initial_pending(), 0u);
    // Once out, the limits are whole again: the unbounded ones took nothing away.
    EXPECT_NE(q.push(std::string(kBytes / 2, 'a')), outbound_queue::pushed::refused);
    EXPECT_NE(q.push(std::string(kBytes / 2, 'b')), outbound_queue::pushed::refused);
    EXPECT_EQ(q.push("x"), outbound_queue::pushed::refused);
}

// The messages of a catch-up pass the count of messages waiting, never the bytes, go out in their
// place among plain messages, and leave both limits whole once out.
TEST(OutboundQueue, ACatchUpMessageCountsAgainstTheBytesAlone)
{
    constexpr std::size_t kBytes = 1000;
    outbound_queue q(2, kBytes);
    EXPECT_EQ(q.push("plain 1"), outbound_queue::pushed::first);
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(q.push_bytes("catch-up " + std::to_string(i)), outbound_queue::pushed::refused) << i;
    EXPECT_NE(q.push("plain 2"), outbound_queue::pushed::refused);
    EXPECT_EQ(q.push("plain 3"), outbound_queue::pushed::refused);  // two plain messages wait
    EXPECT_EQ(q.push_bytes(std::string(kBytes, 'c')), outbound_queue::pushed::refused);
    q.take(true);
    std::vector<std::string> written;
    for (auto run = NextRun(q); !run.empty(); run = NextRun(q))
        written.insert(written.end(), run.begin(), run.end());
    ASSERT_EQ(written.size(), 12u);
    EXPECT_EQ(written.front(), "plain 1");
    EXPECT_EQ(written[5], "catch-up 4");
    EXPECT_EQ(written.back(), "plain 2");
    // Once out, the limits are whole again.
    EXPECT_NE(q.push_bytes(std::string(kBytes - 2, 'c')), outbound_queue::pushed::refused);
    EXPECT_EQ(q.push_bytes("xyz"), outbound_queue::pushed::refused);
    q.take(true);
    EXPECT_EQ(NextRun(q).size(), 1u);
    EXPECT_NE(q.push("a"), outbound_queue::pushed::refused);
    EXPECT_NE(q.push("b"), outbound_queue::pushed::refused);
    EXPECT_EQ(q.push("c"), outbound_queue::pushed::refused);
}

}  // namespace
