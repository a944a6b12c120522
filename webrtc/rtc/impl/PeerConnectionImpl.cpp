/*
 * Runs the answering end of a peer connection over one UDP socket. The API calls store an offer,
 * match its sections to tracks and build the answer under apiMutex_. After setLocalDescription the
 * work moves to the I/O thread, where readable sorts datagrams into STUN, DTLS and SRTP and timers
 * drives timeouts and track ticks. An authenticated connectivity check opens the way for DTLS, the
 * finished handshake yields the SRTP keys, and then the negotiated tracks open. Outgoing packets
 * pass from sendFromTrack to sendNow, which encrypts them for the chosen destination. Teardown by
 * close or shutdown ends in finalize, which takes effect once.
 */
#include "webrtc/rtc/impl/PeerConnectionImpl.h"

#include "media/transport/Packet.h"
#include "webrtc/rtc/Stun.h"
#include "webrtc/rtc/impl/Log.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace rtc::impl {

namespace {

// Shortest spacing of the tracks' tick calls in handleTimers.
constexpr auto kTickInterval = std::chrono::milliseconds(100);
// Upper bound on a sleep. nextDeadline does not work out the connect and consent timeouts, so this
// is what makes handleTimers notice them, up to about a second late.
constexpr auto kLongestWait = std::chrono::seconds(1);

// Draws n random bytes and maps each to one of 64 characters. Because 64 divides 256, the mask
// favours no character: byte 200 gives 200 & 63 = 8, which is 'I'. Each character carries 6 random
// bits, so a 24-character password has 144. More than 64 characters, or a failing generator,
// throws.
std::string RandomIceString(size_t n)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char bytes[64];
    if (n > sizeof bytes || RAND_bytes(bytes, static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes for ICE credentials");
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += chars[bytes[i] & 63];
    return s;
}

// Turns the offerer's direction into ours for a mirrored track. An Unknown direction lands in the
// default and counts as SendRecv.
Description::Direction Reverse(Description::Direction d)
{
    switch (d) {
    case Description::Direction::SendOnly: return Description::Direction::RecvOnly;
    case Description::Direction::RecvOnly: return Description::Direction::SendOnly;
    case Description::Direction::Inactive: return Description::Direction::Inactive;
    default: return Description::Direction::SendRecv;
    }
}

// What the answer may say, given what we want and what the offer allows (RFC 3264 section 6.1).
Description::Direction Negotiate(Description::Direction local, Description::Direction offered)
{
    using D = Description::Direction;
    // Unknown means both ways on either side. Example: local SendRecv against offered SendOnly
    // gives theyReceive false and theySend true, so send is false, receive is true and the result
    // is RecvOnly.
    if (local == D::Unknown)
        local = D::SendRecv;
    bool weSend = local == D::SendOnly || local == D::SendRecv;
    bool weReceive = local == D::RecvOnly || local == D::SendRecv;
    bool theySend = offered == D::SendOnly || offered == D::SendRecv || offered == D::Unknown;
    bool theyReceive = offered == D::RecvOnly || offered == D::SendRecv || offered == D::Unknown;
    bool send = weSend && theyReceive;
    bool receive = weReceive && theySend;
    if (send && receive)
        return D::SendRecv;
    if (send)
        return D::SendOnly;
    if (receive)
        return D::RecvOnly;
    return D::Inactive;
}

// Tells codecs that carry media from repair, redundancy, comfort noise and tone formats. The name
// is lowered by hand for ASCII letters, so "RTX" and "rtx" compare alike whatever the locale.
bool IsMediaCodec(const std::string& format)
{
    std::string f;
    for (char c : format)
        f += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return f != "rtx" && f != "red" && f != "ulpfec" && f != "flexfec-03" && f != "cn" && f != "telephone-event";
}

// Indexed by the enumerator's value, so the names must stay in the order of State, and a new state
// needs a name here.
const char* StateName(PeerConnection::State s)
{
    static const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    return names[static_cast<int>(s)];
}

}  // namespace

// ice_ reads both credential strings while it is constructed, so they must be declared before it
// in the class: members are initialized in declaration order, not in the order written here.
PeerConnectionImpl::PeerConnectionImpl(Configuration config)
    : config_(std::move(config)),
      localUfrag_(RandomIceString(8)),
      localPwd_(RandomIceString(24)),
      io_(IoThread::Pick()),
      ice_(localUfrag_, localPwd_)
{
}

PeerConnectionImpl::~PeerConnectionImpl() = default;

std::optional<Description> PeerConnectionImpl::localDescription() const
{
    std::lock_guard lock(apiMutex_);
    return local_;
}

std::optional<Description> PeerConnectionImpl::remoteDescription() const
{
    std::lock_guard lock(apiMutex_);
    return remote_;
}

// The track gets a weak pointer, so it does not keep the connection alive; this needs the
// connection to be owned by a shared_ptr already. Once local_ is set the answer has fixed the
// sections, and a later track would have none.
std::shared_ptr<Track> PeerConnectionImpl::addTrack(Description::Media description)
{
    std::lock_guard lock(apiMutex_);
    if (local_)
        throw std::logic_error("tracks must be added before the answer is made");
    if (!description.isRtp())
        throw std::invalid_argument("only audio and video tracks are supported");
    auto track = std::make_shared<Track>(weak_from_this(), std::move(description));
    tracks_.push_back(track);
    return track;
}

// Takes the one offer this connection will answer. The contents are checked before the lock is
// taken and before anything is stored, so a rejected offer leaves the connection as it was and
// another may be tried.
void PeerConnectionImpl::setRemoteDescription(Description description)
{
    if (description.type() == Description::Type::Answer)
        throw std::logic_error("this transport only answers offers");
    if (!description.iceUfrag() || !description.icePwd() || description.iceUfrag()->empty())
        throw std::invalid_argument("offer without ICE credentials");
    if (!description.fingerprint() || !description.fingerprintAlgorithm())
        throw std::invalid_argument("offer without DTLS fingerprint");
    // The answer states Passive for itself, so an offerer that is also passive would leave nobody
    // to start the handshake.
    if (description.role() == Description::Role::Passive)
        throw std::invalid_argument("offer asks for the DTLS client role, which this transport does not take");
    description.setType(Description::Type::Offer);
    std::lock_guard lock(apiMutex_);
    if (remote_)
        throw std::logic_error("renegotiation is not supported");
    if (state_.load() == State::Closed)
        throw std::logic_error("peer connection is closed");
    // The remote credentials must be in place before the socket opens in setLocalDescription, as
    // the checks that arrive afterwards are handled by ice_.
    ice_.setRemoteCredentials(*description.iceUfrag(), *description.icePwd());
    remote_ = std::move(description);
}

// Builds one answer section per offered section, in the offer's order, either accepted with a
// track or rejected with port 0. The caller holds apiMutex_ and has made sure that remote_ is set.
// Tracks made here for unmatched sections are returned in announced, so that the caller can report
// them.
Description PeerConnectionImpl::createAnswer(std::vector<std::shared_ptr<Track>>& announced)
{
    const Description& offer = *remote_;
    // Kept in a member because setLocalDescription hands the same certificate to DTLS; the
    // fingerprint written below must match the one shown in the handshake.
    certificate_ = DtlsCertificate::Current();
    Description answer(Description::Type::Answer);
    answer.setIceLite(true);
    const auto& offeredBundle = offer.bundleMids();
    std::vector<std::string> bundle;
    // Marks local tracks already given to a section, so that one track never serves two. Its
    // indexes follow tracks_, which must therefore not grow before the loop over the sections
    // ends.
    std::vector<bool> used(tracks_.size(), false);
    bool acceptedOne = false;

    // Keeps the looser second search from taking a track that belongs to another section. With
    // video sections "0" and "1" offered and one local video track named "1", section "0" must
    // leave it for section "1".
    auto midOffered = [&](const std::string& mid) {
        for (size_t i = 0; i < offer.mediaCount(); ++i)
            if (offer.media(i).mid() == mid)
                return true;
        return false;
    };

    for (size_t i = 0; i < offer.mediaCount(); ++i) {
        const auto& om = offer.media(i);
        // An empty group puts every section "in", and the limit to one then rests on acceptedOne.
        // That is set only at the end of an accepted pass, so a rejected first section leaves the
        // place to the next usable one.
        bool inBundle = offeredBundle.empty() ||
                        std::find(offeredBundle.begin(), offeredBundle.end(), om.mid()) != offeredBundle.end();
        // One transport serves everything, so without BUNDLE only the first section is taken.
        bool usable = om.isRtp() && om.port() != 0 && inBundle && (!offeredBundle.empty() || !acceptedOne);
        std::shared_ptr<Track> track;
        if (usable) {
            // An exact match of mid and type comes first; only then may a track whose mid the
            // offer does not contain serve a section of its type.
            for (size_t j = 0; j < tracks_.size() && !track; ++j)
                if (!used[j] && tracks_[j]->mid() == om.mid() && tracks_[j]->description().type() == om.type()) {
                    track = tracks_[j];
                    used[j] = true;
                }
            for (size_t j = 0; j < tracks_.size() && !track; ++j)
                if (!used[j] && !midOffered(tracks_[j]->mid()) && tracks_[j]->description().type() == om.type()) {
                    track = tracks_[j];
                    used[j] = true;
                }
            if (!track) {
                // No local track: answer the browser's codecs and announce the track.
                Description::Media mirror(om.type(), om.mid(), Reverse(om.direction()));
                for (const auto& map : om.rtpMaps())
                    if (IsMediaCodec(map.format))
                        mirror.addRtpMap(map);
                // A section that offers nothing but formats such as rtx leaves the mirror empty;
                // no track is made and the section is rejected below.
                if (!mirror.rtpMaps().empty()) {
                    track = std::make_shared<Track>(weak_from_this(), std::move(mirror));
                    announced.push_back(track);
                }
            }
        }
        // A rejected section still has to appear, or the answer's sections would no longer line up
        // with the offer's. Its media line needs at least one format, so the first offered one is
        // repeated, or "0" when there is none.
        if (!track) {
            Description::Media rejected(om.type(), om.mid(), Description::Direction::Unknown);
            rejected.setPort(0);
            rejected.setProtocol(om.protocol());
            std::vector<std::string> formats = om.formats();
            if (formats.size() > 1)
                formats.resize(1);
            rejected.setFormats(formats.empty() ? std::vector<std::string>{"0"} : formats);
            answer.addMedia(std::move(rejected));
            continue;
        }
        // A copy: the changes below reach the track only through negotiated().
        Description::Media m = track->description();
        m.setMid(om.mid());
        // With ICE the real port travels in the candidates and 9 is the customary filler. It must
        // not be 0, which marks a rejected section and is what setLocalDescription looks for.
        m.setPort(9);
        m.setProtocol("UDP/TLS/RTP/SAVPF");
        m.setDirection(Negotiate(m.direction(), om.direction()));
        m.setRtcpMux(true);
        m.setRtcpReducedSize(om.rtcpReducedSize());
        // Taken from the negotiated direction, so it must follow setDirection. A plain "nack" asks
        // for packets to be sent again, which concerns a section only when we send.
        bool sends = m.direction() == Description::Direction::SendOnly || m.direction() == Description::Direction::SendRecv;
        // The maps are copied out before removal, then added back one by one with their feedback
        // lists trimmed.
        std::vector<Description::Media::RtpMap> maps = m.rtpMaps();
        m.removeRtpMaps();
        for (auto& map : maps) {
            const auto* offered = om.rtpMap(map.payloadType);
            std::vector<std::string> fbs;
            for (const auto& fb : map.rtcpFbs) {
                if (fb != "nack pli" && fb != "ccm fir" && !(fb == "nack" && sends))
                    continue;
                // Feedback must also be listed by the offer for that payload type. Example: a
                // receiving track with "nack", "nack pli" and "ccm fir", offered "nack" and "nack
                // pli", keeps just "nack pli": the first fails for lack of sending, the last for
                // not being offered.
                if (offered && std::find(offered->rtcpFbs.begin(), offered->rtcpFbs.end(), fb) == offered->rtcpFbs.end())
                    continue;
                fbs.push_back(fb);
            }
            map.rtcpFbs = std::move(fbs);
            m.addRtpMap(std::move(map));
        }
        // Each accepted section carries the same credentials and fingerprint, since one transport
        // serves them all.
        m.iceUfrag = localUfrag_;
        m.icePwd = localPwd_;
        m.fingerprint = certificate_->fingerprint();
        m.fingerprintAlgorithm = "sha-256";
        // Leaves the start of the handshake to the offerer, in keeping with the check in
        // setRemoteDescription.
        m.role = Description::Role::Passive;
        // The track receives its final description here, before m is moved into the answer.
        track->negotiated(m, om);
        negotiated_.push_back(track);
        answer.addMedia(std::move(m));
        if (!offeredBundle.empty())
            bundle.push_back(om.mid());
        acceptedOne = true;
    }
    answer.setBundleMids(std::move(bundle));
    // Appended only now, so that the searches above do not hand an announced track to a later
    // section.
    for (auto& t : announced)
        tracks_.push_back(t);
    return answer;
}

// Makes the answer and starts the transport. The lock is held throughout, so a concurrent close or
// shutdown sees running_ either before the start or after all of it. The user's callbacks are
// posted to the I/O thread instead of being called under the lock.
void PeerConnectionImpl::setLocalDescription()
{
    std::unique_lock lock(apiMutex_);
    if (!remote_)
        throw std::logic_error("no remote offer to answer");
    if (local_)
        throw std::logic_error("the answer was already made");
    if (state_.load() == State::Closed)
        throw std::logic_error("peer connection is closed");

    // The socket first: a connection that finds no free port has changed nothing and may be
    // asked again.
    std::string error;
    Transport::UDPSocket::Binding binding;
    binding.host = config_.bindAddress.value_or("");
    binding.port_begin = config_.portRangeBegin;
    binding.port_end = config_.portRangeEnd;
    binding.local_addresses = true;
    auto socket = std::make_unique<Transport::UDPSocket>();
    if (!socket->Open(binding, &error))
        throw std::runtime_error("Failed to gather local ICE candidates: " + error);
    std::vector<std::shared_ptr<Track>> announced;
    Description answer = createAnswer(announced);
    socket_ = std::move(socket);
    // Candidates are tied to the first accepted section. If all were rejected the first section's
    // mid stands, and without any section "0" does.
    std::string mid = answer.mediaCount() ? answer.media(0).mid() : "0";
    for (size_t i = 0; i < answer.mediaCount(); ++i)
        if (answer.media(i).port() != 0) {
            mid = answer.media(i).mid();
            break;
        }
    std::vector<Candidate> candidates;
    uint32_t index = 0;
    // Earlier addresses rank higher: index 0 gives 2113929216 + 16776960 + 255 = 2130706431, and
    // index 1 gives 256 less.
    for (const auto& host : socket_->HostAddresses()) {
        // RFC 8445 section 5.1.2.1: type preference 126 for host, local preference by order.
        uint32_t priority = (126u << 24) | ((65535u - index) << 8) | 255u;
        candidates.push_back(Candidate::Host(std::to_string(index + 1), priority, host, socket_->GetBindedPort(), mid));
        ++index;
    }
    // The send function reads dtlsPeer_ when it is called, not now, so handshake output, including
    // what a timeout triggers, goes to the address the latest DTLS datagram came from. It holds a
    // bare this because the connection owns dtls_; a shared pointer here would form a cycle.
    dtls_ = std::make_unique<DtlsTransport>(certificate_, *remote_->fingerprintAlgorithm(), *remote_->fingerprint(),
                                            [this](const std::byte* data, size_t size) {
                                                sendDatagram(data, size, dtlsPeer_, ice_.localFor(dtlsPeer_));
                                            });
    local_ = answer;
    anyAddress_ = socket_->LocalAddress().IsAny();
    started_ = Clock::now();
    // Set before the first post and still under the lock: close and shutdown read it to decide
    // whether the teardown must run on the I/O thread.
    running_.store(true);

    // The I/O thread takes the socket first, then reports in order.
    io_.post([self = shared_from_this()] {
        // close or shutdown may have come between the post and this run; the socket is then not
        // attached at all.
        if (self->stopRequested_.load())
            return;
        self->io_.attach(self->socket_->GetSocketNumber(), self);
        self->io_.schedule(*self, self->nextDeadline(Clock::now()));
    });
    // Announced tracks are reported before the answer itself. Each task holds its track by shared
    // pointer until it has run.
    for (auto& t : announced)
        post([this, t] { trackCallback.call(t); });
    post([this, answer] { localDescriptionCallback.call(answer); });
    post([this] { changeGatheringState(GatheringState::InProgress); });
    for (auto& c : candidates) {
        Log(LogLevel::Debug, "local candidate {}", c.candidate());
        post([this, c] { localCandidateCallback.call(c); });
    }
    post([this] { changeGatheringState(GatheringState::Complete); });
}

void PeerConnectionImpl::addRemoteCandidate(const Candidate& candidate)
{
    // An ICE-lite agent sends no checks: the browser's candidates only have to be well formed,
    // which constructing them already verified. A candidate grants its address nothing.
    if (!candidate.isEmpty())
        Log(LogLevel::Verbose, "remote candidate {}", candidate.candidate());
}

// Queues a task for the I/O thread. The shared pointer taken here keeps the connection alive until
// the task has run, which is why callers may capture a bare this. After close, tasks queued
// earlier still run until finalize is done; after shutdown alone they are dropped.
void PeerConnectionImpl::post(std::function<void()> task)
{
    io_.post([self = shared_from_this(), task = std::move(task)] {
        // Gone quiet: finalized, or shutting down without callbacks.
        if (self->finalized_ || (self->stopRequested_.load() && !self->closeRequested_.load()))
            return;
        task();
    });
}

// The earliest of the longest wait, the DTLS timer and the next track tick. With a tick due in 40
// ms and no DTLS timer, the result is 40 ms from now. Ticks count only while tracks can be open.
PeerConnectionImpl::Clock::time_point PeerConnectionImpl::nextDeadline(Clock::time_point now) const
{
    auto next = now + kLongestWait;
    if (dtls_)
        if (auto t = dtls_->nextTimeout())
            next = std::min(next, *t);
    State s = state_.load();
    if (s == State::Connected || s == State::Disconnected)
        next = std::min(next, nextTick_);
    return next;
}

void PeerConnectionImpl::readable(IoThread& io)
{
    if (stopRequested_.load())
        return;
    const size_t n = io.receive(*socket_, anyAddress_);
    const auto now = Clock::now();
    // The stop flag is read again for each datagram, since handling one can run a user callback
    // that closes the connection.
    for (size_t i = 0; i < n && !stopRequested_.load(); ++i) {
        Datagram& d = io.received(i);
        handleDatagram(d.data, d.size, d.from, d.local, now);
    }
    // A datagram may have started a handshake timer or opened the tracks: never later than that.
    io.schedule(*this, std::min(due(), nextDeadline(now)));
}

PeerConnectionImpl::Clock::time_point PeerConnectionImpl::timers(IoThread&, Clock::time_point now)
{
    // The farthest time point asks for no further wake-up; the teardown already queued does the
    // rest.
    if (stopRequested_.load())
        return Clock::time_point::max();
    handleTimers(now);
    // The clock is read again because the timers' callbacks may have taken a while.
    return nextDeadline(Clock::now());
}

// The single teardown, reached from close and shutdown; call_once makes a second call harmless. It
// runs on the I/O thread once the connection is running, otherwise on the caller's. With notify
// the closed states are reported through the callbacks, without it they are just stored.
void PeerConnectionImpl::finalize(bool notify)
{
    std::call_once(finalizeOnce_, [&] {
        // DTLS closes first, while the socket is still attached and its send function can still be
        // used.
        if (dtls_ && state_.load() != State::Failed)
            dtls_->close();
        for (auto& t : tracks_)
            t->closeTrack();
        // From here sendFromTrack refuses packets that come from other threads.
        sendReady_.store(false);
        if (notify) {
            changeIceState(IceState::Closed);
            changeState(State::Closed);
        } else {
            state_.store(State::Closed);
            iceState_.store(IceState::Closed);
        }
        // Break reference cycles through user callbacks.
        localDescriptionCallback.set(nullptr);
        localCandidateCallback.set(nullptr);
        stateCallback.set(nullptr);
        iceStateCallback.set(nullptr);
        gatheringStateCallback.set(nullptr);
        trackCallback.set(nullptr);
        for (auto& t : tracks_)
            t->clearCallbacks();
        // Set after the closing callbacks have run; tasks still in the queue now return without
        // doing anything.
        finalized_ = true;
        if (running_.load())
            io_.detach(*this);
    });
}

void PeerConnectionImpl::close()
{
    // This flag must be set before stopRequested_. post reads them in the opposite order, so a
    // task that sees the stop also sees the close and still runs; swapped, it could be dropped as
    // if by shutdown.
    closeRequested_.store(true);
    stopRequested_.store(true);
    bool running = false;
    {
        // Taking the lock waits for a setLocalDescription in progress, so its start is either
        // fully seen or not begun.
        std::lock_guard lock(apiMutex_);
        running = running_.load();
    }
    if (!running) {
        finalize(true);
        return;
    }
    // Waited for without any lock: callbacks still running may call into this connection. On an
    // I/O thread it only queues, and the connection ends once the current callback returns.
    io_.runAndWait([self = shared_from_this()] { self->finalize(true); });
}

// Ends the connection without callbacks. They are cleared before the stop flag is set, and
// closeRequested_ is left alone, so that post drops tasks still queued.
void PeerConnectionImpl::shutdown()
{
    localDescriptionCallback.set(nullptr);
    localCandidateCallback.set(nullptr);
    stateCallback.set(nullptr);
    iceStateCallback.set(nullptr);
    gatheringStateCallback.set(nullptr);
    trackCallback.set(nullptr);
    stopRequested_.store(true);
    bool running = false;
    {
        std::lock_guard lock(apiMutex_);
        running = running_.load();
    }
    if (!running) {
        finalize(false);
        return;
    }
    io_.runAndWait([self = shared_from_this()] { self->finalize(false); });
}

// The exchange makes the callback run on a real change only; finalize can thus ask for Closed
// again after DTLS has already reported it.
void PeerConnectionImpl::changeState(State s)
{
    State old = state_.exchange(s);
    if (old == s)
        return;
    Log(LogLevel::Debug, "peer connection state {}", StateName(s));
    stateCallback.call(s);
}

void PeerConnectionImpl::changeIceState(IceState s)
{
    if (iceState_.exchange(s) != s)
        iceStateCallback.call(s);
}

void PeerConnectionImpl::changeGatheringState(GatheringState s)
{
    if (gatheringState_.exchange(s) != s)
        gatheringStateCallback.call(s);
}

// Moves to Failed once; later failures, or one after closing, are ignored. Tracks close before the
// callbacks run. The flag ice decides whether the ICE state fails as well, which a DTLS or SRTP
// problem does not cause. The socket stays attached until close or shutdown.
void PeerConnectionImpl::fail(const std::string& reason, bool ice)
{
    State s = state_.load();
    if (s == State::Failed || s == State::Closed)
        return;
    Log(LogLevel::Warning, "peer connection failed: {}", reason);
    for (auto& t : tracks_)
        t->closeTrack();
    if (ice)
        changeIceState(IceState::Failed);
    changeState(State::Failed);
}

// Checks the deadlines in turn and stops at the first failure, so that one cause is reported. The
// DTLS timer comes first because its retransmission can itself end in failure.
void PeerConnectionImpl::handleTimers(Clock::time_point now)
{
    State s = state_.load();
    if (s == State::Failed || s == State::Closed)
        return;
    if (dtls_ && dtls_->state() == DtlsTransport::State::Handshaking) {
        if (auto t = dtls_->nextTimeout(); t && *t <= now) {
            dtls_->handleTimeout();
            if (dtls_->state() == DtlsTransport::State::Failed) {
                fail("DTLS: " + dtls_->failure(), false);
                return;
            }
        }
    }
    // No srtp_ means the handshake is not finished. Whether a check ever arrived separates a peer
    // that could not reach us, an ICE failure, from one that did but got no further.
    if (!srtp_ && now - started_ > config_.connectTimeout) {
        if (firstCheck_)
            fail("not connected in time", false);
        else
            fail("no connectivity check arrived", true);
        return;
    }
    auto timeout = config_.iceConsentTimeout;
    auto last = ice_.lastCheck();
    // Before any check the consent timeout counts from the start, so the shorter of it and
    // connectTimeout ends the wait.
    if (!last) {
        if (now - started_ > timeout)
            fail("no connectivity check arrived", true);
        return;
    }
    auto silence = now - *last;
    if (silence > timeout) {
        fail("connectivity checks stopped (consent expired)", true);
        return;
    }
    // Reached only while checks keep arriving, so here the network path works and the handshake is
    // what hangs.
    if (!srtp_ && firstCheck_ && now - *firstCheck_ > timeout) {
        fail("DTLS handshake did not complete", false);
        return;
    }
    // A third of the timeout is the early warning. With a timeout of 30 s, silence beyond 10 s
    // reports Disconnected and beyond 30 s fails above. The flag stays set until handleStun sees a
    // new authenticated check.
    if (silence > timeout / 3) {
        if (!disconnected_ && s == State::Connected) {
            disconnected_ = true;
            changeIceState(IceState::Disconnected);
            changeState(State::Disconnected);
        }
    }
    if ((s == State::Connected || s == State::Disconnected) && now >= nextTick_) {
        // Counted from now and not from the missed deadline, so a wake-up 350 ms late causes one
        // tick, not a burst to catch up.
        nextTick_ = now + kTickInterval;
        for (auto& t : negotiated_)
            if (t->isOpen())
                t->tick(now);
    }
}

// Sorts one datagram by its first byte: 0 to 3 is STUN, 20 to 63 DTLS, 128 to 191 SRTP or SRTCP,
// and the rest is dropped. STUN must come before the address test, as its checks are what validate
// an address.
void PeerConnectionImpl::handleDatagram(std::byte* data, size_t size, const Transport::Address& from,
                                        const Transport::Address& local, Clock::time_point now)
{
    State s = state_.load(std::memory_order_relaxed);
    if (size == 0 || s == State::Failed || s == State::Closed)
        return;
    // RFC 7983 section 7: the first byte tells STUN, DTLS and SRTP apart.
    unsigned first = std::to_integer<unsigned>(data[0]);
    if (first < 4) {
        handleStun(data, size, from, local, now);
        return;
    }
    // Anything else only from an address that passed a connectivity check.
    if (!ice_.isValidated(from))
        return;
    if (first >= 20 && first <= 63)
        handleDtls(data, size, from);
    else if (first >= 128 && first <= 191)
        handleSrtp(data, size);
}

void PeerConnectionImpl::handleStun(const std::byte* data, size_t size, const Transport::Address& from,
                                    const Transport::Address& local, Clock::time_point now)
{
    std::byte response[512];
    auto result = ice_.handle(data, size, from, local, response, sizeof response, now);
    // A reply may exist for a request that failed authentication too, so it is sent before that
    // test. It leaves from the local address the request reached.
    if (result.responseSize)
        sendDatagram(response, result.responseSize, from, &local);
    if (!result.authenticated)
        return;
    if (!firstCheck_) {
        firstCheck_ = now;
        changeIceState(IceState::Checking);
        changeState(State::Connecting);
    }
    // Any authenticated check ends a reported silence, whether or not it nominates a pair.
    if (disconnected_) {
        disconnected_ = false;
        changeIceState(IceState::Connected);
        if (srtp_)
            changeState(State::Connected);
    }
    // This can happen more than once; a later nomination moves the outgoing packets to the new
    // pair, while the state is reported only on leaving Checking.
    if (result.nominated) {
        auto remote = ice_.selectedRemote();
        auto selectedLocal = ice_.selectedLocal();
        if (remote)
            destination_ = *remote;
        if (selectedLocal)
            destinationLocal_ = *selectedLocal;
        // Nomination and the end of the handshake can come in either order, so both places work
        // out sendReady_ from the two conditions.
        sendReady_.store(srtp_ && destination_.IsSet());
        if (iceState_.load() == IceState::Checking)
            changeIceState(IceState::Connected);
    }
}

// Feeds one datagram to DTLS and acts on the state it leaves. dtlsPeer_ is set before receive
// because the reply is sent from inside that call.
void PeerConnectionImpl::handleDtls(const std::byte* data, size_t size, const Transport::Address& from)
{
    if (!dtls_)
        return;
    // Browsers start DTLS right after their first successful check, before nominating: answer
    // the address the handshake comes from until a pair is nominated.
    dtlsPeer_ = from;
    if (!ice_.selectedRemote()) {
        destination_ = from;
        if (auto* l = ice_.localFor(from))
            destinationLocal_ = *l;
    }
    dtls_->receive(data, size);
    switch (dtls_->state()) {
    case DtlsTransport::State::Connected:
        // The state is still Connected for any later DTLS record; this test keeps the keys from
        // being derived and the tracks opened again.
        if (!srtp_)
            startSrtp();
        break;
    case DtlsTransport::State::Failed: fail("DTLS: " + dtls_->failure(), false); break;
    // The states are reported at once, but callbacks and socket are released only by a later close
    // or shutdown.
    case DtlsTransport::State::Closed:
        for (auto& t : tracks_)
            t->closeTrack();
        changeIceState(IceState::Closed);
        changeState(State::Closed);
        break;
    default: break;
    }
}

// Turns the finished handshake into an SRTP session and opens the tracks. Each failure goes
// through fail, so no exception leaves for the I/O thread.
void PeerConnectionImpl::startSrtp()
{
    auto profile = SrtpSession::ProfileFromName(dtls_->srtpProfileName());
    if (!profile) {
        fail("unsupported SRTP profile " + dtls_->srtpProfileName(), false);
        return;
    }
    // The keying material of every accepted profile must fit here; a new profile that needs more
    // requires a larger array.
    std::byte km[64];
    size_t n = SrtpSession::KeyingMaterialSize(*profile);
    if (!dtls_->exportKeyingMaterial(km, n)) {
        fail("DTLS keying material export failed", false);
        return;
    }
    try {
        srtp_ = std::make_unique<SrtpSession>(*profile, km, n, true);
        // Set before the tracks open, so that a packet another thread sends as soon as a track is
        // open is not turned away.
        sendReady_.store(destination_.IsSet());
    } catch (const std::exception& e) {
        std::memset(km, 0, sizeof km);
        fail(e.what(), false);
        return;
    }
    std::memset(km, 0, sizeof km);
    openTracks();
}

// Connected is reported before the first track opens. nextTick_ is set to now, which makes the
// first tick due at the next timer run.
void PeerConnectionImpl::openTracks()
{
    nextTick_ = Clock::now();
    changeState(State::Connected);
    for (auto& t : negotiated_)
        t->open();
}

// Finds the track for an RTP source and remembers the result in routes_, misses included, so that
// further packets of an unknown source skip the search. The table holds raw pointers; negotiated_
// keeps those tracks alive.
Track* PeerConnectionImpl::trackForRtp(uint32_t ssrc, uint8_t payloadType)
{
    for (size_t i = 0; i < routeCount_; ++i)
        if (routes_[i].ssrc == ssrc)
            return routes_[i].track;
    // A new source: by the SSRCs the offer announced, else by payload type.
    Track* found = nullptr;
    bool rtx = false;
    for (auto& t : negotiated_) {
        if (std::find(t->remoteSsrcs_.begin(), t->remoteSsrcs_.end(), ssrc) != t->remoteSsrcs_.end()) {
            found = t.get();
            break;
        }
        if (std::find(t->remoteRtxSsrcs_.begin(), t->remoteRtxSsrcs_.end(), ssrc) != t->remoteRtxSsrcs_.end())
            rtx = true;  // retransmission streams are not negotiated: dropped
    }
    // A payload type used by several tracks goes to the first of them. A known retransmission
    // source skips this step, or its payload type could lead it to a media track.
    if (!found && !rtx)
        for (auto& t : negotiated_)
            for (const auto& [pt, rate] : t->clockRates_)
                if (pt == payloadType && !found)
                    found = t.get();
    // The table is bounded, so a peer cannot make the SRTP library keep a stream per SSRC it invents.
    if (routeCount_ == kMaxSsrcs)
        return nullptr;
    routes_[routeCount_++] = {ssrc, found};
    return found;
}

void PeerConnectionImpl::handleSrtp(std::byte* data, size_t size)
{
    if (!srtp_)
        return;
    if (Transport::IsRTCP(data, size)) {
        if (!srtp_->unprotectRtcp(data, size))
            return;
        // RTCP reaches each open track, because one packet may hold reports about several streams;
        // picking out its own is left to the track.
        for (auto& t : negotiated_)
            if (t->isOpen())
                t->deliver(data, size, true);
        return;
    }
    // Twelve bytes are the fixed RTP header, which the reads below rely on: the SSRC is at bytes 8
    // to 11, and the payload type is the low seven bits of byte 1, under the marker bit. 0xE0
    // there gives 96.
    if (size < 12)
        return;
    Track* track = trackForRtp(Transport::ReadBE32(data + 8), std::to_integer<uint8_t>(data[1]) & 0x7F);
    if (!track || !track->isOpen())
        return;
    if (!srtp_->unprotectRtp(data, size))
        return;
    track->deliver(data, size, false);
}

// Sends one finished datagram directly, past the batch. A sink, when set, receives it in place of
// the socket.
bool PeerConnectionImpl::sendDatagram(const std::byte* data, size_t size, const Transport::Address& to, const Transport::Address* from)
{
    if (sink_) {
        sink_(data, size);
        return true;
    }
    if (!socket_ || !to.IsSet())
        return false;
    if (running_.load(std::memory_order_relaxed) && io_.isCurrent())
        io_.flush();  // after the media queued before it
    return socket_->SendFrom(Transport::Octets(data), size, to, from);
}

// Entry for a track's packets from any thread. The size limit is what lets sendNow copy into its
// buffer unchecked. On the queued path true means accepted for sending; a later failure in sendNow
// is not reported.
bool PeerConnectionImpl::sendFromTrack(Track& track, const std::byte* data, size_t size, bool chain)
{
    if (!data || size > kMaxDatagram)
        return false;
    bool rtcp = Transport::IsRTCP(data, size);
    if (size < (rtcp ? 8u : 12u))
        return false;
    if (running_.load(std::memory_order_acquire) && !io_.isCurrent()) {
        // SRTP and the socket belong to the connection's thread: the packet goes there (a
        // keyframe request of another thread; media comes on the connection's thread).
        if (!sendReady_.load(std::memory_order_acquire))
            return false;
        // The bytes are copied because the caller's buffer need only last for this call. The bare
        // track pointer holds because post keeps the connection alive, and the connection its
        // tracks.
        post([this, t = &track, packet = binary(data, data + size), chain] {
            sendNow(*t, packet.data(), packet.size(), chain);
        });
        return true;
    }
    return sendNow(track, data, size, chain);
}

// Lists address ranges and depends on the member order in the class: anyAddress_ directly after
// socket_, and the members used for sending between srtp_ and sink_. Moving one of them changes
// what is covered without any error.
void PeerConnectionImpl::sendState(MemorySpans& out) const
{
    out.push_back({this, 1});  // beside its count, which the track's send takes
    out.push_back({&running_, sizeof running_});
    out.push_back({&socket_, sizeof socket_ + sizeof anyAddress_});
    const auto* sendFirst = reinterpret_cast<const char*>(&srtp_);
    const auto* sendEnd = reinterpret_cast<const char*>(&sink_ + 1);
    if (sendEnd > sendFirst)
        out.push_back({sendFirst, static_cast<size_t>(sendEnd - sendFirst)});
    if (socket_)
        out.push_back({socket_.get(), sizeof *socket_});
    if (srtp_)
        srtp_->sendState(out);
}

// Copies, shows to the handlers, encrypts and sends one packet, on the connection's thread once it
// is running. It fails until there are keys and a destination.
bool PeerConnectionImpl::sendNow(Track& track, const std::byte* data, size_t size, bool chain)
{
    if (!srtp_ || !destination_.IsSet())
        return false;
    const bool rtcp = Transport::IsRTCP(data, size);
    const Transport::Address* from = destinationLocal_.IsSet() ? &destinationLocal_ : nullptr;
    // Into the I/O thread's send batch when it can take the packet, else the own buffer.
    std::byte* slot = nullptr;
    // Room is asked for the packet plus what SRTP may append. With a sink, or before the
    // connection runs, the own buffer is used and the packet goes through sendDatagram.
    if (!sink_ && socket_ && running_.load(std::memory_order_relaxed))
        slot = io_.sendSlot(*socket_, size + SrtpSession::kMaxOverhead);
    // The own buffer is made the first time it is needed: most connections never need it.
    if (!slot && !sendBuffer_)
        sendBuffer_.reset(new std::byte[kMaxDatagram + SrtpSession::kMaxOverhead]);
    std::byte* buffer = slot ? slot : sendBuffer_.get();
    const size_t capacity = slot ? IoThread::kSendSlot : kMaxDatagram + SrtpSession::kMaxOverhead;
    std::memcpy(buffer, data, size);
    // The handlers must run before the encryption, which overwrites this buffer in place. Packets
    // that a handler itself sends come with chain false and so do not pass through the chain
    // again.
    if (chain)
        track.runOutgoing(buffer, size, rtcp);
    // Goes in as the plain length and comes back as the encrypted one. If protection fails, the
    // slot is not committed and nothing goes out.
    size_t n = size;
    if (!(rtcp ? srtp_->protectRtcp(buffer, n, capacity) : srtp_->protectRtp(buffer, n, capacity)))
        return false;
    if (slot) {
        io_.commitSend(n, destination_, from);
        return true;
    }
    return sendDatagram(buffer, n, destination_, from);
}

// Makes the answer without socket, DTLS or callbacks. running_ stays false, so later sends run on
// the calling thread.
Description PeerConnectionImpl::makeAnswerForTesting()
{
    std::lock_guard lock(apiMutex_);
    if (!remote_)
        throw std::logic_error("no remote offer to answer");
    std::vector<std::shared_ptr<Track>> announced;
    local_ = createAnswer(announced);
    return *local_;
}

void PeerConnectionImpl::connectForTesting(SrtpSession::Profile profile, const std::byte* keyingMaterial, size_t size,
                                           const Transport::Address& remote)
{
    // Stand in for a check from `remote` and a finished handshake.
    std::byte request[256];
    StunWriter w(request, sizeof request);
    std::byte tid[12] = {};
    w.begin(stun::kBindingRequest, tid);
    // A check names the receiver's fragment first, then the sender's, and is keyed with the
    // receiver's password, hence localPwd_ below.
    std::string user = localUfrag_ + ":" + (remote_ && remote_->iceUfrag() ? *remote_->iceUfrag() : "");
    w.addAttribute(stun::kUsername, user.data(), user.size());
    w.addUint32(stun::kPriority, 1);
    // Makes the check nominate its pair, which is how destination_ gets set.
    w.addAttribute(stun::kUseCandidate, nullptr, 0);
    w.addMessageIntegrity(localPwd_);
    // The fingerprint covers everything before it, so it has to be the last attribute.
    w.addFingerprint();
    auto sink = std::move(sink_);
    // Swallows the reply to the made-up check, so that the test's own sink sees only what is sent
    // afterwards.
    sink_ = [](const std::byte*, size_t) {};
    handleStun(request, w.size(), remote, remote, Clock::now());
    sink_ = std::move(sink);
    srtp_ = std::make_unique<SrtpSession>(profile, keyingMaterial, size, true);
    sendReady_.store(destination_.IsSet());
    openTracks();
}

// An empty function removes the sink, and sending goes to the socket again.
void PeerConnectionImpl::setSinkForTesting(std::function<void(const std::byte*, size_t)> sink)
{
    sink_ = std::move(sink);
}

}  // namespace rtc::impl
