// velmora-dev translate: texts through the on-device translation engine as one batch, printing each
// translation on its own line in the order given.

#include "core/language/language_keys.hpp"
#include "engines/apple/translation/apple_translation_engine.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/subcommand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace velmora::dev {

namespace {

struct TranslateOptions {
    std::string from;
    std::string to;
    std::vector<std::string> texts;
};

std::optional<TranslateOptions> parseTranslate(std::span<const std::string> arguments)
{
    TranslateOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if ((argument == "--from" || argument == "--to") && i + 1 < arguments.size()) {
            (argument == "--from" ? options.from : options.to) = arguments[++i];
        } else if (argument.starts_with("--")) {
            return std::nullopt;
        } else {
            options.texts.push_back(arguments[i]);
        }
    }
    if (options.from.empty() || options.to.empty() || options.texts.empty())
        return std::nullopt;
    return options;
}

// Drains the asset-progress stream: the pair's state as the engine reports it.
runtime::Awaitable<std::string> pairState(engines::apple::AppleTranslationEngine& engine)
{
    auto progress = engine.prepareAssets();
    try {
        while (co_await progress.next()) { }
        co_return "installed";
    } catch (const std::exception& error) {
        co_return error.what();
    }
}

}  // namespace

int runTranslate(std::span<const std::string> arguments)
{
    const auto options = parseTranslate(arguments);
    if (!options) {
        fmt::print(stderr, "usage: velmora-dev translate --from TAG --to TAG TEXT [TEXT...]\n");
        return usageError;
    }
    const auto source = core::localeLanguage(options->from);
    const auto target = core::localeLanguage(options->to);
    if (!source || !target) {
        refuseArgument("translate", source ? "--to" : "--from", source ? options->to : options->from,
                       languageTagWanted);
        return usageError;
    }

    boost::asio::io_context io;
    engines::apple::AppleTranslationEngine engine(io.get_executor(), *source, *target);
    auto state = boost::asio::co_spawn(io, pairState(engine), boost::asio::use_future);
    io.run();
    fmt::print("-- {} → {}: {}\n", source->identifier(), target->identifier(), state.get());

    const auto generate = platform::randomUuid;
    core::TranslationBatch batch{generate(), generate(), generate(), 1, generate(), {options->from}, {options->to}, {}};
    for (std::size_t i = 0; i < options->texts.size(); ++i)
        batch.items.push_back({generate(), 1, static_cast<std::int64_t>(i + 1), options->texts[i]});
    const auto started = std::chrono::steady_clock::now();
    auto result = boost::asio::co_spawn(io, engine.translate(batch), boost::asio::use_future);
    io.restart();
    io.run();
    const auto translated = result.get();  // an engine error reaches main(), which prints it
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    for (const auto& output : translated.outputs)
        fmt::print("{}\n", output.text);
    fmt::print("-- {} text(s) in {:.1f} ms (a new session: includes starting the pipeline)\n",
               translated.outputs.size(), elapsed);
    return 0;
}

}  // namespace velmora::dev
