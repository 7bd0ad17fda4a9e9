// Argument values of velmora-dev: a value a command cannot take is named on stderr with what the
// argument takes, and the command ends with usageError before any work.
#pragma once

#include "tools/velmora-dev/terminal_text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::models {
enum class ModelStage;
}

namespace velmora::dev {

// An argument's text as a message shows it: escaped (it may hold anything), an empty one as "".
inline std::string shownArgument(std::string_view text)
{
    return text.empty() ? std::string("\"\"") : escapedControls(text);
}

// "velmora-dev COMMAND: ARGUMENT TEXT: not WANTED" on stderr, ARGUMENT left out when empty.
inline void refuseArgument(std::string_view command, std::string_view argument, std::string_view text,
                           std::string_view wanted)
{
    fmt::print(stderr, "velmora-dev {}: {}{}{}: not {}\n", command, argument, argument.empty() ? "" : " ",
               shownArgument(text), wanted);
}

// What a language tag argument takes.
inline constexpr std::string_view languageTagWanted = "a language tag (BCP 47, such as en or zh-Hant)";

// The language tag `text` given to `argument` of `command` when it is well formed; otherwise it is
// refused by name and there is nothing.
std::optional<std::string> languageTagArgument(std::string_view command, std::string_view argument,
                                               std::string_view text);

// The model stage `text` given to --stage of `command`: transcription or translation; otherwise it is
// refused by name and there is nothing.
std::optional<models::ModelStage> stageArgument(std::string_view command, std::string_view text);

// Whether the file `text` given to `command` can be written, checked before the work that makes it:
// its folder exists and takes new files, and the file, when there, is no folder and may be written.
// Otherwise it is named on stderr with the reason.
bool writableOutputArgument(std::string_view command, std::string_view text);

}  // namespace velmora::dev
