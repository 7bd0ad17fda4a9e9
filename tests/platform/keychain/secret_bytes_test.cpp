#include "platform/keychain/secret_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <string>

// Array allocations of this test program go through these replacements, which copy the block
// under watch just before it is freed: what a secret left behind in freed memory.
namespace {
std::atomic<const void*> watchedBlock{nullptr};
std::array<std::byte, 64> contentAtFree{};
std::atomic<bool> watchedBlockFreed{false};

void observeFree(void* block) noexcept
{
    if (block != nullptr && block == watchedBlock.load()) {
        std::copy_n(static_cast<const std::byte*>(block), contentAtFree.size(), contentAtFree.begin());
        watchedBlockFreed = true;
        watchedBlock = nullptr;
    }
}
}  // namespace

void* operator new[](std::size_t size)
{
    // Blocks are at least as large as the copy taken at free time.
    if (void* block = std::malloc(std::max<std::size_t>(size, 64))) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete[](void* block) noexcept
{
    observeFree(block);
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    observeFree(block);
    std::free(block);
}

namespace velmora::platform::keychain {
namespace {

const std::string apiKey = "sk-test-0123456789abcdefghijklmnopqrstuvwxyz";

struct WipeCase {
    const char* name;
    std::function<void(std::optional<SecretBytes>&)> release;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WipeCase& c, std::ostream* out) { *out << c.name; }

class SecretBytesWipeTest : public testing::TestWithParam<WipeCase> { };

TEST_P(SecretBytesWipeTest, BytesAreOverwrittenBeforeTheMemoryIsFreed)
{
    std::optional<SecretBytes> secret(SecretBytes::fromText(apiKey));
    ASSERT_EQ(secret->text(), apiKey);
    watchedBlockFreed = false;
    watchedBlock = secret->bytes().data();

    GetParam().release(secret);

    ASSERT_TRUE(watchedBlockFreed) << "the secret's memory was not freed";
    const auto wiped = std::ranges::all_of(std::span(contentAtFree).first(apiKey.size()),
                                           [](std::byte b) { return b == std::byte{0}; });
    EXPECT_TRUE(wiped) << "secret bytes were left in freed memory";
}

INSTANTIATE_TEST_SUITE_P(
    Releases, SecretBytesWipeTest,
    testing::Values(
        WipeCase{"destroyed", [](std::optional<SecretBytes>& s) { s.reset(); }},
        WipeCase{"cleared", [](std::optional<SecretBytes>& s) { s->clear(); }},
        WipeCase{"assignedOver", [](std::optional<SecretBytes>& s) { *s = SecretBytes::fromText("other"); }},
        WipeCase{"movedOutAndDestroyed", [](std::optional<SecretBytes>& s) { SecretBytes taken(std::move(*s)); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::platform::keychain
