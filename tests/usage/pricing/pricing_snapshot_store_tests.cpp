// The snapshot store: what it loads at start, which publications it accepts, and a write protocol
// that never leaves a half-written file or a candidate behind.

#include "pricing_fixtures.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "usage/pricing/pricing_snapshot_store.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

namespace velmora::usage {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string readAll(const fs::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

void writeAll(const fs::path& file, std::string_view bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

std::vector<std::string> candidatesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".candidate-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

class StoreTest : public ::testing::Test {
protected:
    // Velmora makes its data folder at start; the store makes only its own folder in it.
    StoreTest() { fs::create_directories(temp.path() / "data" / "Velmora"); }

    runtime::TestMainThread main;
    TempDir temp;
    PricingOrigins origins = PricingOrigins::publicSite();
    fs::path file = *PricingSnapshotStore::defaultFileURL(files::AppFolders::under(temp.path()));

    std::shared_ptr<PricingSnapshotStore> open(std::optional<PricingSnapshot> passed = std::nullopt)
    {
        return PricingSnapshotStore::make(main.executor(), origins, std::move(passed), file);
    }
    std::optional<PricingSnapshot> current(PricingSnapshotStore& store) { return main.run(store.snapshot()); }
    std::uint64_t generation(PricingSnapshotStore& store) { return main.run(store.currentGeneration()); }

    // A candidate of the store's next generation.
    PricingSnapshot reserved(PricingSnapshotStore& store, PricingSnapshot snapshot)
    {
        snapshot.generation = main.run(store.reserveGeneration());
        return snapshot;
    }
};

TEST_F(StoreTest, TheDefaultFileLivesInThePricingFolder)
{
    EXPECT_EQ(file, temp.path() / "data" / "Velmora" / "Pricing" / "litellm-pricing-snapshot.json");
    EXPECT_EQ(PricingSnapshotStore::defaultFileURL(files::AppFolders{}), std::nullopt);
}

TEST_F(StoreTest, UnusableFilesLeaveTheStoreEmptyAndTheFileUntouched)
{
    auto anotherBranch = sampleSnapshot(origins);
    anotherBranch.identity.source.branch = "main";
    auto mismatched = sampleSnapshot(origins);
    mismatched.version.commitSHA = shaB;
    const std::string valid = encodePricingSnapshot(sampleSnapshot(origins));
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"missing", std::nullopt},
        {"16 MiB + 1", valid + std::string(16777217 - valid.size(), ' ')},
        {"not JSON", "{\"identity\":"},
        {"another branch", encodePricingSnapshot(anotherBranch)},
        {"version commit differs", encodePricingSnapshot(mismatched)},
    };
    for (const auto& [name, contents] : cases) {
        fs::remove(file);
        if (contents)
            writeAll(file, *contents);
        auto store = open();
        EXPECT_EQ(current(*store), std::nullopt) << name;
        EXPECT_EQ(generation(*store), 0u) << name;
        if (contents)
            EXPECT_EQ(readAll(file), *contents) << name;
        else
            EXPECT_FALSE(fs::exists(file)) << name;
    }
    // Exactly 16 MiB of a valid document still loads.
    writeAll(file, valid + std::string(16777216 - valid.size(), ' '));
    EXPECT_EQ(current(*open()), sampleSnapshot(origins));
}

TEST_F(StoreTest, AStoredSnapshotLoadsAsItIsAndSetsTheGeneration)
{
    auto stored = sampleSnapshot(origins);
    stored.generation = 41;
    stored.freshness = PricingSnapshotFreshness::stale;
    writeAll(file, encodePricingSnapshot(stored));
    auto store = open();
    EXPECT_EQ(current(*store), stored);
    EXPECT_EQ(generation(*store), 41u);
    EXPECT_EQ(main.run(store->reserveGeneration()), 42u);

    // A valid passed snapshot wins and the file is not read; an invalid one is dropped.
    auto passed = sampleSnapshot(origins, shaB);
    EXPECT_EQ(current(*open(passed)), passed);
    passed.records[0].prices[0].amountUSD = -1;
    EXPECT_EQ(current(*open(passed)), stored);
}

TEST_F(StoreTest, PublicationsInOrderOfTheirRules)
{
    auto store = open();
    auto first = reserved(*store, sampleSnapshot(origins));
    EXPECT_EQ(main.run(store->publish(first, first.generation)), PricingPublishOutcome::published);
    EXPECT_EQ(decodePricingSnapshot(readAll(file)), first);

    // Superseded by a later reservation, or generations that disagree; the generation test first.
    auto overtaken = reserved(*store, sampleSnapshot(origins, shaB, 7.6e8));
    main.run(store->reserveGeneration());
    EXPECT_EQ(main.run(store->publish(overtaken, overtaken.generation)), PricingPublishOutcome::superseded);
    auto invalid = overtaken;
    invalid.records[0].prices[0].amountUSD = -1;
    EXPECT_EQ(main.run(store->publish(invalid, invalid.generation)), PricingPublishOutcome::superseded);
    invalid = reserved(*store, invalid);
    EXPECT_EQ(main.run(store->publish(invalid, invalid.generation - 1)), PricingPublishOutcome::superseded);
    EXPECT_EQ(main.run(store->publish(invalid, invalid.generation)), PricingPublishOutcome::invalid);

    // A data date one second older is refused; the same date, or none, passes.
    auto older = reserved(*store, sampleSnapshot(origins, shaB, 7.5e8 - 1));
    EXPECT_EQ(main.run(store->publish(older, older.generation)), PricingPublishOutcome::olderThanCurrent);
    auto sameDay = reserved(*store, sampleSnapshot(origins, shaB, 7.5e8));
    EXPECT_EQ(main.run(store->publish(sameDay, sameDay.generation)), PricingPublishOutcome::published);
    auto undated = reserved(*store, sampleSnapshot(origins, shaA, 1));
    undated.version.dataDate.reset();
    undated.version.dateStatus = PricingDateStatus::unavailable;
    EXPECT_EQ(main.run(store->publish(undated, undated.generation)), PricingPublishOutcome::published);
    EXPECT_EQ(current(*store), undated);
    EXPECT_TRUE(candidatesIn(file.parent_path()).empty());

    // After a restart the file gives the same snapshot and generation.
    auto restarted = open();
    EXPECT_EQ(current(*restarted), undated);
    EXPECT_EQ(generation(*restarted), undated.generation);
}

TEST_F(StoreTest, MarkingStaleAndConfirming)
{
    auto store = open();
    EXPECT_EQ(main.run(store->markStale()), std::nullopt);
    EXPECT_EQ(main.run(store->confirmNotModified(Date{1}, std::nullopt)), std::nullopt);

    auto first = reserved(*store, sampleSnapshot(origins));
    main.run(store->publish(first, first.generation));
    auto stale = first;
    stale.freshness = PricingSnapshotFreshness::stale;
    EXPECT_EQ(main.run(store->markStale()), stale);
    EXPECT_EQ(main.run(store->markStale()), stale);
    EXPECT_EQ(decodePricingSnapshot(readAll(file)), stale);

    // Confirming renews date and freshness; without a tag the old one stays.
    auto confirmed = main.run(store->confirmNotModified(Date{8e8}, std::nullopt));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->freshness, PricingSnapshotFreshness::fresh);
    EXPECT_EQ(confirmed->lastSuccessfulRefreshAt, Date{8e8});
    EXPECT_EQ(confirmed->fetchedAt, first.fetchedAt);
    EXPECT_EQ(confirmed->metadataETag, first.metadataETag);
    EXPECT_EQ(main.run(store->confirmNotModified(Date{8e8 + 1}, "\"m2\""))->metadataETag, "\"m2\"");
    // A tag of 4097 bytes makes the copy invalid: nothing, and nothing changes.
    const auto before = current(*store);
    EXPECT_EQ(main.run(store->confirmNotModified(Date{9e8}, std::string(4097, 't'))), std::nullopt);
    EXPECT_EQ(current(*store), before);
    EXPECT_EQ(decodePricingSnapshot(readAll(file)), *before);
}

