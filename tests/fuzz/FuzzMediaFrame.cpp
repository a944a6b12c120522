// Binary media frames a client sends over its WebSocket, read by the relay: the kind byte, the
// SSRC, the translator port and the payload length, and the SSRC in the payload. Frames name ports
// that are not translators or SSRCs the session may not send with, so the relay reads every header
// of a channel that logged on and opens nothing more than that channel's socket.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "seam/IWSSession.h"
#include "media/WSMServer.h"
#include "webrtc/rtc/IoThread.h"
#include "tests/fuzz/FuzzQuiet.h"
#include "tests/support/RecordingSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zvfuzz::QuietLogs();
    // The I/O threads first, so that they are still there when the relay closes its channel's
    // socket at exit (statics end in the reverse order they were made).
    [[maybe_unused]] static rtc::IoThread& io = rtc::IoThread::Pick();
    static Processor::WSMServer relay([](uint16_t port) { return port % 2 == 0; },
                                      [](const std::shared_ptr<IWSSession>&, uint32_t) { return false; },
                                      [](const std::shared_ptr<IWSSession>&, uint32_t, uint16_t) { return false; });
    static const auto peer = zvtest::RecordingSession::Counting();
    static const size_t sockets = (relay.Open(peer, "fuzz"), relay.GetSocketCount());
    relay.Send(peer, std::string_view(reinterpret_cast<const char*>(data), size));
    if (relay.GetSocketCount() != sockets || relay.GetSsrcCount() != 0)
        std::abort();
    return 0;
}
