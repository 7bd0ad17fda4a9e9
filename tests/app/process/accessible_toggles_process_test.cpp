// Every checkable and radio control of Velmora's windows, pressed through its accessibility action
// as a screen reader presses it (AT-SPI's first action, which for such a control toggles it and
// sends no click), then clicked: each changes what is in force (what the window goes on to show
// and the settings file) exactly as the click does, and what it shows checked is what is in force.
// One Velmora per window, over an X server, a session bus and an accessibility bus of the test's
// own.

#include "app/process/process_support.hpp"
#include "models/document/profile_document.hpp"
#include "models/profile_fixtures.hpp"
#include "models/store/store_fixture.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "screen/support/private_desktop.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace process_test;
using namespace std::chrono_literals;

// A control on the accessibility bus: its role name and accessible name, and the window it is in.
struct Control {
    std::string role;
    std::string name;
    std::string within;
};

// One row: the control, what holds once it took (read off the window and the settings file), and
// the clicks that put the other value back, with what holds then.
struct Row {
    Control control;
    std::function<bool()> inForce;
    std::vector<Control> back;
    std::function<bool()> backInForce;
    // Whether it shows checked once it took (a check box that starts on is turned off).
    bool on = true;
};

class AccessibleTogglesProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(missingForWindows());
        bus_.emplace(dir.path() / "a11y");
        desktop_.emplace();
        display_ = desktop_->server().displayName();
    }

    void TearDown() override
    {
        if (app_.pid > 0 && stillRuns(app_.pid))
            (void)endedWithin(app_.pid, 0s);
    }

    std::filesystem::path settingsFile() const { return dir.path() / "config" / "velmora" / "defaults.json"; }
    std::string display() const { return display_; }
    const AccessibilityBus& bus() const { return *bus_; }
    std::string log() const { return readText(app_.stderrFile); }
    pid_t appPid() const { return app_.pid; }

    // Velmora over the test's folders, its panel ready.
    void launchVelmora()
    {
        auto environment = isolatedIn(display(), dir.path());
        for (const auto& setting : bus_->environment())
            environment.push_back(setting);
        app_ = launch({}, environment, dir.path() / "run.err");
        ASSERT_TRUE(sessionStarted(dir.path(), app_.pid)) << log();
        ASSERT_TRUE(waitUntil([&] { return bus().shows("push button", "設定"); }, app_.pid)) << log();
    }

    bool press(const Control& c) const { return bus().press(c.role, c.name, app_.pid, c.within); }
    // Where a person clicks a check box or a radio button: on its indicator.
    bool click(const Control& c) const
    {
        if (beforeClick)
            beforeClick();
        const bool indicator = c.role == "check box" || c.role == "radio button";
        return bus().click(display(), c.role, c.name, app_.pid, c.within, indicator);
    }
    bool checked(const Control& c) const { return bus().shows(c.role, c.name, true); }
    // Held three times past the longest time-out on the way (a write deferred by the saver, a
    // tree walked on a loaded machine): a guard, not a time the change needs.
    bool until(const std::function<bool()>& done) const { return waitUntil(done, app_.pid, 90s); }

    // Each row in turn: its action, then the clicks back, then a click on it. Each leaves the
    // control as its action left it.
    void run(const std::vector<Row>& rows)
    {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.control.name);
            ASSERT_TRUE(press(row.control)) << log();
            if (!until([&] { return row.inForce() && checked(row.control) == row.on; })) {
                ADD_FAILURE() << "its action did not take (it shows "
                              << (checked(row.control) ? "checked" : "unchecked") << ")\n"
                              << readText(settingsFile());
                continue;
            }
            for (const auto& back : row.back)
                ASSERT_TRUE(click(back)) << back.name << "\n" << log();
            EXPECT_TRUE(until([&] { return row.backInForce() && checked(row.control) != row.on; }))
                << "the click back did not take\n"
                << readText(settingsFile());
            ASSERT_TRUE(click(row.control)) << log();
            EXPECT_TRUE(until([&] { return row.inForce() && checked(row.control) == row.on; }))
                << "a click did otherwise than its action\n"
                << readText(settingsFile());
        }
    }

    std::optional<std::string> stored(const char* key) const
    {
        return defaults::UserDefaults(settingsFile()).string(key);
    }
    std::optional<bool> storedFlag(const char* key) const
    {
        return defaults::UserDefaults(settingsFile()).boolean(key);
    }
    // The source mode the settings keep ("allSystemAudio", "microphone", ...).
    std::optional<std::string> storedSourceMode() const
    {
        const auto data = defaults::UserDefaults(settingsFile()).data("sourcePreferences.v1");
        if (!data)
            return std::nullopt;
        try {
            const auto value = boost::json::parse(data->bytes);
            return std::string(value.at("selectedMode").as_string());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Quits through SIGTERM, which keeps what is in force (status 0).
    void quit()
    {
        const auto status = quitWith(app_.pid);
        app_.pid = -1;
        EXPECT_EQ(status, 0) << log();
    }

    TempDir dir;
    // What a person does before a click (scrolls the control into sight).
    std::function<void()> beforeClick;

private:
    std::optional<AccessibilityBus> bus_;
    std::optional<testing::PrivateDesktop> desktop_;
    std::string display_;
    Launched app_;
};

TEST_F(AccessibleTogglesProcessTest, TheSettingsWindowsDisplayControls)
{
    launchVelmora();
    ASSERT_TRUE(press({"push button", "設定", ""})) << log();
    const Control bilingual{"check box", "雙語", "設定"};
    const Control translationOnly{"check box", "僅譯文", "設定"};
    const Control opaque{"check box", "不透明字幕底板", "設定"};
    run({
        {translationOnly,
         [&] { return stored("displayMode") == "translationOnly"; },
         {bilingual},
         [&] { return stored("displayMode") == "bilingual"; }},
        {bilingual,
         [&] { return stored("displayMode") == "bilingual"; },
         {translationOnly},
         [&] { return stored("displayMode") == "translationOnly"; }},
        {opaque,
         [&] { return storedFlag("overlayOpaqueFallback") == true; },
         {opaque},
         [&] { return storedFlag("overlayOpaqueFallback") == false; }},
    });
    quit();
    EXPECT_EQ(stored("displayMode"), "bilingual");
    EXPECT_EQ(storedFlag("overlayOpaqueFallback"), true);
}

// The panel's audio source picker: its modes. 所有系統音訊 is kept in the settings at once; 指定 App
// and 麥克風 show their lists, and a row chosen there is kept.
TEST_F(AccessibleTogglesProcessTest, TheSourcePickersModes)
{
    launchVelmora();
    ASSERT_TRUE(press({"push button", "音訊來源", ""})) << log();
    const Control all{"radio button", "所有系統音訊", ""};
    const Control application{"radio button", "指定 App", ""};
    const Control microphone{"radio button", "麥克風", ""};
    // The virtual microphone of the test run's audio server.
    const Control microphoneRow{"push button", "Velmora-Mic", ""};
    const auto microphonesListed = [&] { return bus().shows(microphoneRow.role, microphoneRow.name); };
    ASSERT_TRUE(until([&] { return checked(all); })) << log();
    run({{microphone, microphonesListed, {all}, [&] {
              return !microphonesListed() && storedSourceMode() == "allSystemAudio";
          }}});
    ASSERT_TRUE(press(microphoneRow)) << log();
    ASSERT_TRUE(until([&] { return storedSourceMode() == "microphone"; })) << readText(settingsFile());
    run({
        // Its list in place of the microphones', nothing kept until an App is chosen.
        {application,
         [&] { return !microphonesListed() && storedSourceMode() == "microphone"; },
         {microphone},
         microphonesListed},
        {all,
         [&] { return storedSourceMode() == "allSystemAudio"; },
         {microphone, microphoneRow},
         [&] { return storedSourceMode() == "microphone"; }},
    });
    quit();
    EXPECT_EQ(storedSourceMode(), "allSystemAudio");
}

// A person's click on a row that meets a device change: the row pressed, a microphone plugged in
// while the button is down (its row would come above, under the pointer), the button released.
// The row pressed is chosen, and the new microphone is listed once it is released.
TEST_F(AccessibleTogglesProcessTest, ARowHeldWhileAMicrophoneIsPluggedInIsChosenAtTheRelease)
{
    const char* pulse = std::getenv("PULSE_SERVER");
    if (pulse == nullptr || *pulse == '\0' || output("command -v pactl").empty())
        VELMORA_REQUIRE_SERVICE("no audio server or pactl: run through scripts/test.sh");
    if (!logsOnStandardError())
        GTEST_SKIP() << "velmora logs to the journal here; this test reads its log on standard error";
    // The server's modules are held apart from other tests' while the row is held: the microphones
    // the application lists change by this test's alone.
    struct ServerLock {
        int fd = -1;
        ServerLock()
        {
            const char* path = std::getenv("VELMORA_PULSE_LOCK");
            if (path != nullptr && *path != '\0')
                fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                (void)::flock(fd, LOCK_EX);
        }
        ~ServerLock() { release(); }
        void release()
        {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    };
    struct Plugged {
        std::string module;
        ~Plugged()
        {
            if (module.empty())
                return;
            ServerLock lock;
            (void)output("pactl unload-module " + module + " 2>&1");
        }
    } plugged;
    const auto pointer = "DISPLAY=" + display() + " xdotool ";
    struct Released {
        std::string pointer;
        bool held = false;
        ~Released()
        {
            if (held)
                (void)output(pointer + "mouseup 1");
        }
    } released{pointer};
    // The microphones the application lists: the server's sources other than sink monitors.
    const auto microphones = [] {
        return std::stoi("0" + output("pactl list short sources | awk '$2 !~ /\\.monitor$/' | wc -l | tr -dc 0-9"));
    };
    // Whether the application's log says it took a catalog of `count` microphones after `from`.
    const auto catalogTaken = [&](std::size_t from, int count) {
        const auto text = log();
        const std::regex line("event=sourceCatalogApplied .*microphones=" + std::to_string(count) + "\\b");
        return text.size() > from &&
            std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), line);
    };

    launchVelmora();
    ASSERT_TRUE(press({"push button", "音訊來源", ""})) << log();
    ASSERT_TRUE(click({"radio button", "麥克風", ""})) << log();
    const Control heldRow{"push button", "Velmora-Mic", ""};
    ASSERT_TRUE(until([&] { return bus().shows(heldRow.role, heldRow.name); })) << log();
    ServerLock lock;
    const int before = microphones();
    // Looked up again until found: another test's stream may redraw the list meanwhile.
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(until([&] { return (at = bus().where(heldRow.role, heldRow.name)).has_value(); })) << log();
    (void)output(pointer + "mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) +
                 " mousedown 1");
    released.held = true;
    ASSERT_TRUE(until([&] { return bus().showsPressed(heldRow.role, heldRow.name); })) << log();
    const auto loadedAt = log().size();
    plugged.module =
        output("pactl load-module module-remap-source master=velmora_mic_feed.monitor source_name=velmora_late_mic "
               "source_properties=device.description=Late-Mic 2>/dev/null | tr -dc 0-9");
    ASSERT_FALSE(plugged.module.empty());
    ASSERT_TRUE(until([&] { return catalogTaken(loadedAt, before + 1); })) << log();
    lock.release();
    // The list waits for the release; the row is still held.
    EXPECT_FALSE(bus().shows("push button", "Late-Mic"));
    EXPECT_TRUE(bus().showsPressed(heldRow.role, heldRow.name));
    (void)output(pointer + "mouseup 1");
    released.held = false;
    EXPECT_TRUE(until([&] {
        return storedSourceMode() == "microphone" &&
            bus().description(heldRow.role, heldRow.name).value_or("").starts_with("已選取");
    })) << "the held row was not chosen at its release\n"
        << readText(settingsFile());
    EXPECT_TRUE(until([&] { return bus().shows("push button", "Late-Mic"); })) << log();
    quit();
}

