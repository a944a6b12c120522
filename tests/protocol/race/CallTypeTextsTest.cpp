// The call request's type texts, built on first use, asked for by several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/CmdCall.h"

using namespace Proto;

TEST(Calls, TypeTextsAlsoUnderConcurrentFirstUse)
{
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { got[i] = CALL_REQUEST::str(CALL_REQUEST::Type::Cancel); });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, "Cancel");
    EXPECT_EQ(CALL_REQUEST::str(CALL_REQUEST::Type::Undefined), "Undefined");
    EXPECT_EQ(CALL_REQUEST::str(CALL_REQUEST::Type::Invocation), "Invocation");
    EXPECT_EQ(CALL_REQUEST::str(CALL_REQUEST::Type{3}), "");
}
