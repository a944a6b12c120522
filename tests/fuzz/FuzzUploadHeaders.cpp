// The readers of what stored-content requests say in their headers: a download's Range (answered
// for objects of several sizes), an upload's file name (URL-decoded, then written into
// Content-Disposition), its Content-Type, and its size and offset numbers. The input is split at
// newlines into these four fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Server/Http/Router.h"
#include "Server/Http/RouterStorage.h"
#include "foundation/MediaType.h"
#include "foundation/Text.h"
#include "hub/content/StoredContentRules.h"
#include "seam/StorageUpload.h"

namespace {

// Cuts the text at its first newline and leaves the remainder in the caller's view. Without a
// newline the whole text is the field and the view becomes empty, so later calls return empty
// fields.
std::string_view NextField(std::string_view& text)
{
    const size_t nl = text.find('\n');
    const std::string_view field = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return field;
}

// Upper-case letters are left out on purpose: the caller passes a canonical type, where one would
// mean the lower-casing failed.
bool IsTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void CheckRange(std::string_view header)
{
    // The sizes cover the empty object, the smallest one and the top of the 64-bit range, where
    // adding offset and length could wrap. The bounds check below therefore subtracts the offset
    // from the size.
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{4096},
                                     UINT64_MAX / 2, UINT64_MAX}) {
        const Processor::RangeAnswer a = Processor::AnswerRange(header, size);
        if (a.status == 416) {
            if (size == 0 || a.content_range != "bytes */" + std::to_string(size))
                std::abort();
            continue;
        }
        // The second test ties the two fields together: a 206 must carry a content range and a 200
        // must not.
        if ((a.status != 200 && a.status != 206) || (a.status == 206) == a.content_range.empty())
            std::abort();
        // What is sent lies inside the object.
        if (a.offset > size || a.length > size - a.offset)
            std::abort();
    }
    const Processor::ByteRange r = Processor::ParseByteRange(header);
    // A range counts as given only with a digit right after "bytes=", so "bytes=-5" has to come
    // back as not given.
    if (r.given && (header.substr(0, 6) != "bytes=" || header.size() < 7 || header[6] < '0' || header[6] > '9'))
        std::abort();
}

void CheckContentType(std::string_view text)
{
    const std::string type = Common::CanonicalMediaType(text);
    // Canonical form must be a fixed point: a second pass changes nothing.
    if (Common::CanonicalMediaType(type) != type)
        std::abort();
    // The verdict on active types must not depend on how the type was spelled.
    if (storage_type_is_active(text) != storage_type_is_active(type))
        std::abort();
    // One type: lower-case tokens joined by one "/", parameters only after a ";", printable ASCII.
    const std::string_view essence = Common::MediaTypeEssence(type);
    const size_t slash = essence.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == essence.size())
        std::abort();
    // Only the first slash is skipped; a second one is not a token character and aborts.
    for (size_t i = 0; i < essence.size(); ++i)
        if (i != slash && !IsTokenChar(essence[i]))
            std::abort();
    for (const char c : type)
        if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E))
            std::abort();
}

void CheckFileName(std::string_view header)
{
    const std::string name = Common::URLDecode(header);
    const std::string plain = storage_filename_ascii(name);
    // The ASCII name replaces byte for byte, so a two-byte UTF-8 letter becomes two characters.
    if (plain.size() != name.size())
        std::abort();
    for (const char c : plain)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '"' || c == '\\')
            std::abort();
    const std::string encoded = storage_filename_rfc5987(name);
    // The percent sign is allowed only because it opens an escape; the loop below checks that the
    // escapes decode back to the name.
    for (const char c : encoded)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') &&
            std::string_view("!#$&+-.^_`|~%").find(c) == std::string_view::npos)
            std::abort();
    // The encoded form stands for exactly the name.
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded += encoded[i];
            continue;
        }
        // An escape needs two characters after the percent sign, so one cut short at the end
        // aborts before they are read.
        if (i + 2 >= encoded.size())
            std::abort();
        decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    if (decoded != name)
        std::abort();
}

void CheckNumber(std::string_view text)
{
    const std::uint64_t n = storage_header_number(text);
    // Refusing a text is always acceptable here; only a number that was actually returned is
    // compared with its digits.
    if (n == Processor::kUnreadableUploadNumber)
        return;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    // A number read is the digits given, all of them.
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    // After trimming, " 007 " must have been read as 7 and a blank text as 0. Comparing as text
    // also catches a value that wrapped around.
    if ((text.empty() ? "0" : std::string(text)) != std::to_string(n))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The declarators are initialised from left to right, each call consuming one line, so their
    // order fixes which input line reaches which check.
    const std::string_view range = NextField(text), filename = NextField(text), type = NextField(text),
                           number = NextField(text);
    CheckRange(range);
    CheckFileName(filename);
    CheckContentType(type);
    CheckNumber(number);
    return 0;
}
