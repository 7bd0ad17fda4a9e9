#include "platform/uuid/uuid_text.hpp"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(UuidText, WritesUpperCaseAndReadsOnlyTheHyphenatedForm)
{
    const auto parsed = parseUuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(uuidString(*parsed), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(parseUuid(uuidString(*parsed)), parsed);
    for (const char* text : {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
                             "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", "0a1b2c3d-4e5f4-a6b-8c7d-9e0f1a2b3c4d", ""})
        EXPECT_FALSE(parseUuid(text).has_value()) << text;
    EXPECT_NE(randomUuid(), randomUuid());
}

}  // namespace
}  // namespace velmora::platform
