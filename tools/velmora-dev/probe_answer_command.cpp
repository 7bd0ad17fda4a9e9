// velmora-dev probe-answer: the translation probe's inputs for a source language and operation,
// and for answers a person pastes in, the analysis trace and the verdict.

#include "core/language/language_keys.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/probe_analysis/answer_analysis.hpp"
#include "providers/semantic/request_checks.hpp"
#include "tools/velmora-dev/subcommand.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace velmora::dev {

int runProbeAnswer(std::span<const std::string> arguments)
{
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<platform::Uuid> operationID;
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--from" && hasValue) {
            from = arguments[++i];
        } else if (argument == "--to" && hasValue) {
            to = arguments[++i];
        } else if (argument == "--operation" && hasValue) {
            operationID = platform::parseUuid(arguments[++i]);
            if (!operationID) {
                fmt::print(stderr, "probe-answer: the operation is not a UUID\n");
                return usageError;
            }
        } else if (argument.starts_with("--")) {
            fmt::print(stderr, "probe-answer: unknown option {}\n", argument);
            return usageError;
        } else {
            outputs.push_back(argument);
        }
    }
    if (!from || !to || outputs.size() > 2) {
        fmt::print(stderr,
                   "usage: velmora-dev probe-answer --from TAG --to TAG [--operation UUID] [OUTPUT1 [OUTPUT2]]\n");
        return usageError;
    }
    const core::LanguageTag source{*from};
    const core::LanguageTag target{*to};
    const auto selection = providers::makeProbeSampleSelection(source, operationID);
    fmt::print("source {} (samples of {}), target {}\n", selection.languageKey, selection.sampleLanguageKey,
               core::languageIdentityKey(target.rawValue));
    for (std::size_t i = 0; i < selection.texts.size(); ++i)
        fmt::print("input {} (sample {}): {}\n", i + 1, selection.sampleIndices[i], selection.texts[i]);
    if (outputs.empty())
        return 0;

    std::vector<std::string> inputs(selection.texts.begin(),
                                    selection.texts.begin() + static_cast<std::ptrdiff_t>(outputs.size()));
    providers::ProbeAnalysisTrace trace;
    const auto verdict = providers::verifyTranslationProbeAnswer(outputs, inputs, source, target, false,
                                                                 providers::defaultProbeLanguageRecognizer(), &trace);
    for (const auto& line : trace.lines)
        fmt::print("  {}\n", line);
    fmt::print("verdict: {}\n", providers::toString(verdict));
    return 0;
}

}  // namespace velmora::dev
