// STUN parsing and writing against the RFC 5769 test vectors, and the ICE-lite agent's answers.
#include "webrtc/rtc/IceLite.h"
#include "webrtc/rtc/Stun.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using rtc::StunMessage;
namespace stun = rtc::stun;

// Drops everything that is not a hex digit before pairing, so the vectors can be laid out with
// spaces and line breaks: "00 01" becomes the digits 0001 and then the bytes 0x00, 0x01.
std::vector<std::byte> Hex(const std::string& text)
{
    std::vector<std::byte> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    // The bound i + 1 keeps substr on a full pair; a single digit left at the end is dropped, and
    // empty text gives no bytes.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::byte>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// RFC 5769 section 2.1
const std::string kRequest = R"(
    00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
    00 24 00 04 6e 00 01 ff
    80 29 00 08 93 2f f9 b1 51 26 3b 36
    00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
    00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
    80 28 00 04 e5 7a 3b cf)";

// RFC 5769 section 2.2
const std::string kIpv4Response = R"(
    01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 08 00 01 a1 47 e1 12 a6 43
    00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
    80 28 00 04 c0 7d 4c 96)";

// RFC 5769 section 2.3
const std::string kIpv6Response = R"(
    01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
    00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
    80 28 00 04 c8 fb 0b 4c)";

// RFC 5769 section 2.4: long-term credentials
const std::string kLongTermRequest = R"(
    00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e
    00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00
    00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41
    00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00
    00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66)";

// Short-term credentials use the password itself as the integrity key, so this one string serves
// the sample request and both sample responses. The long-term sample derives its key instead.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(Stun, Rfc5769SampleRequest)
{
    auto bytes = Hex(kRequest);
    StunMessage m;
    ASSERT_TRUE(m.parse(bytes.data(), bytes.size()));
    EXPECT_EQ(m.type(), stun::kBindingRequest);
    // The count includes the integrity and fingerprint attributes: types 8022, 0024, 8029, 0006,
    // 0008 and 8028.
    EXPECT_EQ(m.attributeCount(), 6u);
    // The attribute's length is 9, but its value is padded with three 0x20 bytes to a multiple of
    // four. The padding must not end up in the name.
    EXPECT_EQ(m.username(), "evtj:h6vY");
    EXPECT_EQ(m.priority(), 0x6e0001ffu);
    EXPECT_TRUE(m.has(stun::kIceControlled));
    // Zero stands for none found. Types from 0x8000 up may be ignored by a receiver that does not
    // know them; those below, here 0024, 0006 and 0008, must be understood.
    EXPECT_EQ(m.unknownRequiredAttribute(), 0);
    EXPECT_TRUE(m.checkIntegrity(kPassword));
    // Differs from the right password in the case of the last letter alone.
    EXPECT_FALSE(m.checkIntegrity("VOkJxbRl1RmTxUk/WvJxBT"));
    EXPECT_TRUE(m.checkFingerprint());

    // Any changed byte breaks the fingerprint; one before the integrity attribute breaks that too.
    auto changed = bytes;
    // Offset 30 lies inside the SOFTWARE text, whose value starts at 24 (20 header bytes plus 4 of
    // attribute header). No length changes, so the message still parses and the checks themselves
    // have to notice.
    changed[30] ^= std::byte{1};
    ASSERT_TRUE(m.parse(changed.data(), changed.size()));
    EXPECT_FALSE(m.checkFingerprint());
    EXPECT_FALSE(m.checkIntegrity(kPassword));
}

TEST(Stun, Rfc5769SampleResponses)
{
    struct Case {
        const std::string* hex;
        int family;
        std::string host;
    } cases[] = {{&kIpv4Response, 4, "192.0.2.1"}, {&kIpv6Response, 6, "2001:db8:1234:5678:11:2233:4455:6677"}};
    for (const auto& c : cases) {
        auto bytes = Hex(*c.hex);
        StunMessage m;
        ASSERT_TRUE(m.parse(bytes.data(), bytes.size())) << c.host;
        EXPECT_EQ(m.type(), stun::kBindingSuccess);
        auto mapped = m.xorMappedAddress();
        // Stops the test here when the address is absent, since the lines below dereference it.
        ASSERT_TRUE(mapped) << c.host;
        EXPECT_EQ(mapped->family, c.family);
        EXPECT_EQ(mapped->host(), c.host);
        // The port travels XORed with the top half of the magic cookie: 0xa147 ^ 0x2112 = 0x8055 =
        // 32853. The IPv4 address uses the whole cookie: 0xe112a643 ^ 0x2112a442 = 0xc0000201,
        // which is 192.0.2.1.
        EXPECT_EQ(mapped->port, 32853);
        EXPECT_TRUE(m.checkIntegrity(kPassword)) << c.host;
        EXPECT_TRUE(m.checkFingerprint()) << c.host;
    }
}

