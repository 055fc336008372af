/*
 * Computes Internet checksum sums over bytes read in memory order, so that a folded 16-bit result
 * stored back with memcpy is in network order on either byte order. pseudoHeaderSum and
 * networkWord build unfolded summands in that same order for foldedSum.
 */
#include "core/offload/inet_checksum.h"

#include <cstring>

namespace vpnoffload {

std::uint16_t foldedSum(const std::uint8_t* data, std::size_t length, std::uint64_t initial)
{
    // Whole 32-bit words in memory order; the order is undone by storing the result the same way.
    std::uint64_t sum = initial;
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        std::uint32_t words[4];
        std::memcpy(words, data + i, 16);
        sum += std::uint64_t{words[0]} + words[1] + words[2] + words[3];
    }
    for (; i + 4 <= length; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, data + i, 4);
        sum += word;
    }
    if (i + 2 <= length) {
        std::uint16_t half;
        std::memcpy(&half, data + i, 2);
        sum += half;
        i += 2;
    }
    // An odd trailing byte is summed as if a zero byte followed it.
    if (i < length) {
        const std::uint8_t last[2] = {data[i], 0};
        std::uint16_t half;
        std::memcpy(&half, last, 2);
        sum += half;
    }
    // Adding the carries back can carry again, hence the loop until 16 bits remain.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t networkWord(std::uint32_t value)
{
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    std::uint16_t word;
    std::memcpy(&word, bytes, 2);
    return word;
}

std::uint64_t pseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::uint32_t transportLength)
{
    std::uint32_t addresses[2];
    std::memcpy(addresses, ip + 12, 8); // source and destination
    return std::uint64_t{addresses[0]} + addresses[1] + networkWord(protocol) + networkWord(transportLength);
}

} // namespace vpnoffload
