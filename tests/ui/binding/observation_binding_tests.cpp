#include "state/model/app_state_model.hpp"
#include "test_support/main_thread.hpp"
#include "ui/binding/observation_binding.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace velmora::ui {
namespace {

using state::AppStateProperty;

TEST(ObservationBinding, FiveChangesInOneTurnMakeOneRefresh)
{
    int argc = 0;
    QCoreApplication application(argc, nullptr);
    runtime::TestMainThread main;
    auto model = state::AppStateModel::make({main.executor(), std::make_shared<runtime::ManualClock>(), nullptr,
                                             nullptr, core::LanguageDirection{{"en"}, {"es"}}});
    QObject view;
    int refreshes = 0;
    std::optional<std::string> shown;
    ObservationBinding<AppStateProperty> binding(
        model->observation(), {AppStateProperty::statusMessage, AppStateProperty::isCapturing}, &view, [&] {
            ++refreshes;
            shown = model->statusMessage();
        });
    model->setStatusMessage("1");
    model->setStatusMessage("2");
    model->setIsCapturing(true);
    model->setStatusMessage("3");
    model->setIsCapturing(false);
    model->setFontSize(30);  // not shown by this view
    EXPECT_EQ(refreshes, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(shown, "3");
    model->setStatusMessage("4");
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace velmora::ui
