// Reading and writing of the chat and device messages, each beside a bare parse (or a tree built
// and dumped) of the same text by the JSON library.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "protocol/CmdChat.h"
#include "protocol/CmdDevices.h"

namespace {

// Builds the list from the loop index alone, so each call gives equal messages. Odd messages carry
// subscriber 2000 and no conference; even ones carry the conference tag and name and subscriber 0,
// so both kinds of optional field are written, fifty times each.
Proto::DELIVERY_MESSAGES::Command HundredMessages()
{
    std::vector<Proto::Message> list;
    for (int i = 0; i < 100; ++i) {
        // The finished guid has 36 characters and, with its terminator, fits the 40 bytes. Both
        // numbers stay within four hex digits up to the last message: i = 99 gives 0063 and 99 * 7
        // = 693 gives 02b5, so the length never varies.
        char guid[40];
        std::snprintf(guid, sizeof guid, "6f1c2a4e-%04x-4b7d-9a3e-5c8d2f1b%04x", i, i * 7);
        list.emplace_back(guid, 1700000000 + i, Proto::MessageType{1}, 1000 + i % 5, "Author Name", 1000 + i % 5,
                          "Sender Name", i % 2 ? 2000 : 0, "", i % 2 ? "" : "weekly-sync", i % 2 ? "" : "Weekly sync",
                          Proto::MessageStatus::Delivered,
                          "See the notes at /api/storage/blobs/42 before the call, \"quoted\" and a line\nbreak.", 0,
                          Proto::CallResult{}, "", "", "");
    }
    return Proto::DELIVERY_MESSAGES::Command(list);
}

const std::string& DeliveryText()
{
    // A function-local static is built on the first call and kept until the program ends, so the
    // reference stays valid and later callers share one text.
    static const std::string text = HundredMessages().Serialize();
    return text;
}

const std::string& DeviceConnectText()
{
    static const std::string text =
        Proto::DEVICE_CONNECT::Command(Proto::DEVICE_CONNECT::ConnectType::None, Proto::DeviceType::Camera, 1001, 0,
                                       R"({"label":"HD Camera"})", 0, 1002, "", 0, "HD Camera",
                                       Proto::DEVICE_CONNECT::kDefaultResolution, Video::ColorSpace{6},
                                       Video::CodecType{1}, Audio::CodecType{1}, false, "")
            .Serialize();
    return text;
}

// The text is fetched before the loop, so building it is not timed. What is timed is making a
// command, filling it from the text and destroying it.
void BM_MsgDeliveryMessagesParse(benchmark::State& state)
{
    const std::string& text = DeliveryText();
    for (auto _ : state) {
        // A new command for each pass, so no pass can reuse the storage or contents left by the
        // one before.
        Proto::DELIVERY_MESSAGES::Command c;
        benchmark::DoNotOptimize(c.Parse(text));
        // Marks the filled list as used, besides the result of Parse, so the compiler cannot drop
        // the work of filling it.
        benchmark::DoNotOptimize(c.messages.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MsgDeliveryMessagesParse);

// The baseline for the parse above: the same text turned into a library tree, with no message
// records made from it. Freeing the tree is inside the timed pass as well.
void BM_MsgDeliveryMessagesBareParse(benchmark::State& state)
{
    const std::string& text = DeliveryText();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MsgDeliveryMessagesBareParse);

void BM_MsgDeliveryMessagesSerialize(benchmark::State& state)
{
    // Built once outside the loop, so the passes time the writing and not the making of the
    // hundred messages.
    const auto c = HundredMessages();
    for (auto _ : state) {
        auto text = c.Serialize();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_MsgDeliveryMessagesSerialize);

void BM_MsgDeliveryMessagesLibraryDump(benchmark::State& state)
{
    // The same list built as a tree and dumped: what writing through the library would cost.
    const auto c = HundredMessages();
    // Building the tree is part of each pass, since a caller who wrote through the library would
    // pay for it every time.
    for (auto _ : state) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& m : c.messages) {
            nlohmann::json o;
            o["guid"] = m.guid;
            o["dt"] = m.dt;
            o["type"] = static_cast<int>(m.type);
            o["author_id"] = m.author_id;
            o["author_name"] = m.author_name;
            o["sender_id"] = m.sender_id;
            o["sender_name"] = m.sender_name;
            // A zero subscriber is left out, as in the even messages of HundredMessages.
            if (m.subscriber_id)
                o["subscriber_id"] = m.subscriber_id;
            // The tag decides for both keys: without a tag the name is not written either.
            if (!m.conference_tag.empty()) {
                o["conference_tag"] = m.conference_tag;
                o["conference_name"] = m.conference_name;
            }
            o["status"] = static_cast<int>(m.status);
            o["text"] = m.text;
            // Moved, so the finished object is handed over instead of copied whole; the same goes
            // for the list below.
            list.push_back(std::move(o));
        }
        nlohmann::json doc;
        doc["delivery_messages"] = std::move(list);
        // Without an indent argument dump writes compact text, with no line breaks or padding to
        // add to the cost.
        auto text = doc.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_MsgDeliveryMessagesLibraryDump);

// The small counterpart of the delivery benchmark: one flat command instead of a hundred records,
// so fixed costs per message weigh more here.
void BM_MsgDeviceConnectParse(benchmark::State& state)
{
    const std::string& text = DeviceConnectText();
    for (auto _ : state) {
        Proto::DEVICE_CONNECT::Command c;
        benchmark::DoNotOptimize(c.Parse(text));
        benchmark::DoNotOptimize(c.device_id);
    }
}
BENCHMARK(BM_MsgDeviceConnectParse);

void BM_MsgDeviceConnectBareParse(benchmark::State& state)
{
    const std::string& text = DeviceConnectText();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
}
BENCHMARK(BM_MsgDeviceConnectBareParse);

void BM_MsgDeviceConnectSerialize(benchmark::State& state)
{
    // The command is filled by reading the shared text back, once and before the loop, so the
    // timed part writes a command that came from Parse.
    Proto::DEVICE_CONNECT::Command c;
    (void)c.Parse(DeviceConnectText());
    for (auto _ : state) {
        auto text = c.Serialize();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_MsgDeviceConnectSerialize);

}  // namespace
