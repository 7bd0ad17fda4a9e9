// The "history" window: the running caption session read back, one row per finished segment with
// its time, source text and translation, under a header with the span, a live badge and the
// sources. Rows are kept per segment identifier and changed in place, so a store change appends
// rows or fills in a translation without rebuilding the list; the view follows the newest row
// while it is scrolled to the bottom.
#pragma once

#include "pipeline/store/caption_store.hpp"
#include "ui/binding/observation_binding.hpp"

#include <QWidget>

#include <boost/uuid/uuid.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace velmora::ui {

class HistoryWindow : public QWidget {
public:
    // `timeZoneID` empty: the process's zone (tests and shots pin one).
    explicit HistoryWindow(pipeline::CaptionStore& store, std::string timeZoneID = {}, QWidget* parent = nullptr);

    // The row widget of a segment, while it is shown.
    QWidget* rowFor(const boost::uuids::uuid& segmentID) const;

private:
    struct Row {
        QWidget* widget = nullptr;
        QLabel* translation = nullptr;
        std::optional<std::string> shownTranslation;
    };

    void refresh();
    void clearRows();
    Row makeRow(const core::CaptionSegment& segment);
    void showTranslation(Row& row, const std::optional<std::string>& text);

    pipeline::CaptionStore& store_;
    std::string timeZoneID_;
    std::optional<ObservationBinding<pipeline::CaptionStore::Property>> binding_;
    std::optional<boost::uuids::uuid> shownSession_;
    std::map<boost::uuids::uuid, Row> rows_;
    bool followBottom_ = true;

    QStackedWidget* pages_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* span_ = nullptr;
    QWidget* liveBadge_ = nullptr;
    QLabel* sources_ = nullptr;
    QLabel* noSegments_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
};

}  // namespace velmora::ui
