/*
 * Turns mail fields into SMTP-ready text and reads SMTP replies back. BuildMessage cleans and
 * encodes the headers and writes both bodies as folded Base64; DotStuff then prepares the finished
 * message for the DATA phase. ConsumeReplyLines works on the caller's buffer and reply, which
 * carry a partly received reply from one call to the next.
 */
#include "notify/MailFormat.h"

#include <algorithm>
#include <array>

#include <openssl/rand.h>

#include "foundation/Text.h"

namespace Processor::mail {

namespace {

bool IsTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

std::string Trim(std::string_view text)
{
    while (!text.empty() && IsTrimmed(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsTrimmed(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

bool IsValidAddress(std::string_view address)
{
    if (address.empty() || address.size() > 254)
        return false;
    if (address.find_first_of("\r\n<>") != std::string_view::npos)
        return false;
    const auto at = address.find('@');
    if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != std::string_view::npos)
        return false;
    return at + 2 < address.size() && address.find('.', at + 2) != std::string_view::npos;
}

std::string MaskEmail(std::string_view address)
{
    const auto at = address.find('@');
    if (at == std::string_view::npos || at == 0)
        return "<invalid>";
    std::string masked(1, address.front());
    masked += "***";
    masked += address.substr(at);
    return masked;
}

std::string SafeHeader(std::string_view value)
{
    std::string cleaned;
    cleaned.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n')
            cleaned += c;
    return Trim(cleaned);
}

std::string EncodeHeader(std::string_view value)
{
    std::string cleaned = SafeHeader(value);
    // Where char is signed, bytes above 0x7F are negative and would pass as ASCII without the
    // cast.
    const bool ascii = std::all_of(cleaned.begin(), cleaned.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        return cleaned;
    return "=?UTF-8?B?" + Common::toBase64(cleaned) + "?=";
}

std::string FoldBase64(std::string_view bytes)
{
    const std::string encoded = Common::toBase64(bytes);
    std::string folded;
    // Room for two more bytes per full line and for the last one: 100 characters need 100 + 2 + 2
    // = 104.
    folded.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
        folded.append(encoded, i, 76);
        folded += "\r\n";
    }
    return folded;
}

std::string DotStuff(std::string_view message)
{
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    // The message's first character also starts a line, so a leading dot is doubled too.
    bool line_start = true;
    for (char c : message) {
        // An undoubled dot alone on a line would end the mail early. "a\r\n.b" becomes
        // "a\r\n..b\r\n.\r\n".
        if (line_start && c == '.')
            out += '.';
        out += c;
        line_start = c == '\n';
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    out += ".\r\n";
    return out;
}

std::string MakeBoundary()
{
    std::array<unsigned char, 12> random{};
    // A fixed boundary still works, because the bodies are Base64, which has no '-', so no body
    // line can look like a delimiter.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return "zv-mail-boundary";
    std::string boundary = "zv-";
    for (unsigned char b : random) {
        char hi, lo;
        Common::hexchar(b, hi, lo);
        boundary += hi;
        boundary += lo;
    }
    return boundary;
}

std::string BuildMessage(const MessageParts& parts, std::string_view boundary)
{
    const std::string b(boundary);
    std::string m;
    m += "From: ";
    if (!parts.from_name.empty())
        m += EncodeHeader(parts.from_name) + " ";
    m += "<" + SafeHeader(parts.from_address) + ">\r\n";
    m += "To: <" + SafeHeader(parts.to) + ">\r\n";
    m += "Subject: " + EncodeHeader(parts.subject) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n";
    m += "X-Mailer: Zentrovia Server\r\n\r\n";
    auto part = [&](std::string_view type, std::string_view body) {
        m += "--" + b + "\r\n";
        m += "Content-Type: ";
        m += type;
        m += "; charset=UTF-8\r\n";
        m += "Content-Transfer-Encoding: base64\r\n\r\n";
        m += FoldBase64(body);
        m += "\r\n";
    };
    // In multipart/alternative the last part is the preferred one, so plain text comes first.
    part("text/plain", parts.text);
    part("text/html", parts.html.empty() ? parts.text : parts.html);
    // The closing delimiter has no CR LF of its own; DotStuff adds it.
    m += "--" + b + "--";
    return m;
}

// Pass a fresh reply for each command, since the code is set only while it is 0 and text is
// appended. "250-a\r\n250 b\r\n" gives code 250 and text "a b"; the '-' after the first code
// announces another line.
bool ConsumeReplyLines(std::string& buffer, SmtpResponse& reply)
{
    std::size_t start = 0;
    bool complete = false;
    while (!complete) {
        const auto lf = buffer.find('\n', start);
        if (lf == std::string::npos)
            break;
        const std::string line = Trim(std::string_view(buffer).substr(start, lf + 1 - start));
        start = lf + 1;
        if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]))
            continue;
        if (reply.code == 0)
            reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (!reply.text.empty())
            reply.text += ' ';
        reply.text += line.size() <= 4 ? line : line.substr(4);
        // The length test guards line[3], as trimming can leave a bare "250".
        complete = line.size() == 3 || line[3] != '-';
    }
    // Lines already taken go even when the reply is incomplete; an unfinished line stays for the
    // next call.
    buffer.erase(0, start);
    return complete;
}

}  // namespace Processor::mail
