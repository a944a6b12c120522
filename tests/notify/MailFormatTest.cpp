// The text side of mail: address rule, masking, header cleaning, MIME parts, dot-stuffing and the
// reading of SMTP reply lines.
#include <gtest/gtest.h>

#include "foundation/Text.h"
#include "notify/MailFormat.h"
#include "tests/support/Peers.h"

namespace mail = Processor::mail;

TEST(MailFormat, AddressRule)
{
    // "@example.org" takes 12 bytes, so the local part gets 242 and the whole address lands
    // exactly on the 254-byte limit. The last row adds one more "a" and must be refused at 255.
    const std::string local(254 - std::string("@example.org").size(), 'a');
    struct Case {
        std::string address;
        bool valid;
    } cases[] = {
        {"alice@example.org", true},
        {"a@b.c", true},
        {"a@.bc", false},  // something must stand between the at sign and the dot
        {"a@bc.", true},
        {"a@example", false},
        {"@example.org", false},
        {"alice@@example.org", false},
        {"al@ice@example.org", false},
        {"alice.example.org", false},
        {"alice@exa\nmple.org", false},
        {"<alice@example.org>", false},
        {"", false},
        {local + "@example.org", true},       // 254 bytes
        {local + "a@example.org", false},     // 255 bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(mail::IsValidAddress(c.address), c.valid) << c.address;
}

TEST(MailFormat, MasksAddressesAndCleansHeaders)
{
    // One character of the local part is kept and the stars are fixed in number, so "alice" and
    // "a" give the same mask and the length of the name does not show.
    EXPECT_EQ(mail::MaskEmail("alice@example.org"), "a***@example.org");
    EXPECT_EQ(mail::MaskEmail("a@example.org"), "a***@example.org");
    // Without a character before the at sign, or without an at sign, there is nothing to mask and
    // the fixed marker comes back instead of the input.
    EXPECT_EQ(mail::MaskEmail("@example.org"), "<invalid>");
    EXPECT_EQ(mail::MaskEmail("nobody"), "<invalid>");

    // CR and LF are removed, not replaced by a space, so "Hello" and "Bcc:" join on one line and
    // cannot start a header of their own.
    EXPECT_EQ(mail::SafeHeader(" Hello\r\nBcc: x@y.z \n"), "HelloBcc: x@y.z");
    EXPECT_EQ(mail::EncodeHeader(" Plain subject "), "Plain subject");
    // The expected base64 covers the word alone: the line ending has to be gone before encoding,
    // or it would travel inside the encoded word.
    EXPECT_EQ(mail::EncodeHeader("Привет\r\n"), "=?UTF-8?B?" + Common::toBase64("Привет") + "?=");
    EXPECT_EQ(mail::Trim(" \t\r\n x \r\n"), "x");
}

TEST(MailFormat, FoldsBase64AndStuffsDots)
{
    EXPECT_EQ(mail::FoldBase64(""), "");
    // 100 bytes make 34 groups of three, the last one padded, hence 136 characters: one line of 76
    // and one of 60, each closed by CRLF.
    const std::string folded = mail::FoldBase64(std::string(100, 'x'));  // 136 base64 characters
    EXPECT_EQ(folded, Common::toBase64(std::string(100, 'x')).substr(0, 76) + "\r\n" +
                          Common::toBase64(std::string(100, 'x')).substr(76) + "\r\n");

    // Each line that starts with a dot gains one, the lone "." included, since that line would
    // otherwise end the message early. The unfinished last line gets its CRLF before the final dot
    // line.
    EXPECT_EQ(mail::DotStuff(".a\r\nb\r\n.\r\n..c"), "..a\r\nb\r\n..\r\n...c\r\n.\r\n");
    EXPECT_EQ(mail::DotStuff("x\r\n"), "x\r\n.\r\n");

    const std::string boundary = mail::MakeBoundary();
    // 3 characters of "zv-" and 24 hex digits; the search two lines below starts at index 3 to
    // pass over the prefix.
    EXPECT_EQ(boundary.size(), 27u);
    EXPECT_EQ(boundary.rfind("zv-", 0), 0u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 3), std::string::npos);
}

