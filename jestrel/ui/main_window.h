#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <QMainWindow>
#include <QRect>
#include <QSize>

#include "jestrel/ui/seams.h"

class QLabel;
class QProgressBar;
class QTabWidget;

namespace jestrel {
class Clock;
class JestrelPipeline;
class JestrelScheduler;
}  // namespace jestrel

namespace jestrel::ui {

class TaskRunner;
class BasePanel;
class GeneratePanel;
class QueuePanel;
class SchedulePanel;
class ConnectorsPanel;
class AccountsPanel;
class HistoryPanel;
class AnalyticsPanel;
class VoicePanel;

// The desktop program's one window: a branded header, eight tabs and a status
// bar. Owns the pipeline, one task runner and one (stopped) scheduler.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int STATUS_MS = 15000;
    // How long an ordinary status message stays (tests shorten it).
    int status_timeout_ms = STATUS_MS;

    // `clock` drives the scheduler's daily times (tests pass a manual one).
    explicit MainWindow(std::shared_ptr<JestrelPipeline> pipeline = nullptr, Seams seams = {},
                        std::shared_ptr<Clock> clock = nullptr, QWidget* parent = nullptr);
    ~MainWindow() override;

    // 1180 x 820, shrunk to the available area less 40 x 60 pixels.
    static QSize fit_to_screen(const QRect& available);

    void set_status(const QString& message);
    void refresh_all();
    // Reads the posts whose reactions are due, on a task thread, and refreshes
    // the tabs that show them when it is done. The application calls it once
    // at start-up; the scheduler reads hourly while it runs.
    void read_engagement();
    // Called by the scheduler on its own thread; hands the message to the window thread.
    void _scheduler_event(const std::string& message);

    // Lets a scheduled beat or a post that was running when the window closed
    // finish, so what it published is recorded; other abandoned tasks get
    // `limit` in all. False when some are still running. For the last moments
    // of the process, after the event loop.
    bool wait_for_background_work(std::chrono::milliseconds limit = std::chrono::seconds(5));

    JestrelPipeline& pipeline() const { return *pipeline_; }
    TaskRunner& runner() const { return *runner_; }
    JestrelScheduler& scheduler() const { return *scheduler_; }
    QTabWidget* tabs() const { return tabs_; }
    QLabel* mode_label() const { return mode_label_; }
    QLabel* live_label() const { return live_label_; }
    QProgressBar* busy_indicator() const { return busy_; }

    GeneratePanel* generate_panel = nullptr;
    QueuePanel* queue_panel = nullptr;
    SchedulePanel* schedule_panel = nullptr;
    ConnectorsPanel* connectors_panel = nullptr;
    AccountsPanel* accounts_panel = nullptr;
    HistoryPanel* history_panel = nullptr;
    AnalyticsPanel* analytics_panel = nullptr;
    VoicePanel* voice_panel = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* build_header();
    void add_page(BasePanel* panel, const QString& title);
    BasePanel* panel_at(int index) const;
    void build_tabs(const Seams& seams);
    void build_shortcuts();
    void show_scheduler_event(const QString& message);
    void refresh_summary();
    void show_busy(int count);

    std::shared_ptr<JestrelPipeline> pipeline_;
    TaskRunner* runner_;
    std::unique_ptr<JestrelScheduler> scheduler_;
    QTabWidget* tabs_ = nullptr;
    QLabel* mode_label_ = nullptr;
    QLabel* live_label_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QString build_line_;
    bool summary_running_ = false;
    bool summary_again_ = false;
};

}  // namespace jestrel::ui
