// The recovery card over the real application state, driven through its widgets' object names.

#include "ui/panel/recovery_view.hpp"

#include "state/presentation/recovery/recovery_fixture.hpp"
#include "test_support/service.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::ui {
namespace {

using Action = providers::ModelProviderRecoveryAction;
using models::ModelStage;

class RecoveryViewTest : public state::testing::RecoveryFixture {
protected:
    static void SetUpTestSuite()
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0' || qApp != nullptr)
            return;
        static int argc = 1;
        static char name[] = "recovery_view_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }

    void SetUp() override
    {
        if (qApp == nullptr) {
            VELMORA_REQUIRE_SERVICE("no X server: scripts/services.d/40-xvfb.sh did not start one");
        }
        build();
        buildState();
    }

    void show(const providers::ModelProviderFailure& shown, std::function<void()> openSettings = {})
    {
        view = std::make_unique<ProviderFailureRecoveryView>(state, operations, shown, std::move(openSettings));
        view->resize(360, 300);
        view->show();
        settle();
    }

    static void settle()
    {
        QApplication::processEvents();
        QApplication::processEvents();
    }

    template <class W = QWidget>
    W* find(const char* name) const
    {
        return view->findChild<W*>(QString::fromLatin1(name));
    }

    int buttonsTitled(const QString& title) const
    {
        int count = 0;
        for (auto* button : view->findChildren<QPushButton*>())
            count += button->text() == title ? 1 : 0;
        return count;
    }

    std::unique_ptr<ProviderFailureRecoveryView> view;
};

TEST_F(RecoveryViewTest, RestoreIsOfferedOnceAndAfterThePrimaryControl)
{
    const QString restore = QStringLiteral("恢復本機預設");
    struct Case {
        Action action;
        const char* primary;
        int restoreButtons;
    };
    for (const Case c :
         {Case{Action::restoreAppleDefault, "恢復本機預設", 1}, Case{Action::retrySession, "重試（重新開始）", 1},
          Case{Action::retryAvailability, "重新檢查可用性", 1}}) {
        SCOPED_TRACE(c.primary);
        show(failure(c.action));
        auto* primary = find<QPushButton>("recovery.primary");
        ASSERT_NE(primary, nullptr);
        EXPECT_EQ(primary->text(), QString::fromUtf8(c.primary));
        auto* second = find<QPushButton>("recovery.restore");
        if (c.action == Action::restoreAppleDefault) {
            EXPECT_EQ(second, nullptr);
            EXPECT_EQ(buttonsTitled(restore), 1);
        } else {
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(buttonsTitled(restore), 1);
            EXPECT_LT(primary->mapTo(view.get(), QPoint()).y(), second->mapTo(view.get(), QPoint()).y());
        }
        EXPECT_EQ(find<QPushButton>("recovery.acknowledge")->text(), QStringLiteral("知道了"));
    }
}

TEST_F(RecoveryViewTest, WithoutTheModelSettingsActionAHintTakesTheButtonsPlace)
{
    show(failure(Action::selectDifferentProfile, ModelStage::translation));
    EXPECT_EQ(find("recovery.primary"), nullptr);
    EXPECT_EQ(find<QLabel>("recovery.hint")->text(), QStringLiteral("請於上方「翻譯」改選其他可用模型。"));

    int opened = 0;
    show(failure(Action::selectDifferentProfile, ModelStage::translation), [&] { ++opened; });
    EXPECT_EQ(find("recovery.hint"), nullptr);
    auto* button = find<QPushButton>("recovery.primary");
    EXPECT_EQ(button->text(), QStringLiteral("改選其他模型"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(opened, 1);
}

// The card shows the detailed texts while its failure is the active one and the generic ones once
// another failure replaces it; a refused restore keeps the failure and says so.
TEST_F(RecoveryViewTest, FollowsTheActiveFailureAndReportsTheRestore)
{
    const auto shown = failure(Action::editProfile);
    activate(shown);
    show(shown);
    EXPECT_EQ(find<QLabel>("recovery.title")->text(), QStringLiteral("OpenAI 語音識別失敗"));
    EXPECT_EQ(find<QLabel>("recovery.identity")->text(), QStringLiteral("OpenAI · whisper-1"));
    EXPECT_EQ(find<QLabel>("recovery.billing")->text(), QStringLiteral("已送出的請求可能仍會計費。"));
    EXPECT_EQ(find("recovery.outcome"), nullptr);
    auto* message = find<QLabel>("recovery.userMessage");
    EXPECT_TRUE(message->wordWrap());
    EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByMouse);

    auto newer = shown;
    newer.userMessage = "另一個失敗。";
    activate(newer);
    settle();
    EXPECT_EQ(find<QLabel>("recovery.title")->text(), QStringLiteral("模型無法使用"));
    EXPECT_EQ(find<QLabel>("recovery.affectedUse")->text(), QStringLiteral("受影響用途：語音識別"));
    EXPECT_EQ(find("recovery.retry"), nullptr);
    EXPECT_EQ(find<QLabel>("recovery.userMessage")->text(), QString::fromStdString(shown.userMessage));

    operations->refuseRestore = true;
    QTest::mouseClick(find<QPushButton>("recovery.restore"), Qt::LeftButton);
    EXPECT_EQ(state->model().statusMessage(), "無法恢復語音識別的本機預設，請開啟模型設定確認。");
    EXPECT_EQ(state->model().activeProviderFailure(), newer);

    QTest::mouseClick(find<QPushButton>("recovery.acknowledge"), Qt::LeftButton);
    EXPECT_FALSE(state->model().activeProviderFailure());
}

}  // namespace
}  // namespace velmora::ui
