/*
 * Converts three device commands between records and JSON text. The two larger ones fetch their
 * values through a key table and pick them by position, while the disconnect command reads its
 * three keys by name. Parse returns false when ParseText rejects the text; a payload of the wrong
 * kind still gives true. Serialize writes by key, so its order is not tied to the tables.
 */
#include "protocol/CmdDevices.h"

#include "protocol/detail/WireExtra.h"

namespace Proto {

using namespace detail;

namespace {

using detail::Json;

// The order fixes the indexes used in DEVICE_PARAMS parsing: kId is v[0] and kColorSpace is v[7].
// Moving or inserting a key shifts the ones after it, so the table, its size and the v[n] lines
// must change together.
constexpr detail::KeyTable<8> kParamsKeys({kId, kSsrc, kDeviceType, kOrd, kName, kMetadata, kResolution, kColorSpace});
// Read by position in DEVICE_CONNECT parsing, for example kConnectType at 0, kPort at 8, kMy at 14
// and kSecureKey at 15.
constexpr detail::KeyTable<16> kConnectKeys({kConnectType, kDeviceType, kDeviceId, kClientId, kMetadata, kReceiverSsrc,
                                             kAuthorSsrc, kAddress, kPort, kName, kResolution, kColorSpace, kVideoCodec,
                                             kAudioCodec, kMy, kSecureKey});

// Gives an enum's wire number as signed 32 bits whatever its underlying type, so an unsigned
// 4294967295 becomes -1.
template <class E>
std::int32_t Signed(E e)
{
    return static_cast<std::int32_t>(e);
}

}  // namespace

namespace DEVICE_PARAMS {

// Parameters share the members' names. In id(id) the outer name is the member and the inner one
// the parameter.
Command::Command(std::uint32_t id, std::uint32_t ssrc, DeviceType device_type, std::uint32_t ord,
                 std::string_view name, std::string_view metadata, std::uint32_t resolution,
                 Video::ColorSpace color_space)
    : id(id), ssrc(ssrc), device_type(device_type), ord(ord), name(name), metadata(metadata),
      resolution(resolution), color_space(color_space)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!detail::ParseText(text, DEVICE_PARAMS::NAME, doc))
        return false;
    // When this is null the fields are not touched, so a fresh Command keeps its initial values,
    // such as color_space 1, and the caller still gets true.
    if (JsonMap* obj = detail::ObjectPayload(doc, NAME)) {
        const auto v = kParamsKeys.Lookup(*obj);
        detail::TakeNumber(v[0], id);
        detail::TakeNumber(v[1], ssrc);
        detail::TakeEnum<std::uint32_t>(v[2], device_type);
        detail::TakeNumber(v[3], ord);
        detail::TakeString(v[4], name);
        detail::TakeString(v[5], metadata);
        // Both sides travel in one number: 47187200 is 720 * 65536 + 1280, which means 1280x720.
        detail::TakeNumber(v[6], resolution);
        detail::TakeEnum<std::uint32_t>(v[7], color_space);
    }
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(140 + name.size() + metadata.size());
    detail::BeginObject(out, NAME);
    // The chained calls append to out through one temporary Writer, which ends with this
    // statement, before EndObject closes the payload.
    detail::Writer(out)
        .Int(kId, id)
        .Int(kSsrc, ssrc)
        .Int(kDeviceType, Signed(device_type))
        .Int(kOrd, ord)
        .Str(kName, name)
        .Str(kMetadata, metadata)
        .Int(kResolution, resolution)
        .Int(kColorSpace, Signed(color_space));
    detail::EndObject(out);
    return out;
}

}  // namespace DEVICE_PARAMS

