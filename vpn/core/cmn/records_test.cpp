/*
 * Checks that Secret compares bytewise as unsigned, so a std::map keyed by Secret puts 0x01...
 * first.
 */
#include "core/cmn/records.h"

#include <map>

#include <gtest/gtest.h>

namespace {

TEST(EngineRecords, SecretsOrderByUnsignedBytes)
{
    vpncore::Secret low{}, high{};
    low.bytes[127] = 0x7F;
    high.bytes[127] = 0x80;
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    high.bytes[0] = 0x01;
    low.bytes[0] = 0xFF;
    // Byte 0 outranks byte 127.
    EXPECT_TRUE(high < low) << "the first differing byte decides";

    std::map<vpncore::Secret, int> bySecret{{low, 1}, {high, 2}};
    EXPECT_EQ(bySecret.begin()->second, 2);
}

} // namespace
