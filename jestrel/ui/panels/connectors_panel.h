#pragma once

#include "jestrel/ui/panels/base_panel.h"

namespace jestrel::ui {

// The "Connectors" tab: signing in to each network.
class ConnectorsPanel : public BasePanel {
    Q_OBJECT
public:
    ConnectorsPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
          ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);
};

}  // namespace jestrel::ui