namespace DEVICE_CONNECT {

// The port arrives as 32 bits and the cast keeps the low 16, the same reduction that Parse makes:
// 65616 is stored as 80.
Command::Command(ConnectType connect_type, DeviceType device_type, std::uint32_t device_id,
                 std::int64_t client_id, std::string_view metadata, std::uint32_t receiver_ssrc,
                 std::uint32_t author_ssrc, std::string_view address, std::uint32_t port,
                 std::string_view name, std::uint32_t resolution, Video::ColorSpace color_space,
                 Video::CodecType video_codec, Audio::CodecType audio_codec, bool my,
                 std::string_view secure_key)
    : connect_type(connect_type), device_type(device_type), device_id(device_id),
      client_id(client_id), metadata(metadata), receiver_ssrc(receiver_ssrc),
      author_ssrc(author_ssrc), address(address), port(static_cast<std::uint16_t>(port)),
      name(name), resolution(resolution), color_space(color_space), video_codec(video_codec),
      audio_codec(audio_codec), my(my), secure_key(secure_key)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!detail::ParseText(text, DEVICE_CONNECT::NAME, doc))
        return false;
    if (JsonMap* obj = detail::ObjectPayload(doc, NAME)) {
        // Each slot of v points to the value of the key at that position in kConnectKeys, or is
        // null when the payload lacks it.
        const auto v = kConnectKeys.Lookup(*obj);
        detail::TakeEnum<std::uint32_t>(v[0], connect_type);
        detail::TakeEnum<std::uint32_t>(v[1], device_type);
        detail::TakeNumber(v[2], device_id);
        detail::TakeNumber(v[3], client_id);  // 64 bits: booleans raise
        detail::TakeString(v[4], metadata);
        detail::TakeNumber(v[5], receiver_ssrc);
        detail::TakeNumber(v[6], author_ssrc);
        detail::TakeString(v[7], address);
        detail::TakeNumber(v[8], port);  // the low 16 bits: 70000 reads as 4464
        detail::TakeString(v[9], name);
        detail::TakeNumber(v[10], resolution);
        detail::TakeEnum<std::uint32_t>(v[11], color_space);
        detail::TakeEnum<std::uint32_t>(v[12], video_codec);
        detail::TakeEnum<std::uint32_t>(v[13], audio_codec);
        // A missing key leaves my as it was. Otherwise the value is read as a number and anything
        // but 0 counts as true, so 2 reads as true and is written back as 1.
        if (v[14])
            my = detail::Number<std::uint32_t>(*v[14]) != 0;
        detail::TakeString(v[15], secure_key);
    }
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    // The fixed 320 stands for keys, punctuation and numbers; the texts of variable length are
    // added by their size.
    out.reserve(320 + metadata.size() + address.size() + name.size() + secure_key.size());
    detail::BeginObject(out, NAME);
    // The cast on resolution sets the wire form: 1280x32768 is held as 2147484928 and written as
    // -2147482368. DEVICE_PARAMS passes its resolution without that cast.
    detail::Writer(out)
        .Int(kConnectType, Signed(connect_type))
        .Int(kDeviceType, Signed(device_type))
        .Int(kDeviceId, device_id)
        .Int(kClientId, client_id)
        .Str(kMetadata, metadata)
        .Int(kReceiverSsrc, receiver_ssrc)
        .Int(kAuthorSsrc, author_ssrc)
        .Str(kAddress, address)
        .Int(kPort, port)
        .Str(kName, name)
        .Int(kResolution, static_cast<std::int32_t>(resolution))
        .Int(kColorSpace, Signed(color_space))
        .Int(kVideoCodec, Signed(video_codec))
        .Int(kAudioCodec, Signed(audio_codec))
        .Int(kMy, my ? 1 : 0)
        .Str(kSecureKey, secure_key);
    detail::EndObject(out);
    return out;
}

}  // namespace DEVICE_CONNECT

namespace DEVICE_DISCONNECT {

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!detail::ParseText(text, DEVICE_DISCONNECT::NAME, doc))
        return false;
    if (const JsonMap* obj = detail::ObjectPayload(doc, DEVICE_DISCONNECT::NAME)) {
        // The device type goes under kType here, while the other two commands use kDeviceType.
        // Parse and Serialize must agree on this key.
        detail::ReadEnum<std::uint32_t>(*obj, kType, type);
        detail::Read(*obj, kDeviceId, device_id);
        detail::Read(*obj, kClientId, client_id);
    }
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(96);
    detail::BeginObject(out, NAME);
    detail::Writer(out).Int(kType, Signed(type)).Int(kDeviceId, device_id).Int(kClientId, client_id);
    detail::EndObject(out);
    return out;
}

}  // namespace DEVICE_DISCONNECT

}  // namespace Proto
