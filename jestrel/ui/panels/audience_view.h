#pragma once

#include <memory>

#include <QWidget>

#include "jestrel/pipeline/style_learning.h"

class QChartView;
class QLabel;
class QTableWidget;

namespace jestrel {
class JestrelPipeline;
}

namespace jestrel::ui {

class TaskRunner;

// What the audience made of the posted jokes, part of the Analytics tab: each
// network's median engagement rate, each style's adjusted lift with its 80%
// interval (chart and table, with how often the beat now picks it), the top
// jokes by lift, and how well each part of the Jestrel Reactor ranks the posted
// jokes against the audience. The learning runs on a task thread; only the
// finished report touches the widgets.
class AudienceView : public QWidget {
    Q_OBJECT
public:
    AudienceView(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, QWidget* parent = nullptr);

    // Starts a refresh in the background; a refresh already running is not
    // started twice.
    void refresh();
    // Shows a finished report (what the background refresh ends with).
    void show_report(const LearningReport& report);

    QLabel* networks() const { return networks_; }
    QChartView* lift_chart() const { return chart_; }
    QTableWidget* styles_table() const { return styles_; }
    QTableWidget* top_jokes() const { return top_; }
    QTableWidget* reactor_table() const { return reactor_; }
    bool refreshing() const { return refreshing_; }

private:
    void draw_lift_chart(const LearningReport& report);

    std::shared_ptr<JestrelPipeline> pipeline_;
    TaskRunner* runner_;
    QLabel* networks_ = nullptr;
    QChartView* chart_ = nullptr;
    QTableWidget* styles_ = nullptr;
    QTableWidget* top_ = nullptr;
    QTableWidget* reactor_ = nullptr;
    bool refreshing_ = false;
};

}  // namespace jestrel::ui
