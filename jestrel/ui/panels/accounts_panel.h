#pragma once

#include "jestrel/ui/panels/base_panel.h"

namespace jestrel::ui {

// The "Accounts" tab: keys, enabled networks and the joke writer.
class AccountsPanel : public BasePanel {
    Q_OBJECT
public:
    AccountsPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
          ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);
};

}  // namespace jestrel::ui
