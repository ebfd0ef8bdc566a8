#pragma once

#include "jestrel/ui/panels/base_panel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace jestrel {
class JestrelScheduler;
}

namespace jestrel::ui {

class UpcomingPosts;

// The "Schedule" tab: the settings of automatic posting, the daily scheduler's
// controls, a beat on demand, and the log of what the scheduler did.
//
// The fields show what was loaded when the panel was built plus the user's
// edits; nothing else in the window writes these settings, so the panel never
// reloads them behind the user's back.
class SchedulePanel : public BasePanel {
    Q_OBJECT
public:
    // `scheduler` is the window's one scheduler; the window owns it and outlives the panel.
    SchedulePanel(JestrelScheduler* scheduler, std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner,
                  StatusCallback status, ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    // Fills the fields from the stored settings.
    void load();
    // Checks the post times, then stores every field of the form; a running
    // scheduler is restarted so that new times take effect. False when a time
    // was refused or the settings could not be stored (nothing is changed then).
    bool save();
    // Saves when the post-times field differs from the stored times.
    void save_if_dirty();
    // Starts (or re-schedules) the scheduler, logging the pre-flight warnings first.
    void start();
    void stop();
    // One scheduled beat on a task thread, whether or not the scheduler runs.
    void run_now();

    // Adds one line at the end of the log.
    void append_log(const QString& message);

    // Works out the upcoming posts again (jokes, settings or the schedule changed).
    void refresh() override;

    QPlainTextEdit* log() const { return log_; }
    QSpinBox* jokes_per_day() const { return per_day_; }
    QLineEdit* post_times() const { return times_; }
    QComboBox* approval_mode() const { return mode_; }
    QSpinBox* min_score() const { return min_score_; }
    QLineEdit* hashtags() const { return hashtags_; }
    QCheckBox* dry_run() const { return dry_run_; }
    QLabel* next_runs() const { return next_runs_; }
    // Disabled while a beat started here runs.
    QPushButton* run_button() const { return run_button_; }
    UpcomingPosts* upcoming() const { return upcoming_; }

private:
    void _apply_preset(int jokes_per_day);
    // Checks and stores the form, without touching the scheduler.
    bool _save();
    // Whether the post times typed differ from the stored ones.
    bool _times_changed() const;
    QString stored_times() const;
    // After the scheduler's start: the next-runs line and the status.
    void show_running(const std::vector<std::string>& times);
    void _restart();

    JestrelScheduler* scheduler_;
    QSpinBox* per_day_;
    QLineEdit* times_;
    QComboBox* mode_;
    QSpinBox* min_score_;
    QLineEdit* hashtags_;
    QCheckBox* dry_run_;
    QLabel* next_runs_;
    QPlainTextEdit* log_;
    QPushButton* run_button_;
    UpcomingPosts* upcoming_;
};

}  // namespace jestrel::ui
