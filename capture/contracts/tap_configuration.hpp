#pragma once
// What the system-audio producer captures: all system audio except this process, or the listed
// processes of one application.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace velmora::capture {

struct TapConfiguration {
    bool excludesSelfProcess = true;
    std::set<std::string> includedBundleIdentifiers;
    std::vector<std::uint32_t> captureProcessObjectIDs;
    bool isProcessRestoreEnabled = false;

    // All system audio except this process; made once and never changed.
    static const TapConfiguration& allSystemAudio()
    {
        static const TapConfiguration value{};
        return value;
    }

    friend bool operator==(const TapConfiguration&, const TapConfiguration&) = default;
};

}  // namespace velmora::capture
