#pragma once
// The hub's periodic work. Minimal form until the work timer is built: no thread runs.
namespace Processor {

class IProcessor;
class ClientContainer;
class ConferenceContainer;

class WorkTimer {
public:
    WorkTimer(IProcessor& hub, ClientContainer& clients, ConferenceContainer& conferences)
        : hub_(hub), clients_(clients), conferences_(conferences)
    {
    }
    ~WorkTimer() { Stop(); }

    void Start() {}
    // Returns once no tick can run any more.
    void Stop() {}

private:
    [[maybe_unused]] IProcessor& hub_;
    [[maybe_unused]] ClientContainer& clients_;
    [[maybe_unused]] ConferenceContainer& conferences_;
};

}  // namespace Processor