TEST(Stun, Rfc5769LongTermCredentials)
{
    auto bytes = Hex(kLongTermRequest);
    StunMessage m;
    ASSERT_TRUE(m.parse(bytes.data(), bytes.size()));
    EXPECT_FALSE(m.has(stun::kFingerprint));
    // A missing fingerprint counts as a failed check, not as a passed one.
    EXPECT_FALSE(m.checkFingerprint());
    // key = MD5(username ":" realm ":" SASLprep(password))
    std::string input = std::string(*m.username()) + ":example.org:TheMatrIX";
    unsigned char key[16];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), key, &n, EVP_md5(), nullptr);
    // The key is the raw 16-byte digest, not its hex text. Passing the length explicitly matters
    // because a digest may contain zero bytes.
    EXPECT_TRUE(m.checkIntegrity(std::string_view(reinterpret_cast<const char*>(key), n)));
}

TEST(Stun, MalformedMessagesAreRefused)
{
    // Each case below starts from this valid request and breaks one thing, so a refusal can be
    // traced to that change.
    auto good = Hex(kRequest);
    std::vector<std::vector<std::byte>> bad;
    bad.push_back({});                                              // empty
    bad.emplace_back(good.begin(), good.begin() + 19);              // short header
    // The header still announces 0x58 = 88 bytes of attributes, but 84 are left after it.
    bad.emplace_back(good.begin(), good.end() - 4);                 // length field larger than the data
    auto cookie = good;
    cookie[4] = std::byte{0};                                       // wrong magic cookie
    bad.push_back(cookie);
    auto overlong = good;
    // Offset 23 is the low byte of the SOFTWARE length, which grows from 16 to 64. The value then
    // reaches offset 88, in the middle of the integrity value, where the bytes 78 1e f2 b5 read as
    // an attribute header whose length, 0xf2b5, runs far past the end.
    overlong[23] = std::byte{0x40};                                 // SOFTWARE longer than the message
    bad.push_back(overlong);
    auto top = good;
    top[0] = std::byte{0xC0};                                       // not STUN (top bits set)
    bad.push_back(top);
    for (size_t i = 0; i < bad.size(); ++i) {
        StunMessage m;
        EXPECT_FALSE(m.parse(bad[i].data(), bad[i].size())) << "case " << i;
    }
}

TEST(Stun, WriterOutputParsesAndVerifies)
{
    // A transaction ID that is not all zero matters here: an IPv6 address is XORed with the cookie
    // followed by this ID, so a mismatch between writer and parser would show in the host.
    std::byte tid[12];
    for (int i = 0; i < 12; ++i)
        tid[i] = static_cast<std::byte>(i * 7);
    std::byte buf[256];
    rtc::StunWriter w(buf, sizeof buf);
    rtc::StunAddress addr;
    addr.family = 6;
    addr.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    addr.port = 5000;
    ASSERT_TRUE(w.begin(stun::kBindingSuccess, tid));
    ASSERT_TRUE(w.addXorMappedAddress(addr));
    // Integrity covers what was written before it, and the fingerprint covers the integrity
    // attribute too, so the order of these calls is fixed.
    ASSERT_TRUE(w.addMessageIntegrity("secret"));
    ASSERT_TRUE(w.addFingerprint());
    StunMessage m;
    ASSERT_TRUE(m.parse(buf, w.size()));
    EXPECT_EQ(m.xorMappedAddress()->host(), "2001:db8::1");
    EXPECT_EQ(m.xorMappedAddress()->port, 5000);
    EXPECT_TRUE(m.checkIntegrity("secret"));
    EXPECT_TRUE(m.checkFingerprint());

    // The 20-byte header fits in 30 bytes, but the integrity attribute needs 24 more (4 of header,
    // 20 of HMAC-SHA1). After the failure the size is 0, so no half-written message is left to
    // send.
    rtc::StunWriter tiny(buf, 30);
    tiny.begin(stun::kBindingSuccess, tid);
    EXPECT_FALSE(tiny.addMessageIntegrity("secret"));
    EXPECT_EQ(tiny.size(), 0u);
}

// A check as a browser sends it to the ICE-lite agent.
std::vector<std::byte> Check(const std::string& username, const std::string& password, bool useCandidate,
                             bool withIntegrity = true, bool withPriority = true)
{
    std::vector<std::byte> buf(512);
    // The ID is the same in each check built here; the nine bytes not listed are zero.
    std::byte tid[12] = {std::byte{1}, std::byte{2}, std::byte{3}};
    rtc::StunWriter w(buf.data(), buf.size());
    w.begin(stun::kBindingRequest, tid);
    if (!username.empty())
        w.addAttribute(stun::kUsername, username.data(), username.size());
    if (withPriority)
        w.addUint32(stun::kPriority, 0x6e0001ff);
    std::byte tie[8] = {};
    w.addAttribute(stun::kIceControlling, tie, 8);
    // This attribute has no value: its presence alone nominates the pair.
    if (useCandidate)
        w.addAttribute(stun::kUseCandidate, nullptr, 0);
    if (withIntegrity)
        w.addMessageIntegrity(password);
    w.addFingerprint();
    buf.resize(w.size());
    return buf;
}

