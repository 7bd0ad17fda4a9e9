#pragma once
// The one place that decides what a test does when a service it needs is missing (an audio server,
// the keyring, language data, a D-Bus or X server): skip it on a developer's machine, fail it under
// CI, where every service is expected to run.

#include <gtest/gtest.h>

#include <string>

namespace velmora::test_support {

// True when the environment variable CI is set to anything but "", "0" or "false" (.ci/run and
// CI services export CI=true).
bool underCi();

}  // namespace velmora::test_support

// Skips the test, or fails it under CI, when `reason` (why a service is missing) is not empty.
// Usable in a test body and in SetUp().
#define VELMORA_REQUIRE_SERVICE(reason)                                                                                \
    do {                                                                                                               \
        if (const std::string velmoraMissing_ = (reason); !velmoraMissing_.empty()) {                                  \
            if (::velmora::test_support::underCi())                                                                    \
                GTEST_FAIL() << "service missing: " << velmoraMissing_;                                                \
            GTEST_SKIP() << velmoraMissing_;                                                                           \
        }                                                                                                              \
    } while (false)
