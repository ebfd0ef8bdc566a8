#pragma once

#include "jestrel/ui/panels/base_panel.h"

namespace jestrel::ui {

// The "Generate" tab: write a batch, read each verdict, act on the selected joke.
class GeneratePanel : public BasePanel {
    Q_OBJECT
public:
    GeneratePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                  ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    void generate();
};

}  // namespace jestrel::ui
