#pragma once
// An ICE candidate (RFC 8839 section 5.1) as signalling carries it.
#include <cstdint>
#include <string>

namespace rtc {

class Candidate {
public:
    // An empty candidate: the end of a peer's candidates.
    Candidate() = default;
    // Parses "candidate:..." (with or without a leading "a="); an empty or blank text gives the
    // empty candidate. Throws std::invalid_argument for anything else that does not parse.
    explicit Candidate(std::string candidate, std::string mid = {});

    bool isEmpty() const { return foundation_.empty(); }

    // The attribute value, beginning with "candidate:".
    std::string candidate() const;
    const std::string& mid() const { return mid_; }

    const std::string& foundation() const { return foundation_; }
    uint32_t component() const { return component_; }
    const std::string& transport() const { return transport_; }
    uint32_t priority() const { return priority_; }
    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }
    const std::string& type() const { return type_; }

    // The SDP attribute line: "a=" followed by candidate().
    operator std::string() const { return "a=" + candidate(); }

    // A host candidate of this transport.
    static Candidate Host(std::string foundation, uint32_t priority, std::string address, uint16_t port,
                          std::string mid);

private:
    std::string mid_;
    std::string foundation_;
    uint32_t component_ = 1;
    std::string transport_;
    uint32_t priority_ = 0;
    std::string address_;
    uint16_t port_ = 0;
    std::string type_;
    std::string extensions_;  // everything after the candidate type, as written
};

}  // namespace rtc
