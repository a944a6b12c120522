#pragma once
// Several whole WebSocket messages of the server side, written as one list of buffers: each
// frame's header in a small area of its own, each payload referenced where it is (the texts stay
// in the session's line until the write is done). A frame is final and unmasked; its opcode says
// text for a message that begins with "{", binary otherwise, as the session's single writes do.
//
// Strand only (included by WebSocketSession.h only).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>

namespace ws_detail {

class frame_run {
public:
    static constexpr std::size_t kMaxFrames = 32;  // two buffers each: one system call's worth

    std::string_view* texts() { return texts_.data(); }

    // Frames the first `count` texts; the buffers stay valid until the next build.
    std::span<const boost::asio::const_buffer> build(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view payload = texts_[i];
            unsigned char* h = headers_[i].data();
            const std::uint64_t size = payload.size();
            h[0] = static_cast<unsigned char>(0x80 | (!payload.empty() && payload.front() == '{' ? 0x1 : 0x2));
            std::size_t length = 2;
            if (size < 126) {
                h[1] = static_cast<unsigned char>(size);
            } else if (size <= 0xffff) {
                h[1] = 126;
                h[2] = static_cast<unsigned char>(size >> 8);
                h[3] = static_cast<unsigned char>(size);
                length = 4;
            } else {
                h[1] = 127;
                for (int b = 0; b < 8; ++b)
                    h[2 + b] = static_cast<unsigned char>(size >> (56 - 8 * b));
                length = 10;
            }
            buffers_[2 * i] = boost::asio::const_buffer(h, length);
            buffers_[2 * i + 1] = boost::asio::const_buffer(payload.data(), payload.size());
        }
        return {buffers_.data(), 2 * count};
    }

private:
    std::array<std::string_view, kMaxFrames> texts_{};
    std::array<std::array<unsigned char, 10>, kMaxFrames> headers_{};
    std::array<boost::asio::const_buffer, 2 * kMaxFrames> buffers_{};
};

}  // namespace ws_detail