// The model editor's stages and the translation's language capability: what it saves is what it
// showed. (With both stages on, each shows a capability choice of the same names: speech goes first
// and off.)
TEST_F(AccessibleTogglesProcessTest, TheModelEditorsStagesAndLanguageCapability)
{
    launchVelmora();
    ASSERT_TRUE(bus().click(display(), "frame", "模型", appPid())) << log();
    const std::string editor = "新增模型設定";
    ASSERT_TRUE(press({"push button", editor, "模型設定"})) << log();
    const auto type = [&](const std::string& field, const std::string& text) {
        ASSERT_TRUE(click({"text", field, editor})) << field << ": " << log();
        (void)output("DISPLAY=" + display() + " xdotool key ctrl+a type --delay 10 '" + text + "'");
    };
    type("顯示名稱", "Toggled service");
    type("服務 origin", "http://127.0.0.1:9");
    const Control speech{"check box", "語音識別", editor};
    const Control translation{"check box", "翻譯", editor};
    const Control universal{"check box", "不限語言", editor};
    const Control enumerated{"check box", "列舉", editor};
    // What each stage shows only while it is on, and what each capability shows.
    // (The speech row runs while translation is off: a model field is speech's.)
    const auto speechFields = [&] { return bus().shows("text", "模型識別"); };
    const auto pairs = [&] { return bus().shows("text", "翻譯配對"); };
    const auto anyLanguage = [&] {
        return bus().shows("label",
                           "宣告此模型不限語言：任何方向皆視為能力範圍內，實際可用性由既有檢查與執行結果把關。");
    };
    ASSERT_TRUE(until([&] { return checked(speech) && !checked(translation); })) << log();
    run({
        {speech, [&] { return !speechFields(); }, {speech}, speechFields, false},
        {translation,
         [&] { return pairs() || anyLanguage(); },
         {translation},
         [&] { return !pairs() && !anyLanguage(); }},
    });
    // Whichever the translation starts with, the other first, then back.
    const Control startsUnchecked = checked(universal) ? enumerated : universal;
    const Control startsChecked = checked(universal) ? universal : enumerated;
    const auto shown = [&](const Control& mode) {
        return [&, isUniversal = mode.name == universal.name] {
            return isUniversal ? anyLanguage() && !pairs() : pairs() && !anyLanguage();
        };
    };
    run({
        {startsUnchecked, shown(startsUnchecked), {startsChecked}, shown(startsChecked)},
        {startsChecked, shown(startsChecked), {startsUnchecked}, shown(startsUnchecked)},
    });
    if (startsChecked.name == universal.name) {
        ASSERT_TRUE(press(enumerated)) << log();
        ASSERT_TRUE(until(shown(enumerated))) << log();
    }
    type("模型識別", "toggled-model-1");
    type("翻譯配對", "en->es");
    ASSERT_TRUE(press({"push button", "儲存", editor})) << log();
    std::string document;
    EXPECT_TRUE(until([&] {
        const auto data = defaults::UserDefaults(settingsFile()).data("modelProviderProfileDocument.v1");
        document = data ? data->bytes : std::string();
        return document.find("Toggled service") != std::string::npos;
    })) << log();
    // Saved as shown: translation alone (speech was turned off), its pairs enumerated.
    const auto saved = boost::json::parse(document);
    const boost::json::object* profile = nullptr;
    for (const auto& candidate : saved.at("profiles").as_array())
        if (candidate.at("displayName") == "Toggled service")
            profile = &candidate.as_object();
    ASSERT_NE(profile, nullptr) << document;
    // A map kept as a list of stage, configuration, ...
    const auto& stages = profile->at("stageConfigurations").as_array();
    ASSERT_EQ(stages.size(), 2U) << document;
    EXPECT_EQ(stages[0], "translation") << document;
    EXPECT_EQ(boost::json::serialize(stages[1].at("languageCapability")),
              R"({"enumeratedPairs":{"_0":[{"source":"en","target":"es"}]}})")
        << document;
    quit();
}

