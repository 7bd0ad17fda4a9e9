// velmora-dev prices: the stored reference price snapshot, or a price table file decoded as a
// refresh would decode it, and the rows the alias table finds in either.

#include "platform/files/files.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"
#include "usage/pricing/pricing_aliases.hpp"
#include "usage/pricing/pricing_decoder.hpp"
#include "usage/pricing/pricing_snapshot_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <cstdio>

namespace velmora::dev {

namespace {

using namespace velmora::usage;

std::string_view unitLabel(PricingUnit unit)
{
    switch (unit) {
    case PricingUnit::usdPerMillionTokens: return "USD / 1M tokens";
    case PricingUnit::usdPerMillionAudioTokens: return "USD / 1M audio tokens";
    case PricingUnit::usdPerSecond: return "USD / second";
    case PricingUnit::usdPerImage: return "USD / image";
    case PricingUnit::usdPerRequest: return "USD / request";
    case PricingUnit::usdPerQuery: return "USD / query";
    case PricingUnit::usdPerCharacter: return "USD / character";
    case PricingUnit::usdPerPage: return "USD / page";
    }
    return "";
}

std::string dateText(const std::optional<Date>& date) { return date ? formatISO8601(*date) : "none"; }

// Each alias row with the prices of the record it names, or why there are none.
void printAliasRows(const std::vector<PricingModelPrice>& records)
{
    const auto& table = PricingModelAliasTable::builtIn();
    int found = 0;
    fmt::print("\nAlias table {} ({} rows)\n", table.version(), table.rows().size());
    for (const auto& row : table.rows()) {
        const auto key = table.sourceModelKey(row.providerID, row.modelID);
        const auto record = std::find_if(records.begin(), records.end(),
                                         [&](const PricingModelPrice& r) { return key && r.sourceModelKey == *key; });
        fmt::print("  {:<26} {:<34} -> {}", row.providerID.rawValue, row.modelID, key.value_or("(no key)"));
        if (record == records.end() || record->prices.empty()) {
            fmt::print(": no record\n");
            continue;
        }
        ++found;
        fmt::print("\n");
        for (const auto& price : record->prices)
            fmt::print("      {:<24} {:>12} {:<24} {}\n", json::enumToString(price.metric),
                       decimalText(price.amountUSD), unitLabel(price.unit), json::enumToString(price.condition));
    }
    fmt::print("{} of {} rows have prices\n", found, table.rows().size());
}

int printStoredSnapshot()
{
    const auto file = PricingSnapshotStore::defaultFileURL(files::AppFolders::fromEnvironment());
    if (!file) {
        fmt::print(stderr, "velmora-dev prices: no data folder\n");
        return 1;
    }
    boost::asio::io_context io;
    const auto store = PricingSnapshotStore::make(io.get_executor(), PricingOrigins::publicSite(), std::nullopt, *file);
    auto reading = boost::asio::co_spawn(io, store->snapshot(), boost::asio::use_future);
    io.run();
    const auto snapshot = reading.get();
    fmt::print("Stored snapshot: {}\n", escapedControls(file->string()));
    if (!snapshot) {
        fmt::print("  none usable (missing, unreadable or invalid); prices show after the first refresh\n");
        return 0;
    }
    fmt::print("  commit       {}\n", escapedShortened(snapshot->identity.commitSHA, 200));
    fmt::print("  data date    {}\n", dateText(snapshot->version.dataDate));
    fmt::print("  freshness    {}\n", json::enumToString(snapshot->freshness));
    fmt::print("  records      {}\n", snapshot->records.size());
    fmt::print("  generation   {}\n", snapshot->generation);
    fmt::print("  fetched      {}\n", dateText(snapshot->fetchedAt));
    fmt::print("  confirmed    {}\n", dateText(snapshot->lastSuccessfulRefreshAt));
    fmt::print("  source       {}\n", escapedShortened(snapshot->identity.source.browserURL, 500));
    printAliasRows(snapshot->records);
    return 0;
}

int printPriceTable(const std::string& path)
{
    const auto bytes = files::readFile(path);
    if (!bytes) {
        fmt::print(stderr, "velmora-dev prices: cannot read {}: {}\n", escapedControls(path), bytes.error().message());
        return 1;
    }
    std::vector<PricingModelPrice> records;
    try {
        records = LiteLLMPricingDecoder{}.decode(*bytes);
    } catch (const PricingDecodeError& error) {
        // The keys are the file's own text: printed escaped and shortened, never raw.
        fmt::print("Price table {}: refused, {}", escapedControls(path), error.what());
        if (error.kind() == PricingDecodeError::Case::entryNotObject ||
            error.kind() == PricingDecodeError::Case::invalidPrice)
            fmt::print(" (model \"{}\"{})", escapedShortened(error.modelKey(), 200),
                       error.field().empty() ? "" : ", field \"" + escapedShortened(error.field(), 200) + "\"");
        else if (error.kind() != PricingDecodeError::Case::invalidTopLevel)
            fmt::print(" ({} over the limit {})", error.actual(), error.maximum());
        fmt::print("\n");
        return 1;
    }
    fmt::print("Price table {}: {} bytes, {} records with prices\n", escapedControls(path), bytes->size(),
               records.size());
    printAliasRows(records);
    return 0;
}

}  // namespace

int runPrices(std::span<const std::string> arguments)
{
    if (arguments.size() > 1 || (!arguments.empty() && arguments[0].starts_with("-"))) {
        fmt::print(stderr, "usage: velmora-dev prices [FILE]\n");
        return usageError;
    }
    return arguments.empty() ? printStoredSnapshot() : printPriceTable(arguments[0]);
}

}  // namespace velmora::dev
