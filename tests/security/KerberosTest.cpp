/*
 * Exercises the server and client halves of a GSS/Kerberos sign-on against a live test KDC, and
 * checks the functions that take names apart without one. In the fixture tests a token passes as
 * base64 from an initiator to Auth::ServerStep, whose answer goes back until it no longer asks for
 * more; the context then yields the principal. The KDC, its service and alice's ticket cache are
 * shared by the whole suite, while contexts belong to single tests and are released by guards. The
 * last tests are tables of principals and logins with the result expected for them.
 */
#include "security/Kerberos.h"

#include <gtest/gtest.h>

#include "foundation/Text.h"
#include "tests/support/Kdc.h"

namespace {

using zvtest::GssInitiator;

// Releases an acceptor context however the test ends.
struct ServerGuard {
    // Tests pass this member by reference, so the guard releases whatever handles the steps have
    // left in it, even when an ASSERT leaves the test early.
    Auth::ServerCtx ctx;
    ~ServerGuard() { ctx.Reset(); }
};

// The same guard for the initiating side; Reset also empties target_name, so the name has to be
// set again before the context is reused.
struct ClientGuard {
    Auth::ClientCtx ctx;
    ~ClientGuard() { ctx.Reset(); }
};

// What Drive reports. The error text starts with "initiator" when the initiator failed, and is
// ServerStep's own when the acceptor did.
struct Exchange {
    bool ok = false;
    // Counts calls of ServerStep, including one that fails, so a test can tell a one-step exchange
    // from a two-step one.
    int acceptor_steps = 0;
    std::string user;
    std::string error;
    // The status of the last ServerStep; it stays 0 if the initiator fails before the acceptor is
    // asked.
    uint32_t major = 0;
};

// Runs the acceptor against a python initiator until both ends are done, the way the hub answers
// one client message per step.
Exchange Drive(GssInitiator& initiator, Auth::ServerCtx& ctx)
{
    // ok starts false and is set just before the successful return, so the early returns need not
    // touch it.
    Exchange x;
    auto step = initiator.Step("");
    // The bound turns an exchange that keeps asking for more into a failure instead of a hang. The
    // longest one whose steps are counted here takes two rounds.
    for (int round = 0; round < 5; ++round) {
        if (!step.ok) {
            x.error = "initiator: " + step.error;
            return x;
        }
        // Fresh strings for the round keep an earlier answer from being sent again; the state that
        // must last between rounds is in ctx.
        std::string out, user;
        bool more = false;
        ++x.acceptor_steps;
        // error and major are written straight into the result, so a refusal can be returned as it
        // is.
        if (!Auth::ServerStep(ctx, step.token_b64, out, more, user, x.error, x.major))
            return x;
        if (!more) {
            // The user is taken over once the acceptor is done; an unfinished exchange leaves it
            // empty.
            x.user = user;
            // The initiator checks the acceptor's answer (mutual authentication) when there is one.
            if (!out.empty()) {
                step = initiator.Step(out);
                // The acceptor being done is not enough here: the initiator must accept the final
                // answer and be complete too, or the exchange counts as failed.
                if (!step.ok || !step.complete) {
                    x.error = "initiator did not finish: " + step.error;
                    return x;
                }
            }
            x.ok = true;
            return x;
        }
        // A failure of this step is noticed at the top of the next round. After the fifth round
        // there is none, and the result is "exchange did not end".
        step = initiator.Step(out);
    }
    x.error = "exchange did not end";
    return x;
}

// Starts one KDC for all tests of the suite, as its tickets and keytab can be used again. A test
// that needs another principal adds it to the same KDC.
class KerberosExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kdc_ = new zvtest::Kdc();
        // An ASSERT here would not stop the tests from running, so the failure is left for SetUp
        // to report.
        if (!kdc_->Ok())
            return;
        service_ = kdc_->AddService("HTTP/localhost");
        alice_ = kdc_->AddUser("alice", "alice-pass-1");
        alice_cache_ = kdc_->Kinit("alice", "alice-pass-1");
        // The acceptor runs in this process: its keytab (and alice's cache for ClientStep) are set once.
        kdc_->ExportEnvironment(alice_cache_);
    }
    static void TearDownTestSuite()
    {
        // Also runs when the KDC failed to start; the pointer is set by then, and deleting it ends
        // the KDC object's life before the process exits.
        delete kdc_;
        kdc_ = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so the bodies can use the KDC, the
    // service name and alice's cache without checking them.
    void SetUp() override
    {
        ASSERT_TRUE(kdc_->Ok()) << "no KDC for the Kerberos tests: " << kdc_->Error();
        ASSERT_FALSE(service_.empty()) << kdc_->Error();
        ASSERT_FALSE(alice_cache_.empty()) << kdc_->Error();
    }

    // Reads the name by both routes, which must agree, then cuts it down to "alice". An ASSERT
    // inside returns from this helper alone; the calling test goes on, but is marked as failed.
    static void ExpectAlice(Auth::ServerCtx& ctx)
    {
        std::string principal, user, error;
        ASSERT_TRUE(Auth::GetUserSidFromContext(ctx, principal, error)) << error;
        EXPECT_EQ(principal, "alice@ZVTEST.LOCAL");
        ASSERT_TRUE(Auth::ServerQueryUser(ctx, user, error)) << error;
        EXPECT_EQ(user, "alice@ZVTEST.LOCAL");
        ASSERT_TRUE(Auth::ExtractSimpleUser(principal, user, error)) << error;
        EXPECT_EQ(user, "alice");
    }

    // Static because SetUpTestSuite runs before any fixture object exists, and gtest makes a new
    // object for each test.
    static inline zvtest::Kdc* kdc_ = nullptr;
    static inline std::string service_, alice_, alice_cache_;
};