TEST_F(StoreTest, WithoutAFileEverythingStaysInMemory)
{
    auto store = PricingSnapshotStore::make(main.executor(), origins, std::nullopt, std::nullopt);
    auto first = reserved(*store, sampleSnapshot(origins));
    EXPECT_EQ(main.run(store->publish(first, first.generation)), PricingPublishOutcome::published);
    EXPECT_EQ(current(*store), first);
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

// The snapshot is the person's like every other file: a folder only they may enter and a file only
// they may read, whatever the umask (000 would otherwise give 0777 and 0666).
TEST_F(StoreTest, TheFolderAndTheFileArePrivateWhateverTheUmask)
{
    const ::mode_t previous = ::umask(0);
    auto store = open();
    auto first = reserved(*store, sampleSnapshot(origins));
    const auto outcome = main.run(store->publish(first, first.generation));
    ::umask(previous);
    ASSERT_EQ(outcome, PricingPublishOutcome::published);
    const auto mode = [](const fs::path& path) {
        struct stat status { };
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    };
    EXPECT_EQ(mode(file.parent_path()), 0700u);
    EXPECT_EQ(mode(file), 0600u);
}

TEST_F(StoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoCandidate)
{
    auto store = open();
    auto first = reserved(*store, sampleSnapshot(origins));
    ASSERT_EQ(main.run(store->publish(first, first.generation)), PricingPublishOutcome::published);
    const std::string before = readAll(file);

    // Writes beyond a few bytes fail, as on a full disk (root is not stopped by permissions).
    auto big = reserved(*store, sampleSnapshot(origins, shaB, 7.6e8));
    {
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = 64;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        const auto outcome = main.run(store->publish(big, big.generation));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(outcome, PricingPublishOutcome::persistFailed);
    }
    EXPECT_EQ(readAll(file), before);
    EXPECT_EQ(current(*store), first);
    EXPECT_TRUE(candidatesIn(file.parent_path()).empty());

    // Marking stale after a failed write gives the unchanged snapshot.
    {
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = 64;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        const auto marked = main.run(store->markStale());
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(marked, first);
    }
    EXPECT_EQ(readAll(file), before);
}

TEST_F(StoreTest, AFolderThatCannotBeMadeFailsThePublication)
{
    writeAll(temp.path() / "blocked", "a file where a folder should be");
    auto store = PricingSnapshotStore::make(main.executor(), origins, std::nullopt,
                                            temp.path() / "blocked" / "Pricing" / "s.json");
    auto first = reserved(*store, sampleSnapshot(origins));
    EXPECT_EQ(main.run(store->publish(first, first.generation)), PricingPublishOutcome::persistFailed);
    EXPECT_EQ(current(*store), std::nullopt);
}

// The data folder moved away while Velmora runs (`mv ~/.local ~/.local.old`): a publication makes
// nothing at its old place, where the person puts the folder back, and writes again once it is back.
TEST_F(StoreTest, AFolderAboveThePricingFolderMovedAwayIsNotMadeAgain)
{
    auto store = open();
    const auto data = temp.path() / "data";
    fs::rename(data, temp.path() / "data.old");
    auto first = reserved(*store, sampleSnapshot(origins));
    EXPECT_EQ(main.run(store->publish(first, first.generation)), PricingPublishOutcome::persistFailed);
    EXPECT_FALSE(fs::exists(data));

    fs::rename(temp.path() / "data.old", data);
    auto second = reserved(*store, sampleSnapshot(origins));
    EXPECT_EQ(main.run(store->publish(second, second.generation)), PricingPublishOutcome::published);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(StoreTest, ALeftoverCandidateOfTheSameGenerationIsReplaced)
{
    auto snapshot = sampleSnapshot(origins);
    snapshot.generation = 7;
    const fs::path leftover = file.parent_path() / ".litellm-pricing-snapshot.json.candidate-7";
    writeAll(leftover, "half a write");
    EXPECT_TRUE(PricingSnapshotStore::save(snapshot, file, origins));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(decodePricingSnapshot(readAll(file)), snapshot);

    // An invalid snapshot touches nothing on disk.
    auto invalid = snapshot;
    invalid.generation = 8;
    invalid.identity.commitSHA = "nope";
    EXPECT_FALSE(PricingSnapshotStore::save(invalid, file, origins));
    EXPECT_EQ(decodePricingSnapshot(readAll(file)), snapshot);
}

TEST_F(StoreTest, ADocumentBeyondSixteenMebibytesIsNeverWritten)
{
    auto huge = sampleSnapshot(origins);
    huge.records.clear();
    const std::string longKey(500, 'k');
    for (int i = 0; i < 10000; ++i) {
        PricingModelPrice record{longKey + std::to_string(i), {}};
        for (auto metric :
             {PricingMetric::inputTokens, PricingMetric::outputTokens, PricingMetric::inputImage,
              PricingMetric::outputImage, PricingMetric::image, PricingMetric::request, PricingMetric::query,
              PricingMetric::character, PricingMetric::page, PricingMetric::inputSeconds})
            record.prices.push_back({metric, PricingUnit::usdPerMillionTokens, PricingCondition::standard,
                                     amount("1.2345678901234567890123456789012345678901234567")});
        huge.records.push_back(std::move(record));
    }
    ASSERT_TRUE(huge.isValid(origins));
    ASSERT_GT(encodePricingSnapshot(huge).size(), 16777216u);
    auto store = open();
    auto candidate = reserved(*store, huge);
    EXPECT_EQ(main.run(store->publish(candidate, candidate.generation)), PricingPublishOutcome::persistFailed);
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace velmora::usage
