// What identifies this process's executable in a crash: its GNU build id, where it was loaded and
// where its code lies.
#pragma once

#include "platform/uuid/uuid_text.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::diagnostics {

struct ExecutableIdentity {
    std::string buildId;  // the raw bytes of the GNU build-id note
    std::uintptr_t loadBias = 0;  // run-time address minus link-time address
    std::uintptr_t textBegin = 0;  // run-time range of the executable segments
    std::uintptr_t textEnd = 0;
    std::string name;  // the executable's file name, without folders

    // The first 16 bytes of the build id (zero-padded), as the crash records name the binary.
    platform::Uuid binaryUUID() const;
    bool contains(std::uintptr_t address) const { return address >= textBegin && address < textEnd; }
};

// The identity of the main executable; nothing when it carries no build id.
std::optional<ExecutableIdentity> currentExecutableIdentity();

// The build-id bytes as lower-case hexadecimal text.
std::string buildIdHex(const std::string& buildId);

}  // namespace velmora::diagnostics
