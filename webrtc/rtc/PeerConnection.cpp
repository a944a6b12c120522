/*
 * Puts a thin public face on a shared implementation object: calls are forwarded to it and
 * callbacks are stored in its slots. The one decision made here is the refusal to create an offer.
 * The object has no lock or state beyond the pointer, so ordering and threading rules are those of
 * the implementation.
 */
#include "webrtc/rtc/PeerConnection.h"

#include "webrtc/rtc/impl/PeerConnectionImpl.h"

namespace rtc {

PeerConnection::PeerConnection() : PeerConnection(Configuration()) {}

PeerConnection::PeerConnection(Configuration config)
    : impl_(std::make_shared<impl::PeerConnectionImpl>(std::move(config)))
{
}

PeerConnection::~PeerConnection()
{
    // The implementation is reference counted, so dropping this pointer would not end it while
    // another owner remains; the explicit call stops it.
    impl_->shutdown();
}

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description)
{
    return impl_->addTrack(std::move(description));
}

void PeerConnection::setRemoteDescription(Description description)
{
    impl_->setRemoteDescription(std::move(description));
}

void PeerConnection::setLocalDescription(Description::Type type)
{
    // Checked before the implementation is touched, so a refused call changes nothing. Other
    // types, including the default Unspec, pass, and the type goes no further.
    if (type == Description::Type::Offer)
        throw std::logic_error("this transport only answers offers");
    impl_->setLocalDescription();
}

void PeerConnection::addRemoteCandidate(Candidate candidate)
{
    impl_->addRemoteCandidate(candidate);
}

void PeerConnection::close()
{
    // Unlike destruction, this reports the Closed state, so an owner that relies on that callback
    // must close before letting go of the object.
    impl_->close();
}

PeerConnection::State PeerConnection::state() const
{
    return impl_->state();
}

PeerConnection::IceState PeerConnection::iceState() const
{
    return impl_->iceState();
}

PeerConnection::GatheringState PeerConnection::gatheringState() const
{
    return impl_->gatheringState();
}

std::optional<Description> PeerConnection::localDescription() const
{
    return impl_->localDescription();
}

std::optional<Description> PeerConnection::remoteDescription() const
{
    return impl_->remoteDescription();
}

IoThread& PeerConnection::ioThread() const
{
    return impl_->ioThread();
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback)
{
    // The answer is made during setLocalDescription, so the callback belongs in place before that
    // call; the same goes for onLocalCandidate.
    impl_->localDescriptionCallback.set(std::move(callback));
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback)
{
    impl_->localCandidateCallback.set(std::move(callback));
}

void PeerConnection::onStateChange(std::function<void(State)> callback)
{
    impl_->stateCallback.set(std::move(callback));
}

void PeerConnection::onIceStateChange(std::function<void(IceState)> callback)
{
    impl_->iceStateCallback.set(std::move(callback));
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback)
{
    impl_->gatheringStateCallback.set(std::move(callback));
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback)
{
    impl_->trackCallback.set(std::move(callback));
}

}  // namespace rtc