// The cloud consent view of a saved cloud model that has a key: keep it, replace it or remove it.
TEST_F(AccessibleTogglesProcessTest, TheCloudConsentViewsCredentialChoice)
{
    // A cloud model for translation alone (one consent view), checked and consented, its key kept.
    auto profile = models::fixtures::cloudProfile("toggled-cloud", "Toggled cloud");
    profile.stageConfigurations.erase(models::ModelStage::transcription);
    profile.credentialReferences.erase(models::ModelStage::transcription);
    auto document = models::ModelProfileDocument::fresh(Date{1000});
    document.availabilityRecords.push_back(models::testing::checkedRecord(profile, models::ModelStage::translation,
                                                                          models::AvailabilityStatus::available,
                                                                          core::LanguageDirection::defaultDirection()));
    document.consentRecords.push_back(models::testing::activeConsent(profile, models::ModelStage::translation, 1));
    document.profiles.push_back(profile);
    std::filesystem::create_directories(settingsFile().parent_path());
    ASSERT_TRUE(defaults::UserDefaults(settingsFile())
                    .set("modelProviderProfileDocument.v1",
                         defaults::Data{boost::json::serialize(boost::json::value_from(document))}));

    launchVelmora();
    ASSERT_TRUE(bus().click(display(), "frame", "模型", appPid())) << log();
    ASSERT_TRUE(press({"push button", "編輯", "模型設定"})) << log();
    const std::string editor = "編輯模型設定";
    // The choice is near the end of the editor's scrolled content, out of sight at first: a person
    // scrolls there (the wheel over the scroll bar, which moves nothing else) before a click.
    beforeClick = [&] {
        const auto bar = bus().where("scroll bar", "", editor);
        ASSERT_TRUE(bar) << log();
        (void)output("DISPLAY=" + display() + " xdotool mousemove " + std::to_string(bar->first) + " " +
                     std::to_string(bar->second) + " click --repeat 40 --delay 5 5");
    };
    const Control keep{"radio button", "保留既有憑證", editor};
    const Control replace{"radio button", "替換憑證", editor};
    const Control remove{"radio button", "移除憑證", editor};
    // What the view shows under the choice, as the draft has it.
    const auto kept = [&] { return bus().shows("label", "已設定憑證"); };
    const auto keyField = [&] { return bus().shows("password text", "API 金鑰") || bus().shows("text", "API 金鑰"); };
    const auto warned = [&] { return bus().shows("label", "移除憑證需一併關閉此用途；雲端模型必須有憑證才能使用。"); };
    ASSERT_TRUE(until([&] { return checked(keep) && kept(); })) << log();
    run({
        {replace, [&] { return keyField() && !kept(); }, {keep}, [&] { return kept() && !keyField(); }},
        {remove, [&] { return warned() && !keyField(); }, {keep}, [&] { return kept() && !warned(); }},
        {keep, [&] { return kept() && !warned(); }, {replace}, [&] { return keyField() && !kept(); }},
    });
    quit();
}

}  // namespace
}  // namespace velmora
