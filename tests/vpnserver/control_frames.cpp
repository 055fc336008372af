/*
 * Builds control frames (marker, a little-endian length that counts the header too, type, payload)
 * and reads them back byte by byte. FrameReader gathers one frame in frame_ and, once three bytes
 * are in, takes the length field to know when the frame is whole. A bad length drops the partial
 * frame, and the reader goes back to looking for a marker.
 */
#include "control_frames.h"

#include <cstring>
#include <stdexcept>

namespace vpnserver::control {

std::vector<std::uint8_t> frameHeader(std::uint16_t length, std::uint8_t type)
{
    return {kFrameMarker, static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8), type};
}

std::vector<std::uint8_t> buildFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t size)
{
    if (size == 0 || size > kMaxFrameLength - kFrameHeaderSize)
        throw std::length_error("control frame payload of " + std::to_string(size) + " bytes");
    const std::size_t length = size + kFrameHeaderSize;
    std::vector<std::uint8_t> frame(length);
    frame[0] = kFrameMarker;
    frame[1] = static_cast<std::uint8_t>(length & 0xFF);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = type;
    std::memcpy(frame.data() + kFrameHeaderSize, payload, size);
    return frame;
}

FrameReader::Result FrameReader::push(std::uint8_t byte)
{
    // Clearing only on the push after Complete is what keeps the finished frame readable until
    // then.
    if (complete_) {
        frame_.clear();
        complete_ = false;
    }
    if (frame_.empty()) {
        if (byte == kFrameMarker) frame_.push_back(byte); // anything before a marker is dropped
        return Result::More;
    }
    frame_.push_back(byte);
    if (frame_.size() == 3) {
        const unsigned length = frame_[1] | (frame_[2] << 8);
        if (length < kMinFrameLength || length > kMaxFrameLength) {
            badLength_ = length;
            frame_.clear();
            return Result::BadLength;
        }
        expected_ = length;
        return Result::More;
    }
    // The length counts the header, so length bytes 0x0E 0x00 give 14, and Complete comes with the
    // 14th byte of the frame.
    if (frame_.size() < 3 || frame_.size() < expected_) return Result::More;
    complete_ = true;
    return Result::Complete;
}

} // namespace vpnserver::control
