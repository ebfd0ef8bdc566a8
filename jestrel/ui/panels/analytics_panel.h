#pragma once

#include "jestrel/ui/panels/base_panel.h"

namespace jestrel::ui {

// The "Analytics" tab: what was written and how it did.
class AnalyticsPanel : public BasePanel {
    Q_OBJECT
public:
    AnalyticsPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
          ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);
};

}  // namespace jestrel::ui
