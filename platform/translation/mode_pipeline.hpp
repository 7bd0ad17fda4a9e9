#pragma once
// An installed Apertium mode read as the list of programs of its null-flush pipeline, each with
// its arguments, so the stages can be started directly instead of through a shell.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::translation {

struct PipelineStage {
    std::string program;  // a bare name or an absolute path, as the mode names it
    std::vector<std::string> arguments;
    friend bool operator==(const PipelineStage&, const PipelineStage&) = default;
};

enum class PipelineParseError { empty, unsupportedSyntax };

// Splits a mode's pipeline text ("prog -z 'file' | prog2 $1 'file2'") into stages. Only words,
// single and double quotes without expansions, backslash escapes and "|" are accepted; "$1"
// becomes `generationOption` and "$2" is dropped, as the apertium front end passes them. Anything
// else a shell would interpret (";", "&", redirections, other "$", globs, a second line) refuses
// the mode.
std::expected<std::vector<PipelineStage>, PipelineParseError> parseModePipeline(std::string_view text,
                                                                                std::string_view generationOption);

// The executable for a stage's program: an absolute path as it stands, a bare name searched in
// `directories`; empty when nothing executable is found or the name has a relative directory.
std::filesystem::path resolveProgram(std::string_view program, std::span<const std::filesystem::path> directories);

}  // namespace velmora::platform::translation
