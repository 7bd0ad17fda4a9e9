#include "platform/translation/mode_pipeline.hpp"

#include <unistd.h>

#include <optional>

namespace velmora::platform::translation {
namespace {

constexpr std::string_view shellSpecial = ";&<>()`*?[]{}~#!";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

class Tokenizer {
public:
    Tokenizer(std::string_view text, std::string_view generationOption)
        : text_(text), generationOption_(generationOption)
    {
    }

    std::expected<std::vector<PipelineStage>, PipelineParseError> run()
    {
        std::vector<std::vector<std::string>> stages(1);
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (isBlank(c)) {
                ++at_;
                continue;
            }
            if (c == '|') {
                if (stages.back().empty())
                    return std::unexpected(PipelineParseError::unsupportedSyntax);
                stages.emplace_back();
                ++at_;
                continue;
            }
            auto word = readWord();
            if (!word)
                return std::unexpected(PipelineParseError::unsupportedSyntax);
            if (word->placeholder) {
                if (word->text == "1")
                    stages.back().push_back(std::string(generationOption_));
                continue;  // "$2" (the tagger option) is left out
            }
            stages.back().push_back(std::move(word->text));
        }
        if (stages.size() == 1 && stages.front().empty())
            return std::unexpected(PipelineParseError::empty);
        if (stages.back().empty())
            return std::unexpected(PipelineParseError::unsupportedSyntax);
        std::vector<PipelineStage> result;
        for (auto& words : stages) {
            // "NAME=value prog" would set a variable for the program, not run "NAME=value".
            if (words.front().find('=') != std::string::npos) {
                return std::unexpected(PipelineParseError::unsupportedSyntax);
            }
            PipelineStage stage{std::move(words.front()), {}};
            stage.arguments.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
            result.push_back(std::move(stage));
        }
        return result;
    }

private:
    struct Word {
        std::string text;
        bool placeholder = false;
    };

    std::optional<Word> readWord()
    {
        Word word;
        bool quoted = false;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (isBlank(c) || c == '|')
                break;
            if (c == '\'') {
                const auto end = text_.find('\'', at_ + 1);
                if (end == std::string_view::npos)
                    return std::nullopt;
                word.text += text_.substr(at_ + 1, end - at_ - 1);
                at_ = end + 1;
                quoted = true;
            } else if (c == '"') {
                if (!readDoubleQuoted(word.text))
                    return std::nullopt;
                quoted = true;
            } else if (c == '\\') {
                if (at_ + 1 >= text_.size() || text_[at_ + 1] == '\n')
                    return std::nullopt;
                word.text += text_[at_ + 1];
                at_ += 2;
            } else if (c == '$') {
                // Only a whole unquoted "$1" or "$2" word is a placeholder.
                if (!word.text.empty() || quoted || at_ + 1 >= text_.size())
                    return std::nullopt;
                const char digit = text_[at_ + 1];
                const bool ends = at_ + 2 >= text_.size() || isBlank(text_[at_ + 2]) || text_[at_ + 2] == '|';
                if ((digit != '1' && digit != '2') || !ends)
                    return std::nullopt;
                at_ += 2;
                return Word{std::string(1, digit), true};
            } else if (c == '\n' || c == '\r' || shellSpecial.find(c) != std::string_view::npos) {
                return std::nullopt;
            } else {
                word.text += c;
                ++at_;
            }
        }
        return word;
    }

    bool readDoubleQuoted(std::string& out)
    {
        ++at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '$' || c == '`')
                return false;
            if (c == '\\' && at_ + 1 < text_.size() &&
                std::string_view("\"\\").find(text_[at_ + 1]) != std::string_view::npos) {
                out += text_[at_ + 1];
                at_ += 2;
                continue;
            }
            out += c;
            ++at_;
        }
        return false;
    }

    std::string_view text_;
    std::string_view generationOption_;
    std::size_t at_ = 0;
};

}  // namespace

std::expected<std::vector<PipelineStage>, PipelineParseError> parseModePipeline(std::string_view text,
                                                                                std::string_view generationOption)
{
    // A mode is one line; trailing line ends are not a second command.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || isBlank(text.back()))) {
        text.remove_suffix(1);
    }
    return Tokenizer(text, generationOption).run();
}

std::filesystem::path resolveProgram(std::string_view program, std::span<const std::filesystem::path> directories)
{
    if (program.empty())
        return {};
    const std::filesystem::path path(program);
    if (path.is_absolute())
        return ::access(path.c_str(), X_OK) == 0 ? path : std::filesystem::path{};
    if (program.find('/') != std::string_view::npos)
        return {};
    for (const auto& directory : directories) {
        auto candidate = directory / path;
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
            return candidate;
    }
    return {};
}

}  // namespace velmora::platform::translation
