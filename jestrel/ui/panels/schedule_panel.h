#pragma once

#include "jestrel/ui/panels/base_panel.h"

class QPlainTextEdit;

namespace jestrel {
class JestrelScheduler;
}

namespace jestrel::ui {

// The "Schedule" tab: the scheduler's settings and controls, and its log.
class SchedulePanel : public BasePanel {
    Q_OBJECT
public:
    SchedulePanel(JestrelScheduler* scheduler, std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner,
                  StatusCallback status, ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    // Adds one line at the end of the log.
    void append_log(const QString& message);
    QPlainTextEdit* log() const { return log_; }

private:
    JestrelScheduler* scheduler_;
    QPlainTextEdit* log_;
};

}  // namespace jestrel::ui
