#pragma once

#include "jestrel/ui/panels/base_panel.h"

namespace jestrel::ui {

// The "History" tab: every stored joke and its posting log.
class HistoryPanel : public BasePanel {
    Q_OBJECT
public:
    HistoryPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
          ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);
};

}  // namespace jestrel::ui
