// The per-session single-sign-on contexts: ownership of the handles they hold.
#include <gtest/gtest.h>

#include <map>

#include "FakeSession.h"
#include "hub/logon/SSOContexts.h"

using hubtest::NewSession;

namespace {

// Two handle values with a release counter per handle, like a security context and credential.
std::map<int, int> g_released;

struct TestCtx {
    int context = 0;
    int credential = 0;
    void Reset()
    {
        if (context)
            ++g_released[context];
        if (credential)
            ++g_released[credential];
        context = credential = 0;
    }
};

using Contexts = Processor::BasicSSPIManager<TestCtx>;

}  // namespace

TEST(SSOContexts, LifecycleReleasesEachHandleOnce)
{
    g_released.clear();
    Contexts contexts;
    const auto s = NewSession();
    const auto other = NewSession();

    // Unknown session: an empty context, Reset on it does nothing; Update creates nothing.
    TestCtx none = contexts.Get(s);
    EXPECT_EQ(none.context, 0);
    none.Reset();
    contexts.Update(s, TestCtx{1, 2});
    EXPECT_FALSE(contexts.Exists(s));

    contexts.Add(s);
    EXPECT_TRUE(contexts.Exists(s));
    EXPECT_FALSE(contexts.Exists(other));
    TestCtx step = contexts.Get(s);
    step.context = 10;
    step.credential = 11;
    contexts.Update(s, step);
    contexts.Add(s);  // keeps the established handles
    EXPECT_EQ(contexts.Get(s).context, 10);
    EXPECT_EQ(contexts.Get(s).credential, 11);
    EXPECT_TRUE(g_released.empty());  // Get and Update release nothing

    contexts.Delete(s);
    contexts.Delete(s);
    EXPECT_FALSE(contexts.Exists(s));
    EXPECT_EQ(g_released, (std::map<int, int>{{10, 1}, {11, 1}}));
}

TEST(SSOContexts, NegotiationsLeftOverAreReleasedWithTheRegistry)
{
    g_released.clear();
    {
        Contexts contexts;
        const auto s = NewSession();
        contexts.Add(s);
        contexts.Update(s, TestCtx{20, 21});
    }
    EXPECT_EQ(g_released, (std::map<int, int>{{20, 1}, {21, 1}}));
}
