#pragma once
// Session descriptions (SDP, RFC 8866) as WebRTC uses them (RFC 8829): a browser's offer parsed
// into its media sections, and the answer this transport writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

class Description {
public:
    enum class Type { Unspec, Offer, Answer };
    // a=setup (RFC 8842)
    enum class Role { ActPass, Passive, Active };
    enum class Direction { Unknown, SendOnly, RecvOnly, SendRecv, Inactive };

    // One m= section.
    class Media {
    public:
        struct RtpMap {
            int payloadType = 0;
            std::string format;  // encoding name as written, for example "H264" or "opus"
            int clockRate = 0;
            std::string encodingParameters;  // "2" for stereo Opus, else empty
            std::vector<std::string> fmtps;
            std::vector<std::string> rtcpFbs;  // "nack", "nack pli", "ccm fir", ...
        };
        struct Ssrc {
            uint32_t ssrc = 0;
            std::optional<std::string> cname;
            std::optional<std::string> msid;
            std::optional<std::string> trackId;
        };

        Media(std::string type, std::string mid, Direction direction);

        const std::string& type() const { return type_; }  // "audio", "video", "application", ...
        const std::string& mid() const { return mid_; }
        void setMid(std::string mid) { mid_ = std::move(mid); }
        Direction direction() const { return direction_; }
        void setDirection(Direction direction) { direction_ = direction; }
        // 0 marks a rejected (or, in an offer, a disabled) section.
        int port() const { return port_; }
        void setPort(int port) { port_ = port; }
        const std::string& protocol() const { return protocol_; }
        void setProtocol(std::string protocol) { protocol_ = std::move(protocol); }
        // The m= line's format list as written (payload type numbers for RTP sections).
        const std::vector<std::string>& formats() const { return formats_; }
        void setFormats(std::vector<std::string> formats) { formats_ = std::move(formats); }
        bool isRtp() const { return type_ == "audio" || type_ == "video"; }

        // b=AS in kbit/s, -1 when absent.
        void setBitrate(int kbps) { bitrate_ = kbps; }
        int bitrate() const { return bitrate_; }

        const std::vector<RtpMap>& rtpMaps() const { return rtpMaps_; }
        const RtpMap* rtpMap(int payloadType) const;
        void addRtpMap(RtpMap map);
        void removeRtpMaps() { rtpMaps_.clear(); formats_.clear(); }

        void addSSRC(uint32_t ssrc, std::optional<std::string> name, std::optional<std::string> msid = std::nullopt,
                     std::optional<std::string> trackId = std::nullopt);
        const std::vector<Ssrc>& ssrcs() const { return ssrcs_; }
        std::vector<uint32_t> getSSRCs() const;
        // The second SSRC of every "a=ssrc-group:FID" (retransmission streams).
        const std::vector<uint32_t>& rtxSsrcs() const { return rtxSsrcs_; }

        bool rtcpMux() const { return rtcpMux_; }
        void setRtcpMux(bool on) { rtcpMux_ = on; }
        bool rtcpReducedSize() const { return rtcpRsize_; }
        void setRtcpReducedSize(bool on) { rtcpRsize_ = on; }

        // Transport attributes written into a section, or found in one.
        std::optional<std::string> iceUfrag, icePwd, fingerprint, fingerprintAlgorithm;
        std::optional<Role> role;

    private:
        friend class Description;
        std::string type_;
        std::string mid_;
        Direction direction_;
        int port_ = 9;
        std::string protocol_ = "UDP/TLS/RTP/SAVPF";
        std::vector<std::string> formats_;
        int bitrate_ = -1;
        std::vector<RtpMap> rtpMaps_;
        std::vector<Ssrc> ssrcs_;
        std::vector<uint32_t> rtxSsrcs_;
        bool rtcpMux_ = false;
        bool rtcpRsize_ = false;
    };

    class Audio : public Media {
    public:
        explicit Audio(std::string mid = "audio", Direction direction = Direction::SendOnly);
        // Opus at 48000 Hz, two channels; `profile` is its a=fmtp text.
        void addOpusCodec(int payloadType, std::optional<std::string> profile = kDefaultOpusProfile);
        static const char* const kDefaultOpusProfile;
    };

    class Video : public Media {
    public:
        explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);
        // H264 at 90000 Hz; `profile` is its a=fmtp text.
        void addH264Codec(int payloadType, std::optional<std::string> profile = kDefaultH264Profile);
        static const char* const kDefaultH264Profile;
    };

    // Parses SDP text. Throws std::invalid_argument when it is not a usable session description
    // (no v= line, a broken m= line, more than 64 sections, more than 1 MiB of text).
    explicit Description(const std::string& sdp, Type type = Type::Unspec);
    Description(const std::string& sdp, const std::string& typeString);
    // An empty description of that type, filled by the transport.
    explicit Description(Type type);

    Type type() const { return type_; }
    std::string typeString() const;
    void setType(Type type) { type_ = type; }

    // Transport parameters: session level, else those of the first section that has them.
    std::optional<std::string> iceUfrag() const;
    std::optional<std::string> icePwd() const;
    std::optional<std::string> fingerprint() const;           // hex bytes joined by ':'
    std::optional<std::string> fingerprintAlgorithm() const;  // for example "sha-256"
    Role role() const;
    bool iceLite() const { return iceLite_; }
    void setIceLite(bool on) { iceLite_ = on; }
    // The mids of the first a=group:BUNDLE line.
    const std::vector<std::string>& bundleMids() const { return bundle_; }
    void setBundleMids(std::vector<std::string> mids) { bundle_ = std::move(mids); }

    size_t mediaCount() const { return media_.size(); }
    const Media& media(size_t index) const { return media_.at(index); }
    Media& media(size_t index) { return media_.at(index); }
    void addMedia(Media media) { media_.push_back(std::move(media)); }

    std::string generateSdp() const;
    operator std::string() const { return generateSdp(); }

    static const char* DirectionText(Direction direction);

private:
    void parse(const std::string& sdp);

    Type type_ = Type::Unspec;
    std::string sessionId_;
    bool iceLite_ = false;
    std::vector<std::string> bundle_;
    std::optional<std::string> iceUfrag_, icePwd_, fingerprint_, fingerprintAlgorithm_;
    std::optional<Role> role_;
    std::vector<Media> media_;
};

}  // namespace rtc
