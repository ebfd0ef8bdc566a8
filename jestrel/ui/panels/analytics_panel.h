#pragma once

#include <array>

#include "jestrel/ui/panels/base_panel.h"

class QChart;
class QChartView;
class QLabel;
class QPlainTextEdit;

namespace jestrel {
struct DatabaseStats;
}

namespace jestrel::ui {

class AudienceView;

// The "Analytics" tab: a plain-text summary of what was written and how it did,
// with four charts below it. Every figure comes from aggregate queries of the
// database; the panel never loads joke rows.
class AnalyticsPanel : public BasePanel {
    Q_OBJECT
public:
    AnalyticsPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                   ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    void refresh() override;

    QPlainTextEdit* summary() const { return summary_; }
    // In reading order: average score by style, post outcomes per platform,
    // score distribution, jokes written per day.
    const std::array<QChartView*, 4>& charts() const { return charts_; }
    // Shown above the charts while the database holds no joke.
    QLabel* empty_hint() const { return hint_; }
    // What the audience made of the posted jokes (refreshed in the background).
    AudienceView* audience() const { return audience_; }

private:
    void _draw_styles(const DatabaseStats& stats);
    void _draw_platforms(const DatabaseStats& stats);
    void _draw_scores();
    void _draw_days();

    QPlainTextEdit* summary_ = nullptr;
    QLabel* hint_ = nullptr;
    std::array<QChartView*, 4> charts_{};
    AudienceView* audience_ = nullptr;
};

// The summary text of the statistics, line by line as the tab shows it.
QString analytics_summary(const DatabaseStats& stats);

}  // namespace jestrel::ui
