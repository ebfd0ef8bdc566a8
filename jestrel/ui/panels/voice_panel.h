#pragma once

#include "jestrel/ui/panels/base_panel.h"

namespace jestrel::ui {

// The "Voice Studio" tab: voices and recorded jokes.
class VoicePanel : public BasePanel {
    Q_OBJECT
public:
    VoicePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
          ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);
};

}  // namespace jestrel::ui