TEST(IceLite, AnswersChecksAndTracksValidatedAddresses)
{
    rtc::IceLite ice("srvU", "server-password-0123456789");
    // A check must name the receiver's fragment first, "srvU:brwU", and is keyed with the
    // receiver's password, which is why the accepted checks below use the server's.
    ice.setRemoteCredentials("brwU", "browser-password");
    auto browser = Transport::Address::Parse("192.0.2.7", 50123);
    auto other = Transport::Address::Parse("192.0.2.8", 50123);
    auto local = Transport::Address::Parse("192.0.2.1", 40000);
    std::byte out[512];
    // One time point is passed to each call, so no time elapses for the agent during the test.
    auto now = rtc::IceLite::Clock::now();

    // Wrong credentials give 401, while a missing attribute gives 400, even when the credentials
    // are right, as in the last case.
    struct Case {
        const char* name;
        std::vector<std::byte> request;
        int errorCode;  // 0: success expected
    } rejected[] = {
        {"wrong password", Check("srvU:brwU", "not-the-password", false), 401},
        {"wrong local ufrag", Check("xxxx:brwU", "server-password-0123456789", false), 401},
        {"wrong remote ufrag", Check("srvU:zzzz", "server-password-0123456789", false), 401},
        {"no username", Check("", "server-password-0123456789", false), 400},
        {"no integrity", Check("srvU:brwU", "", false, false), 400},
        {"no priority", Check("srvU:brwU", "server-password-0123456789", false, true, false), 400},
    };
    for (auto& c : rejected) {
        // These come from a different address than the good checks, and run first, so that the
        // assertions after the loop see an agent that has accepted nothing.
        auto r = ice.handle(c.request.data(), c.request.size(), other, local, out, sizeof out, now);
        EXPECT_FALSE(r.authenticated) << c.name;
        StunMessage m;
        ASSERT_TRUE(m.parse(out, r.responseSize)) << c.name;
        EXPECT_EQ(m.type(), stun::kBindingError) << c.name;
        EXPECT_EQ(m.errorCode(), c.errorCode) << c.name;
        EXPECT_TRUE(m.checkFingerprint()) << c.name;
    }
    EXPECT_FALSE(ice.isValidated(other));
    EXPECT_FALSE(ice.lastCheck());

    auto check = Check("srvU:brwU", "server-password-0123456789", false);
    auto r = ice.handle(check.data(), check.size(), browser, local, out, sizeof out, now);
    EXPECT_TRUE(r.authenticated);
    EXPECT_FALSE(r.nominated);
    StunMessage m;
    ASSERT_TRUE(m.parse(out, r.responseSize));
    EXPECT_EQ(m.type(), stun::kBindingSuccess);
    // The ID starts at offset 8, after type, length and cookie; the browser matches the answer to
    // its check by it.
    EXPECT_EQ(std::memcmp(m.transactionId(), check.data() + 8, 12), 0);
    EXPECT_EQ(m.xorMappedAddress()->host(), "192.0.2.7");
    EXPECT_EQ(m.xorMappedAddress()->port, 50123);
    EXPECT_TRUE(m.checkIntegrity("server-password-0123456789"));
    EXPECT_TRUE(m.checkFingerprint());
    EXPECT_TRUE(ice.isValidated(browser));
    EXPECT_FALSE(ice.isValidated(other));
    // A valid check proves the address but selects nothing; selection waits for the nominating
    // check below.
    EXPECT_FALSE(ice.selectedRemote());

    auto nominate = Check("srvU:brwU", "server-password-0123456789", true);
    r = ice.handle(nominate.data(), nominate.size(), browser, local, out, sizeof out, now);
    EXPECT_TRUE(r.nominated);
    ASSERT_TRUE(ice.selectedRemote());
    EXPECT_EQ(*ice.selectedRemote(), browser);
    EXPECT_EQ(*ice.selectedLocal(), local);

    // Responses and stray datagrams get no answer.
    r = ice.handle(out, m.size(), browser, local, out, sizeof out, now);
    EXPECT_EQ(r.responseSize, 0u);
    // Three bytes cannot hold the 20-byte STUN header.
    std::byte junk[3] = {};
    EXPECT_EQ(ice.handle(junk, 3, browser, local, out, sizeof out, now).responseSize, 0u);
}

}  // namespace
