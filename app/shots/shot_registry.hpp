// `velmora-dev shot`: renders a window in a named fixture state to a PNG for a person to look at.
// This header is free of Qt so that the developer tool can call it; each kind of shot lives in a
// file of its own and is listed once in shot_registry.cpp.
#pragma once

#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velmora::shots {

struct ShotKind {
    std::string_view name;
    std::span<const std::string_view> states;
    // Renders one state to `output`; the exit status (0 on success). runShot has checked for an X
    // display and made the application object when the caller had none.
    int (*render)(std::string_view state, const std::filesystem::path& output);
};

std::span<const ShotKind> shotKinds();

// KIND --state NAME OUT.png, or KIND --list: the exit status; errors go to standard error.
int runShot(std::span<const std::string> arguments);

// Asks the running shot to end early, from any thread: its next wait for the windows throws
// ShotInterrupted out of runShot, and everything it made goes on the way, as at any end.
void interruptShot();

struct ShotInterrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace velmora::shots
