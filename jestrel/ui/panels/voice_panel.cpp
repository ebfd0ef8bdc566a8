#include "jestrel/ui/panels/voice_panel.h"

#include <QLabel>
#include <QVBoxLayout>

namespace jestrel::ui {

using namespace Qt::StringLiterals;

VoicePanel::VoicePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
          ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Jestrel Voice Studio"_s));
    layout->addStretch(1);
}

}  // namespace jestrel::ui
