// Runs a program with an argument vector (no shell), its descriptors other than the standard
// three closed, the signals at their defaults. Blocking: call it off the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform::system {

struct ChildResult {
    int exitStatus = -1;  // -1 when the child did not exit normally
    std::string output;  // its standard output, when asked for
};

// Nothing when the program could not be started. Standard input and error are /dev/null;
// standard output is read when `captureOutput`, else /dev/null.
std::optional<ChildResult> runChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                    bool captureOutput);

}  // namespace velmora::platform::system
