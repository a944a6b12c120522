/*
 * Answers STUN binding requests and keeps a small table of the remote addresses that passed
 * authentication. A datagram goes through handle(), which filters and checks it, writes a reply
 * into the caller's buffer, and on success records the address pair and possibly selects it. The
 * lookup methods read that same table, so their answers change as further checks arrive. No
 * socket, timer or lock is used here: the caller sends the reply, supplies the time and must
 * serialize access.
 */
#include "webrtc/rtc/IceLite.h"

#include "webrtc/rtc/Stun.h"
#include "webrtc/rtc/impl/Log.h"

#include <cstring>

namespace rtc {

namespace {

StunAddress ToStun(const Transport::Address& a)
{
    StunAddress s;
    s.port = a.getPort();
    if (a.GetType() == Transport::Address::IPv6) {
        s.family = 6;
        std::memcpy(s.bytes.data(), &a.V6().sin6_addr, 16);
    } else {
        s.family = 4;
        std::memcpy(s.bytes.data(), &a.V4().sin_addr, 4);
    }
    return s;
}

// Carries no MESSAGE-INTEGRITY, because these replies go to senders that have not proved knowledge
// of the password.
size_t ErrorResponse(const StunMessage& request, int code, std::string_view reason, std::byte* out, size_t capacity)
{
    StunWriter w(out, capacity);
    w.begin(stun::kBindingError, request.transactionId());
    w.addErrorCode(code, reason);
    w.addFingerprint();
    return w.size();
}

}  // namespace

IceLite::IceLite(std::string localUfrag, std::string localPwd)
    : localUfrag_(std::move(localUfrag)), localPwd_(std::move(localPwd))
{
}

void IceLite::setRemoteCredentials(std::string ufrag, std::string pwd)
{
    remoteUfrag_ = std::move(ufrag);
    remotePwd_ = std::move(pwd);
}

IceLite::Result IceLite::handle(const std::byte* data, size_t size, const Transport::Address& from,
                                const Transport::Address& local, std::byte* out, size_t capacity,
                                Clock::time_point now)
{
    // The default result means "send nothing, not authenticated", which is what the early returns
    // for unparsable or irrelevant datagrams give back.
    Result result;
    StunMessage msg;
    if (!msg.parse(data, size))
        return result;
    // Only requests are answered; a lite agent sends no requests, so responses are strays, and
    // indications need nothing.
    if (msg.type() != stun::kBindingRequest)
        return result;
    // A FINGERPRINT that is present must match (RFC 8445 section 7.3); one that does not marks
    // the datagram as something other than STUN, which is dropped.
    if (msg.has(stun::kFingerprint) && !msg.checkFingerprint())
        return result;

    // Zero means nothing unknown. Otherwise the type is echoed high byte first, so 0x0030 becomes
    // the bytes 00 30.
    if (uint16_t unknown = msg.unknownRequiredAttribute()) {
        StunWriter w(out, capacity);
        w.begin(stun::kBindingError, msg.transactionId());
        w.addErrorCode(420, "Unknown Attribute");
        std::byte v[2] = {static_cast<std::byte>(unknown >> 8), static_cast<std::byte>(unknown)};
        w.addAttribute(stun::kUnknownAttributes, v, 2);
        w.addFingerprint();
        result.responseSize = w.size();
        return result;
    }
    auto username = msg.username();
    if (!username || !msg.has(stun::kMessageIntegrity) || !msg.priority()) {
        result.responseSize = ErrorResponse(msg, 400, "Bad Request", out, capacity);
        return result;
    }
    // USERNAME of a check sent to us is "our ufrag:their ufrag".
    std::string_view expectedFirst = localUfrag_;
    // With the local ufrag "abcd", the username "abcd:wxyz" passes: it is longer than 4, starts
    // with "abcd" and has ':' at index 4. The size test comes first because it keeps that index in
    // range.
    bool userOk = username->size() > expectedFirst.size() && username->substr(0, expectedFirst.size()) == expectedFirst &&
                  (*username)[expectedFirst.size()] == ':';
    // Until setRemoteCredentials supplies a ufrag, whatever follows the colon is accepted, so
    // checks that arrive before the remote description can be answered.
    if (userOk && !remoteUfrag_.empty())
        userOk = username->substr(expectedFirst.size() + 1) == remoteUfrag_;
    // Both the request and the success response are keyed with the local password. The integrity
    // check is skipped when the username is already wrong, and either mistake yields the same 401.
    if (!userOk || !msg.checkIntegrity(localPwd_)) {
        impl::Log(LogLevel::Debug, "ICE check with wrong credentials from {}", from.toString());
        result.responseSize = ErrorResponse(msg, 401, "Unauthorized", out, capacity);
        return result;
    }

    StunWriter w(out, capacity);
    w.begin(stun::kBindingSuccess, msg.transactionId());
    w.addXorMappedAddress(ToStun(from));
    // The order matters: the integrity value covers the attributes before it, and FINGERPRINT
    // covers the whole message and must come last.
    w.addMessageIntegrity(localPwd_);
    w.addFingerprint();
    result.responseSize = w.size();
    result.authenticated = true;
    result.nominated = msg.has(stun::kUseCandidate);
    lastCheck_ = now;
    // Must precede the search below, which can only select an address that is already in the
    // table.
    remember(from, local, now);
    if (result.nominated) {
        for (size_t i = 0; i < validatedCount_; ++i)
            if (validated_[i].remote == from)
                selected_ = static_cast<int>(i);
    }
    return result;
}

void IceLite::remember(const Transport::Address& remote, const Transport::Address& local, Clock::time_point now)
{
    for (size_t i = 0; i < validatedCount_; ++i) {
        if (validated_[i].remote == remote) {
            // A repeated check refreshes the entry in place, so replies follow the local address
            // the remote used most recently.
            validated_[i].local = local;
            validated_[i].seen = now;
            return;
        }
    }
    size_t slot = validatedCount_;
    if (validatedCount_ == kMaxValidated) {
        // Full: forget the address checked longest ago, never the nominated one.
        slot = selected_ == 0 ? 1 : 0;
        for (size_t i = 0; i < kMaxValidated; ++i)
            if (static_cast<int>(i) != selected_ && validated_[i].seen < validated_[slot].seen)
                slot = i;
    } else {
        ++validatedCount_;
    }
    validated_[slot] = {remote, local, now};
}

bool IceLite::isValidated(const Transport::Address& remote) const
{
    for (size_t i = 0; i < validatedCount_; ++i)
        if (validated_[i].remote == remote)
            return true;
    return false;
}

const Transport::Address* IceLite::localFor(const Transport::Address& remote) const
{
    for (size_t i = 0; i < validatedCount_; ++i)
        if (validated_[i].remote == remote)
            return &validated_[i].local;
    // A non-null result points into the table itself, so a later handle() call may change the
    // address behind it; copy it to keep it.
    return nullptr;
}

std::optional<Transport::Address> IceLite::selectedRemote() const
{
    // selected_ is -1 until the first nomination and is never reset; a later nomination replaces
    // it.
    if (selected_ < 0)
        return std::nullopt;
    return validated_[static_cast<size_t>(selected_)].remote;
}

std::optional<Transport::Address> IceLite::selectedLocal() const
{
    if (selected_ < 0)
        return std::nullopt;
    return validated_[static_cast<size_t>(selected_)].local;
}

}  // namespace rtc
