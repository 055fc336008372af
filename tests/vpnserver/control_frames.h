// Frames of the control connection: building one from a type and a payload, and reading them
// from a byte stream with the same checks the client applies (bytes before a 'Z' dropped,
// length field 5..64000, nothing read past the frame).
#pragma once

#include "control_protocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vpnserver::control {

// The whole frame; throws std::length_error when the payload does not fit the length field's
// range (empty, or more than 64000 - 4 bytes).
std::vector<std::uint8_t> buildFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t size);
inline std::vector<std::uint8_t> buildFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    return buildFrame(type, payload.data(), payload.size());
}

// A header that claims any length (for scripted misbehaviour): 'Z', length LE, type.
std::vector<std::uint8_t> frameHeader(std::uint16_t length, std::uint8_t type);

// Incremental reader: push bytes one at a time; Complete hands out one frame, which stays
// readable until the next push.
class FrameReader {
public:
    enum class Result { More, Complete, BadLength };

    FrameReader() { frame_.reserve(kMaxFrameLength); }

    Result push(std::uint8_t byte);

    // Of the completed frame.
    std::uint8_t type() const { return frame_[3]; }
    const std::uint8_t* payload() const { return frame_.data() + kFrameHeaderSize; }
    std::size_t payloadSize() const { return frame_.size() - kFrameHeaderSize; }
    // The length field of the refused frame, after BadLength.
    unsigned badLength() const { return badLength_; }

private:
    std::vector<std::uint8_t> frame_;
    std::size_t expected_ = 0;
    bool complete_ = false;
    unsigned badLength_ = 0;
};

} // namespace vpnserver::control
