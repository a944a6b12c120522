// Mail as the SMTP sender reads and writes it. The first byte picks what the rest is:
//   even: what a relay sends, in pieces of (first byte / 2) bytes: the replies taken are the same
//         however the bytes arrive, each with a code of three digits;
//   odd:  the parts of a mail separated by NUL bytes (sender's name and address, recipient,
//         subject, text, HTML): its header holds exactly the lines the sender writes, no line of
//         the message breaks early, and dot-stuffing ends the data only at its very end and is
//         undone by the receiver's un-stuffing. The envelope's commands take only valid addresses,
//         each one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "notify/MailFormat.h"

namespace {

namespace mail = Processor::mail;

std::vector<mail::SmtpResponse> Replies(std::string_view bytes, std::size_t piece)
{
    std::vector<mail::SmtpResponse> out;
    std::string buffer;
    mail::SmtpResponse reply;
    while (!bytes.empty()) {
        const std::size_t n = piece == 0 || piece > bytes.size() ? bytes.size() : piece;
        buffer.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        while (mail::ConsumeReplyLines(buffer, reply)) {
            if (reply.code < 0 || reply.code > 999)
                std::abort();
            out.push_back(reply);
            reply = {};
        }
        // Short of a whole line: nothing complete is left behind.
        if (buffer.find('\n') != std::string::npos)
            std::abort();
    }
    return out;
}

// The receiver's side: the data up to its terminator, each line's leading dot taken away.
std::string Unstuff(std::string_view stuffed)
{
    if (stuffed.size() < 5 || stuffed.substr(stuffed.size() - 5) != "\r\n.\r\n")
        std::abort();
    stuffed.remove_suffix(3);
    std::string out;
    bool line_start = true;
    for (std::size_t i = 0; i < stuffed.size(); ++i) {
        if (line_start && stuffed[i] == '.') {
            if (i + 1 >= stuffed.size() || stuffed[i + 1] != '.')
                std::abort();  // a lone dot at a line's start: the data would end here
            ++i;
        }
        out += stuffed[i];
        line_start = stuffed[i] == '\n';
    }
    return out;
}

void CheckDotStuffing(std::string_view message)
{
    const std::string stuffed = mail::DotStuff(message);
    if (stuffed.find("\r\n.\r\n") != stuffed.size() - 5)
        std::abort();
    std::string expected(message);
    if (expected.size() < 2 || expected.compare(expected.size() - 2, 2, "\r\n") != 0)
        expected += "\r\n";
    if (Unstuff(stuffed) != expected)
        std::abort();
}

std::vector<std::string_view> Fields(std::string_view text, std::size_t count)
{
    std::vector<std::string_view> fields;
    while (fields.size() + 1 < count) {
        const std::size_t nul = text.find('\0');
        if (nul == std::string_view::npos)
            break;
        fields.push_back(text.substr(0, nul));
        text.remove_prefix(nul + 1);
    }
    fields.push_back(text);
    fields.resize(count);
    return fields;
}

void CheckMessage(std::string_view text)
{
    const auto f = Fields(text, 6);
    const std::string message = mail::BuildMessage({f[0], f[1], f[2], f[3], f[4], f[5]}, mail::MakeBoundary());
    // Every CR and LF of the message is part of a CR LF line end.
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r' && (i + 1 >= message.size() || message[i + 1] != '\n'))
            std::abort();
        if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r'))
            std::abort();
    }
    // The header: exactly the sender's lines, whatever the parts held.
    const std::size_t end = message.find("\r\n\r\n");
    if (end == std::string::npos)
        std::abort();
    const std::string_view header = std::string_view(message).substr(0, end + 2);
    const char* const names[] = {"From: ", "To: <", "Subject: ", "MIME-Version: 1.0\r\n",
                                 "Content-Type: multipart/alternative; boundary=\"", "X-Mailer: Zentrovia Server\r\n"};
    std::size_t at = 0;
    for (const char* name : names) {
        if (header.substr(at, std::string_view(name).size()) != name)
            std::abort();
        at = header.find("\r\n", at) + 2;
    }
    if (at != header.size())
        std::abort();
    CheckDotStuffing(message);

    // The envelope: an address the sender accepts is one command line.
    for (const std::string_view address : {f[1], f[2]})
        if (mail::IsValidAddress(address) &&
            ("RCPT TO:<" + std::string(address) + ">\r\n").find_first_of("\r\n") != address.size() + 10)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 1) {
        CheckMessage(rest);
        CheckDotStuffing(rest);
        return 0;
    }
    const auto pieces = Replies(rest, data[0] / 2);
    const auto whole = Replies(rest, 0);
    if (pieces.size() != whole.size())
        std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (pieces[i].code != whole[i].code || pieces[i].text != whole[i].text)
            std::abort();
    return 0;
}
