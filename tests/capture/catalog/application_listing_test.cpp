// The application listing and the process ancestry of the catalog over a /proc of the test's own,
// with a process that ends at each read they make. A file of an ended process opens and then
// fails to read (ESRCH); one that stands there as a folder fails the same way.

#include "capture/catalog/desktop_entries.hpp"
#include "capture/catalog/system_providers.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora::capture {
namespace {

constexpr std::int32_t self = 100;
constexpr std::int32_t player = 200;
constexpr std::int32_t helper = 201;  // the player's child, with a stream of its own
constexpr std::int32_t editor = 300;  // a desktop application that plays nothing

std::string statLine(std::int32_t pid, std::int32_t parent)
{
    std::string line = std::to_string(pid) + " (proc) S " + std::to_string(parent);
    for (int field = 5; field <= 21; ++field)
        line += " 0";
    return line + " " + std::to_string(pid) + " 0\n";  // started in the order of their ids
}

// Where a process ends: at which of its files, or before anything of it is read.
enum class EndsAt { never, cgroup, stat, everything };

class ApplicationListing : public ::testing::Test {
protected:
    void process(std::int32_t pid, std::int32_t parent, const std::string& unit, EndsAt ends)
    {
        const auto folder = proc_ / std::to_string(pid);
        if (ends == EndsAt::everything)
            return;
        std::filesystem::create_directories(folder);
        auto file = [&](const std::string& name, const std::string& text, bool ended) {
            if (ended)
                std::filesystem::create_directories(folder / name);
            else
                std::ofstream(folder / name) << text;
        };
        // An ended process's stat fails too once its cgroup did: the ending comes at one read.
        file("cgroup", "0::/user.slice/user@1000.service/app.slice/" + unit + "\n", ends == EndsAt::cgroup);
        file("stat", statLine(pid, parent), ends == EndsAt::cgroup || ends == EndsAt::stat);
    }

    static audio::PulseClient client(std::uint32_t index, std::int32_t pid, std::string binary)
    {
        return audio::PulseClient{.index = index, .name = binary, .processId = pid, .binary = binary};
    }

    TempDir dir_;
    std::filesystem::path proc_ = dir_.path() / "proc";
    DesktopEntryNames entries_{{dir_.path() / "share"}, {}};
};

TEST_F(ApplicationListing, AProcessThatEndsAtAnyReadIsLeftOutAndTheRestListed)
{
    using Listed = std::vector<std::pair<std::string, std::int32_t>>;
    struct Case {
        std::string name;
        std::int32_t ending;
        EndsAt at;
        Listed expected;
        std::vector<std::int32_t> helperAncestors;
    };
    const Listed everything = {
        {"org.example.Player", player}, {"org.example.Player", helper}, {"org.example.Editor", editor}};
    const std::vector<Case> cases = {
        {"nothing ends", 0, EndsAt::never, everything, {player}},
        {"the player, at its cgroup",
         player,
         EndsAt::cgroup,
         {{"org.example.Player", helper}, {"org.example.Editor", editor}},
         {}},
        {"the player, at its stat",
         player,
         EndsAt::stat,
         {{"org.example.Player", helper}, {"org.example.Editor", editor}},
         {}},
        {"the player, before anything of it is read",
         player,
         EndsAt::everything,
         {{"org.example.Player", helper}, {"org.example.Editor", editor}},
         {}},
        {"the helper, at its cgroup",
         helper,
         EndsAt::cgroup,
         {{"org.example.Player", player}, {"org.example.Editor", editor}},
         {}},
        {"the helper, at its stat",
         helper,
         EndsAt::stat,
         {{"org.example.Player", player}, {"org.example.Editor", editor}},
         {}},
        {"the editor, at its cgroup",
         editor,
         EndsAt::cgroup,
         {{"org.example.Player", player}, {"org.example.Player", helper}},
         {player}},
        {"the editor, before anything of it is read",
         editor,
         EndsAt::everything,
         {{"org.example.Player", player}, {"org.example.Player", helper}},
         {player}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(proc_);
        auto endsAt = [&](std::int32_t pid) { return pid == c.ending ? c.at : EndsAt::never; };
        process(self, 1, "app-org.velmora.Velmora-1.scope", EndsAt::never);
        process(player, 1, "app-gnome-org.example.Player-42.scope", endsAt(player));
        process(helper, player, "app-gnome-org.example.Player-42.scope", endsAt(helper));
        process(editor, 1, "app-gnome-org.example.Editor-43.scope", endsAt(editor));
        const std::vector<audio::PulseClient> clients = {client(1, player, "player"), client(2, helper, "helper")};
        const std::vector<audio::PulseSinkInput> inputs = {
            audio::PulseSinkInput{.index = 10, .clientIndex = 1u, .processId = player},
            audio::PulseSinkInput{.index = 11, .clientIndex = 2u, .processId = helper},
        };

        std::vector<CatalogVisibleApplication> applications;
        ASSERT_NO_THROW(applications = visibleApplicationsOf(clients, inputs, self, proc_, entries_));
        Listed listed;
        for (const auto& application : applications)
            listed.emplace_back(application.bundleIdentifier, application.processID);
        EXPECT_EQ(listed, c.expected);

        std::vector<std::int32_t> ancestors;
        ASSERT_NO_THROW(ancestors = ProcAncestryResolver(proc_).ancestorProcessIDs(helper));
        EXPECT_EQ(ancestors, c.helperAncestors);
    }
}

}  // namespace
}  // namespace velmora::capture
