#include "jestrel/ui/panels/schedule_panel.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace jestrel::ui {

using namespace Qt::StringLiterals;

SchedulePanel::SchedulePanel(JestrelScheduler* scheduler, std::shared_ptr<JestrelPipeline> pipeline,
                             TaskRunner* runner, StatusCallback status, ChangeCallback on_change, Seams seams,
                             QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent),
      scheduler_(scheduler) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Schedule and Posting Mode"_s));
    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    log_->setAccessibleName(u"Scheduler log"_s);
    layout->addWidget(log_, 1);
}

void SchedulePanel::append_log(const QString& message) { log_->appendPlainText(message); }

}  // namespace jestrel::ui