TEST(MailFormat, MessageParsesWithBothParts)
{
    // The second line break is a bare LF on purpose. The message may hold no bare LF, yet the
    // parsed text must equal this string, so the body has to travel encoded.
    const std::string text = ".leading dot\r\nвторая строка\n..two dots";
    const std::string message =
        mail::BuildMessage({"Зентровия", "noreply@example.org", "bob@example.org", "Тема\r\nBcc: x@example.org",
                            text, "<p>Привет</p>"},
                           "zv-0123456789abcdef01234567");
    EXPECT_EQ(message.find("\nBcc:"), std::string::npos);
    for (size_t pos = message.find('\n'); pos != std::string::npos; pos = message.find('\n', pos + 1))
        ASSERT_EQ(message[pos - 1], '\r') << "bare LF at " << pos;

    const auto parsed = zvtest::ParseMail(message);
    EXPECT_EQ(parsed["subject"], "ТемаBcc: x@example.org");
    EXPECT_EQ(parsed["from"], "Зентровия <noreply@example.org>");
    EXPECT_EQ(parsed["to"], "bob@example.org");
    EXPECT_EQ(parsed["content_type"], "multipart/alternative");
    EXPECT_EQ(parsed["text"], text);
    EXPECT_EQ(parsed["html"], "<p>Привет</p>");
    EXPECT_EQ(parsed["defects"], 0);

    // Without HTML the HTML part carries the plain text again.
    const auto plain_only = zvtest::ParseMail(
        mail::BuildMessage({"", "noreply@example.org", "bob@example.org", "ASCII", "just text", ""}, "b"));
    // An empty sender name leaves the address alone, without angle brackets.
    EXPECT_EQ(plain_only["from"], "noreply@example.org");
    EXPECT_EQ(plain_only["subject"], "ASCII");
    EXPECT_EQ(plain_only["html"], "just text");
}

TEST(MailFormat, ReadsReplyLines)
{
    struct Case {
        std::string input;
        bool complete;
        int code;
        std::string text;
        std::string left;  // what stays in the buffer
    } cases[] = {
        {"220 relay ready\r\n", true, 220, "relay ready", ""},
        {"250-relay\r\n250-SIZE 1000\r\n250 AUTH LOGIN\r\n", true, 250, "relay SIZE 1000 AUTH LOGIN", ""},
        {"250\r\n", true, 250, "250", ""},                          // three digits alone end the reply
        {"250-\r\n250 ok\r\n", true, 250, "250- ok", ""},           // "250-" is kept whole and goes on
        {"garbage\r\n\r\n12\r\n334 VXNlcm5hbWU6\r\n", true, 334, "VXNlcm5hbWU6", ""},
        {"250-first\r\n550 second\r\n", true, 250, "first second", ""},  // later codes are not compared
        {"250 done\r\n221 bye\r\n", true, 250, "done", "221 bye\r\n"},
        {"250-part\r\n250 rest", false, 250, "part", "250 rest"},
        {"", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        std::string buffer = c.input;
        mail::SmtpResponse reply;
        // The call removes the lines it used from the buffer. "250-part\r\n250 rest" shows the
        // split: the first line already sets code and text, while the unfinished second one stays
        // and the result is false.
        EXPECT_EQ(mail::ConsumeReplyLines(buffer, reply), c.complete) << c.input;
        EXPECT_EQ(reply.code, c.code) << c.input;
        EXPECT_EQ(reply.text, c.text) << c.input;
        EXPECT_EQ(buffer, c.left) << c.input;
    }

    // A reply split across reads continues where it stopped.
    std::string buffer = "250-a\r\n250";
    // Both calls need the same reply object: it keeps "a" from the first line while "250" waits in
    // the buffer for its line end.
    mail::SmtpResponse reply;
    EXPECT_FALSE(mail::ConsumeReplyLines(buffer, reply));
    buffer += " b\r\n";
    EXPECT_TRUE(mail::ConsumeReplyLines(buffer, reply));
    EXPECT_EQ(reply.text, "a b");
}
