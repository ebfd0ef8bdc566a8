#include "jestrel/ui/panels/queue_panel.h"

#include <QLabel>
#include <QVBoxLayout>

namespace jestrel::ui {

using namespace Qt::StringLiterals;

QueuePanel::QueuePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                       ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Approval Queue"_s));
}

void QueuePanel::refresh() {}

}  // namespace jestrel::ui