TEST_F(KerberosExchange, OneStepWithEachMechanismGivesThePrincipal)
{
    struct Case {
        const char* name;
        GssInitiator::Options options;
        bool acceptor_token;  // the acceptor answers with a token for the initiator
    };
    // The options are spnego, dce and mutual, in that order. Without mutual authentication a plain
    // Kerberos acceptor has nothing to send back, so the second row expects an empty answer
    // although the exchange succeeds.
    const Case cases[] = {
        {"kerberos, mutual", {false, false, true}, true},
        {"kerberos, no mutual", {false, false, false}, false},
        {"spnego", {true, false, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GssInitiator initiator(*kdc_, alice_cache_, service_, c.options);
        const auto first = initiator.Step("");
        ASSERT_TRUE(first.ok) << first.error;
        ASSERT_FALSE(first.token_b64.empty());
        // Confirms that the initiator uses alice's ticket, so the user found below comes from the
        // right cache.
        EXPECT_EQ(initiator.Principal(), alice_);

        ServerGuard g;
        std::string out, user, error;
        // more and major start with values that success must replace; otherwise the checks below
        // could pass on variables ServerStep had not written.
        bool more = true;
        uint32_t major = 99;
        ASSERT_TRUE(Auth::ServerStep(g.ctx, first.token_b64, out, more, user, error, major)) << error << " " << major;
        EXPECT_FALSE(more);
        EXPECT_EQ(major, 0u);
        EXPECT_EQ(user, "alice@ZVTEST.LOCAL");
        EXPECT_EQ(!out.empty(), c.acceptor_token);
        if (!out.empty()) {
            // The acceptor's token must also satisfy the initiator, which proves it is a valid
            // answer and not merely some text.
            const auto last = initiator.Step(out);
            ASSERT_TRUE(last.ok) << last.error;
            EXPECT_TRUE(last.complete);
        }
        ExpectAlice(g.ctx);
        // Reset is called by hand, and the guard's destructor calls it once more, so it has to be
        // harmless on an empty context.
        g.ctx.Reset();
        EXPECT_TRUE(g.ctx.Empty());
        g.ctx.Reset();  // a second Reset finds nothing to release
    }
}

TEST_F(KerberosExchange, MultiStepExchangeContinuesTheSameContext)
{
    // With dce set the initiator sends a further token after the acceptor's answer, so the
    // acceptor needs two steps and can be looked at between them.
    GssInitiator initiator(*kdc_, alice_cache_, service_, {.spnego = false, .dce = true, .mutual = true});
    const auto first = initiator.Step("");
    ASSERT_TRUE(first.ok) << first.error;

    ServerGuard g;
    std::string out, user, error, principal;
    bool more = false;
    uint32_t major = 0;
    ASSERT_TRUE(Auth::ServerStep(g.ctx, first.token_b64, out, more, user, error, major)) << error;
    EXPECT_TRUE(more);
    // A started but unfinished exchange returns true with major 1 and more set; major 0 marks the
    // end.
    EXPECT_EQ(major, 1u);
    EXPECT_TRUE(user.empty());
    ASSERT_FALSE(out.empty());
    ASSERT_FALSE(g.ctx.Empty());

    // Nobody is authenticated half-way.
    EXPECT_FALSE(Auth::GetUserSidFromContext(g.ctx, principal, error));
    // The context is not empty here, so the failure comes from asking the library, unlike the
    // "empty GSS context" error of an unused one.
    EXPECT_EQ(error, "gss_inquire_context");
    EXPECT_TRUE(principal.empty());

    // The registry hands the next step a copy of the stored handles.
    Auth::ServerCtx copy = g.ctx;
    // The answer from the first step goes to the initiator before ServerStep overwrites out with
    // its second answer.
    const auto second = initiator.Step(out);
    ASSERT_TRUE(second.ok) << second.error;
    ASSERT_FALSE(second.token_b64.empty());
    ASSERT_TRUE(Auth::ServerStep(copy, second.token_b64, out, more, user, error, major)) << error;
    EXPECT_FALSE(more);
    EXPECT_EQ(major, 0u);
    EXPECT_EQ(user, "alice@ZVTEST.LOCAL");
    // The copy has no guard. Storing it back lets g release the handles as the second step left
    // them, and lets ExpectAlice read the finished context.
    g.ctx = copy;
    ExpectAlice(g.ctx);
}

TEST_F(KerberosExchange, ClientStepAgainstServerStep)
{
    ClientGuard client;
    // The target must be set before the first step. The credentials come from the environment
    // exported in SetUpTestSuite, which points at alice's cache.
    client.ctx.target_name = service_;
    ServerGuard server;
    std::string token, reply, user, error;
    bool client_more = false, server_more = true;
    uint32_t major = 0;

    // An empty input token starts the exchange; a later step takes the acceptor's answer.
    ASSERT_TRUE(Auth::ClientStep(client.ctx, "", token, client_more, error, major)) << error << " " << major;
    EXPECT_TRUE(client_more);  // mutual authentication: the acceptor's answer is still to come
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(Auth::ServerStep(server.ctx, token, reply, server_more, user, error, major)) << error;
    EXPECT_FALSE(server_more);
    EXPECT_EQ(user, "alice@ZVTEST.LOCAL");
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(Auth::ClientStep(client.ctx, reply, token, client_more, error, major)) << error << " " << major;
    EXPECT_FALSE(client_more);
    // The same variable held the first token, so this shows that the last step clears it: nothing
    // is left to send.
    EXPECT_TRUE(token.empty());
    // The steps leave the target name alone; Reset further down is what clears it.
    EXPECT_EQ(client.ctx.target_name, service_);
    ExpectAlice(server.ctx);

    client.ctx.Reset();
    EXPECT_TRUE(client.ctx.Empty());
    EXPECT_TRUE(client.ctx.target_name.empty());
}

TEST_F(KerberosExchange, ClientStepToAnUnknownServiceFails)
{
    ClientGuard client;
    // The realm is the right one but no such service was added, so no ticket can be had and the
    // very first step fails.
    client.ctx.target_name = "HTTP/nowhere@ZVTEST.LOCAL";
    std::string token, error;
    // Starts true so that the check at the end shows a failed step clears it; a caller looping on
    // more would otherwise go on.
    bool more = true;
    uint32_t major = 0;
    EXPECT_FALSE(Auth::ClientStep(client.ctx, "", token, more, error, major));
    EXPECT_EQ(error, "gss_init_sec_context");
    EXPECT_NE(major, 0u);
    EXPECT_TRUE(token.empty());
    EXPECT_FALSE(more);
}

TEST_F(KerberosExchange, BadTokensFailAndAFreshExchangeThenWorks)
{
    // Two inputs are valid base64 of bad tokens and two are not base64 at all; all must give the
    // same error. The length 17 is passed explicitly because the bytes contain zeros: without it
    // the string would end after the third byte.
    const std::string cases[] = {
        Common::toBase64("this is no GSS token at all"),
        Common::toBase64(std::string("\x60\x82\x02\x00\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01\x00", 17)),
        "!!! not base64 !!!",
        "=",
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad);
        ServerGuard g;
        // out and user start with text, so the empty results below prove that a failed step wipes
        // them instead of leaving a stale name.
        std::string out = "x", user = "x", error;
        bool more = true;
        uint32_t major = 0;
        EXPECT_FALSE(Auth::ServerStep(g.ctx, bad, out, more, user, error, major));
        EXPECT_EQ(error, "gss_accept_sec_context");
        EXPECT_NE(major, 0u);
        // 1 is the value of an exchange that continues, so a refusal must be neither 0 nor 1.
        EXPECT_NE(major, 1u);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(user.empty());
        EXPECT_FALSE(more);
        // After a failure the context is reset before it is used again; the good exchange below
        // then starts in the same object from nothing.
        g.ctx.Reset();

        GssInitiator initiator(*kdc_, alice_cache_, service_);
        const auto x = Drive(initiator, g.ctx);
        ASSERT_TRUE(x.ok) << x.error << " " << x.major;
        EXPECT_EQ(x.user, "alice@ZVTEST.LOCAL");
    }
}

TEST_F(KerberosExchange, EmptyFirstTokenStartsANegotiation)
{
    // The acceptor answers an empty token with the mechanisms it offers; the client's first token
    // then continues that context.
    ServerGuard g;
    std::string out, user, error;
    bool more = false;
    uint32_t major = 0;
    ASSERT_TRUE(Auth::ServerStep(g.ctx, "", out, more, user, error, major)) << error << " " << major;
    EXPECT_TRUE(more);
    EXPECT_FALSE(out.empty());
    EXPECT_TRUE(user.empty());

    GssInitiator initiator(*kdc_, alice_cache_, service_, {.spnego = true, .dce = false, .mutual = true});
    // Drive gets a context that is already begun. Its first initiator token is made without
    // looking at the acceptor's offer in out, and must still continue that context.
    const auto x = Drive(initiator, g.ctx);
    ASSERT_TRUE(x.ok) << x.error << " " << x.major;
    EXPECT_EQ(x.user, "alice@ZVTEST.LOCAL");
    ExpectAlice(g.ctx);
}

TEST_F(KerberosExchange, BadSecondTokenFailsTheStartedExchange)
{
    // The dce exchange is used because it leaves the acceptor waiting for a second token, which
    // can then be garbage.
    GssInitiator initiator(*kdc_, alice_cache_, service_, {.spnego = false, .dce = true, .mutual = true});
    const auto first = initiator.Step("");
    ASSERT_TRUE(first.ok) << first.error;
    ServerGuard g;
    std::string out, user, error;
    bool more = false;
    uint32_t major = 0;
    ASSERT_TRUE(Auth::ServerStep(g.ctx, first.token_b64, out, more, user, error, major)) << error;
    ASSERT_TRUE(more);

    // out still holds the first step's answer at this point, so the check that it is empty shows
    // the failure cleared it.
    EXPECT_FALSE(Auth::ServerStep(g.ctx, Common::toBase64("garbage"), out, more, user, error, major));
    EXPECT_EQ(error, "gss_accept_sec_context");
    EXPECT_NE(major, 0u);
    EXPECT_TRUE(out.empty());
    g.ctx.Reset();
    EXPECT_TRUE(g.ctx.Empty());

    GssInitiator fresh(*kdc_, alice_cache_, service_, {.spnego = false, .dce = true, .mutual = true});
    const auto x = Drive(fresh, g.ctx);
    ASSERT_TRUE(x.ok) << x.error;
    // One step that asks for more and one that finishes. A count of 1 would mean the second-token
    // path had not been reached.
    EXPECT_EQ(x.acceptor_steps, 2);
    EXPECT_EQ(x.user, "alice@ZVTEST.LOCAL");
}

TEST_F(KerberosExchange, ReplayedTokenIsRefused)
{
    // Without mutual and dce a single token completes the exchange, so that token alone is enough
    // to present twice.
    GssInitiator initiator(*kdc_, alice_cache_, service_, {.spnego = false, .dce = false, .mutual = false});
    const auto first = initiator.Step("");
    ASSERT_TRUE(first.ok) << first.error;
    std::string out, user, error;
    bool more = false;
    uint32_t major = 0;
    // Two separate contexts, so the second refusal cannot stem from state in the first one: the
    // acceptor has to remember the token itself across contexts.
    ServerGuard a, b;
    ASSERT_TRUE(Auth::ServerStep(a.ctx, first.token_b64, out, more, user, error, major)) << error;
    EXPECT_FALSE(Auth::ServerStep(b.ctx, first.token_b64, out, more, user, error, major));
    EXPECT_EQ(error, "gss_accept_sec_context");
    EXPECT_NE(major, 0u);
}

TEST_F(KerberosExchange, InterleavedExchangesKeepTheirOwnPrincipals)
{
    const auto bob_keytab = kdc_->Dir() / "bob.keytab";
    ASSERT_EQ(kdc_->AddKeytabPrincipal("bob", bob_keytab), "bob@ZVTEST.LOCAL") << kdc_->Error();
    // Bob signs on from a keytab into a cache of his own; alice's cache remains the one exported
    // for this process.
    const auto bob_cache = kdc_->KinitKeytab("bob", bob_keytab);
    ASSERT_FALSE(bob_cache.empty()) << kdc_->Error();

    GssInitiator alice(*kdc_, alice_cache_, service_, {.spnego = false, .dce = true, .mutual = true});
    GssInitiator bob(*kdc_, bob_cache, service_, {.spnego = false, .dce = true, .mutual = true});
    ServerGuard ga, gb;
    std::string out_a, out_b, user_a, user_b, error;
    bool more = false;
    uint32_t major = 0;
    // The order is alice, bob, bob, alice: both contexts are half open at once, and the one opened
    // first ends last. State shared between them would mix up the names.
    const auto a1 = alice.Step(""), b1 = bob.Step("");
    ASSERT_TRUE(a1.ok && b1.ok) << a1.error << b1.error;
    ASSERT_TRUE(Auth::ServerStep(ga.ctx, a1.token_b64, out_a, more, user_a, error, major)) << error;
    ASSERT_TRUE(Auth::ServerStep(gb.ctx, b1.token_b64, out_b, more, user_b, error, major)) << error;
    const auto b2 = bob.Step(out_b), a2 = alice.Step(out_a);
    ASSERT_TRUE(a2.ok && b2.ok) << a2.error << b2.error;
    ASSERT_TRUE(Auth::ServerStep(gb.ctx, b2.token_b64, out_b, more, user_b, error, major)) << error;
    ASSERT_TRUE(Auth::ServerStep(ga.ctx, a2.token_b64, out_a, more, user_a, error, major)) << error;
    EXPECT_EQ(user_a, "alice@ZVTEST.LOCAL");
    EXPECT_EQ(user_b, "bob@ZVTEST.LOCAL");
    std::string principal;
    // Bob's context is read after alice's has finished, so her later step must not have changed
    // it.
    ASSERT_TRUE(Auth::GetUserSidFromContext(gb.ctx, principal, error)) << error;
    EXPECT_EQ(principal, "bob@ZVTEST.LOCAL");
}

TEST_F(KerberosExchange, TicketForAnotherServiceIsRefused)
{
    // The service exists in the realm, but its key is not in the acceptor's keytab.
    ASSERT_FALSE(kdc_->AddKeytabPrincipal("HTTP/elsewhere", kdc_->Dir() / "elsewhere.keytab").empty()) << kdc_->Error();
    // The initiator can get this ticket from the KDC, so its first step succeeds and the refusal
    // comes from the acceptor, which lacks the key.
    GssInitiator initiator(*kdc_, alice_cache_, "HTTP/elsewhere@ZVTEST.LOCAL");
    const auto first = initiator.Step("");
    ASSERT_TRUE(first.ok) << first.error;
    ServerGuard g;
    std::string out, user, error;
    bool more = false;
    uint32_t major = 0;
    EXPECT_FALSE(Auth::ServerStep(g.ctx, first.token_b64, out, more, user, error, major));
    EXPECT_EQ(error, "gss_accept_sec_context");
    EXPECT_NE(major, 0u);
}

TEST_F(KerberosExchange, AnonymousPeerHasNoUser)
{
    // A missing plugin fails the test instead of skipping it, so the anonymous case cannot go
    // unchecked unnoticed.
    ASSERT_TRUE(zvtest::Kdc::PkinitAvailable())
        << "the KDC cannot issue anonymous tickets: the PKINIT plugin (krb5-pkinit) is not installed";
    ASSERT_TRUE(kdc_->EnableAnonymous()) << kdc_->Error();
    const auto cache = kdc_->KinitAnonymous();
    ASSERT_FALSE(cache.empty()) << kdc_->Error();

    // The library accepts the anonymous context, but it names nobody to log on.
    GssInitiator initiator(*kdc_, cache, service_);
    ServerGuard g;
    // The exchange itself must succeed; otherwise the missing name below would prove nothing about
    // anonymous peers.
    const auto x = Drive(initiator, g.ctx);
    ASSERT_TRUE(x.ok) << x.error;
    std::string principal, error;
    EXPECT_FALSE(Auth::GetUserSidFromContext(g.ctx, principal, error));
    // The error is a text of its own, which tells this case from an empty or unfinished context.
    EXPECT_EQ(error, "anonymous principal");
    EXPECT_TRUE(principal.empty());

    // The restarted KDC still serves the named users.
    GssInitiator alice(*kdc_, kdc_->Kinit("alice", "alice-pass-1"), service_);
    ServerGuard ga;
    // The initiator above uses a ticket requested just now, not the suite's cache, so this shows
    // the KDC answering again.
    const auto y = Drive(alice, ga.ctx);
    ASSERT_TRUE(y.ok) << y.error;
    ExpectAlice(ga.ctx);
}

TEST(KerberosContext, EmptyContextHasNoUser)
{
    Auth::ServerCtx ctx;
    EXPECT_TRUE(ctx.Empty());
    // Old text in the outputs must be gone after a failure, or a caller could take the previous
    // user for the current one.
    std::string principal = "stale", user = "stale", error;
    EXPECT_FALSE(Auth::GetUserSidFromContext(ctx, principal, error));
    EXPECT_EQ(error, "GetUserSidFromContext: empty GSS context");
    EXPECT_TRUE(principal.empty());
    EXPECT_FALSE(Auth::ServerQueryUser(ctx, user, error));
    // The two functions report an empty context differently: this one with the library call's
    // name, the other with its own message.
    EXPECT_EQ(error, "gss_inquire_context");
    EXPECT_TRUE(user.empty());
    ctx.Reset();
    EXPECT_TRUE(ctx.Empty());
}

TEST(KerberosPrincipal, ExtractUserParts)
{
    struct Case {
        const char* principal;
        bool ok;
        const char* domain;
        const char* realm;
        const char* user;
        const char* error;
    };
    // Blanks are trimmed first. An "@" with text on both sides then splits at the first one, so
    // "a@b@c" gives user "a" and realm "b@c", and a slash before it stays in the user. Failing
    // that, the last slash or backslash divides domain from user: "a/b\c" gives "a/b" and "c". A
    // failure can still fill the domain, as "alice/" does.
    const Case cases[] = {
        {" alice@CORP.EXAMPLE ", true, "", "CORP.EXAMPLE", "alice", ""},
        {"\t\r\nalice@corp.example\n", true, "", "corp.example", "alice", ""},
        {"host/server@CORP.EXAMPLE", true, "", "CORP.EXAMPLE", "host/server", ""},
        {"a@b@c", true, "", "b@c", "a", ""},
        {"@CORP.EXAMPLE", true, "", "", "@CORP.EXAMPLE", ""},
        {"alice@", true, "", "", "alice@", ""},
        {"@", true, "", "", "@", ""},
        {"CORP\\alice", true, "CORP", "", "alice", ""},
        {"host/server", true, "host", "", "server", ""},
        {"a/b\\c", true, "a/b", "", "c", ""},
        {"/alice", true, "", "", "alice", ""},
        {"alice/", false, "alice", "", "", "empty user string"},
        {"CORP\\", false, "CORP", "", "", "empty user string"},
        {"uid=alice,ou=people", true, "", "", "alice", ""},
        {"CN=Alice Smith+SN=Smith,OU=Staff", true, "", "", "Alice Smith", ""},
        {"ou=Staff, cn= Bob ,dc=corp", true, "", "", "Bob", ""},
        {"UID=carol,CN=,OU=x", true, "", "", "UID=carol,CN=,OU=x", ""},
        {"ou=people,dc=corp", true, "", "", "ou=people,dc=corp", ""},
        {"alice", true, "", "", "alice", ""},
        {"", false, "", "", "", "empty user string"},
        {" \t\r\n ", false, "", "", "", "empty user string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.principal);
        // All four outputs start as "x", so a part that is absent must be cleared, and error too
        // must be emptied on success.
        std::string domain = "x", realm = "x", user = "x", error = "x";
        EXPECT_EQ(Auth::ExtractUserParts(c.principal, domain, realm, user, error), c.ok);
        EXPECT_EQ(domain, c.domain);
        EXPECT_EQ(realm, c.realm);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(error, c.error);

        std::string simple, simple_error;
        // The short form must agree with the full one on both result and user, for failing input
        // as well.
        EXPECT_EQ(Auth::ExtractSimpleUser(c.principal, simple, simple_error), c.ok);
        EXPECT_EQ(simple, c.user);
    }
}

// A login stands for a principal when a name comes before an "@" and the default realm, in any
// letter case or in characters that pass for its own, or another realm as realms are written (any
// principal of a trusted realm may sign on); blanks around it and dots or "@" after it make no
// other name. An address in the domain of another realm in lower case is an address. Without a
// realm (no single sign-on) nothing is a principal.
TEST(KerberosPrincipal, NamesPrincipalOf)
{
    const struct {
        const char* login;
        const char* realm;
        bool names;
    } cases[] = {
        {"ceo@CORP.EXAMPLE", "CORP.EXAMPLE", true},
        {" ceo@CORP.EXAMPLE\t", "CORP.EXAMPLE", true},
        {"a@b@CORP.EXAMPLE", "CORP.EXAMPLE", true},
        {"host/server@CORP.EXAMPLE", "CORP.EXAMPLE", true},
        {"ceo @ CORP.EXAMPLE", "CORP.EXAMPLE", true},
        {"ceo@CORP.EXAMPLE.", "CORP.EXAMPLE", true},
        {"ceo@CORP.EXAMPLE@", "CORP.EXAMPLE", true},
        {"ceo@CORP.EXAMPLE.@.", "CORP.EXAMPLE", true},
        {"ceo@CORP.EXAMPLE.NET", "CORP.EXAMPLE", true},
        {"ceo@SUB.CORP.EXAMPLE", "CORP.EXAMPLE", true},
        {"ceo@BARS.TEST", "OTHER.TEST", true},
        {"ceo@BARS-2.TEST", "OTHER.TEST", true},
        {"ceo@lower.realm", "lower.realm", true},
        {"john.smith@corp.example", "CORP.EXAMPLE", true},
        {"ceo@Corp.Example", "CORP.EXAMPLE", true},
        {"ceo@corp.EXAMPLE", "CORP.EXAMPLE", true},
        {"ceo@corp.example.", "CORP.EXAMPLE", true},
        {"ceo@c0rp.examp1e", "CORP.EXAMPLE", true},
        {"ceo@\u0441orp.\u0435xample", "CORP.EXAMPLE", true},  // Cyrillic с and е
        {"ceo@\uff43\uff4f\uff52\uff50.example", "CORP.EXAMPLE", true},  // fullwidth
        {"ceo@BIG.TEST", "BIG.TEST", true},
        {"ceo@big.test", "BIG.TEST", true},  // the capital I taken as it is, not as an l
        {"ceo@corp.example.net", "CORP.EXAMPLE", false},
        {"ceo@bars.test", "OTHER.TEST", false},
        {"ceo@corp-example", "CORP.EXAMPLE", false},
        {"ceo@10.0.0.1", "CORP.EXAMPLE", false},
        {"ceo@CORP.EXAMPLE@other", "CORP.EXAMPLE", false},
        {"@CORP.EXAMPLE", "CORP.EXAMPLE", false},
        {" @CORP.EXAMPLE", "CORP.EXAMPLE", false},
        {"ceo", "CORP.EXAMPLE", false},
        {"CORP.EXAMPLE", "CORP.EXAMPLE", false},
        {"ceo@", "CORP.EXAMPLE", false},
        {"ceo@CORP.EXAMPLE", "", false},
        {"ceo@", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Auth::NamesPrincipalOf(c.login, c.realm), c.names) << "'" << c.login << "' in '" << c.realm << "'";
}

}  // namespace
