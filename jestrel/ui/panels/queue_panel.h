#pragma once

#include "jestrel/ui/panels/base_panel.h"

namespace jestrel::ui {

// The "Approval Queue" tab: pending jokes in a table, acted on one at a time.
class QueuePanel : public BasePanel {
    Q_OBJECT
public:
    QueuePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
               ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    void refresh() override;
};

}  // namespace jestrel::ui
