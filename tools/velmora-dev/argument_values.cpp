#include "tools/velmora-dev/argument_values.hpp"

#include "core/language/language_tag.hpp"
#include "models/language/model_stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velmora::dev {

std::optional<std::string> languageTagArgument(std::string_view command, std::string_view argument,
                                               std::string_view text)
{
    if (core::LanguageTag::isWellFormed(text))
        return std::string(text);
    refuseArgument(command, argument, text, languageTagWanted);
    return std::nullopt;
}

std::optional<models::ModelStage> stageArgument(std::string_view command, std::string_view text)
{
    const auto stage = json::enumFromString<models::ModelStage>(text);
    if (!stage)
        refuseArgument(command, "--stage", text, "transcription or translation");
    return stage;
}

bool writableOutputArgument(std::string_view command, std::string_view text)
{
    const std::filesystem::path file(text);
    struct stat info { };
    int error = 0;
    if (text.empty()) {
        error = ENOENT;
    } else if (::stat(file.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            error = EISDIR;
        else if (::access(file.c_str(), W_OK) != 0)
            error = errno;
    } else if (errno != ENOENT) {
        error = errno;
    } else {
        const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            error = errno;
    }
    if (error == 0)
        return true;
    fmt::print(stderr, "velmora-dev {}: cannot write {}: {}\n", command, shownArgument(text), std::strerror(error));
    return false;
}

}  // namespace velmora::dev
