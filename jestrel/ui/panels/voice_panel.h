#pragma once

#include <optional>

#include "jestrel/ui/panels/base_panel.h"

class QComboBox;

namespace jestrel::ui {

class JokeTable;

// The "Voice Studio" tab: picks the ElevenLabs voice and speaks stored jokes to
// MP3 files. Nothing is ever disabled, so loads and recordings may overlap.
class VoicePanel : public BasePanel {
    Q_OBJECT
public:
    VoicePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
               ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    void refresh() override;

    void load_voices();
    void save_voice();
    void speak();
    void open_audio();

    QComboBox* voice_box() const { return voice_box_; }
    JokeTable* table() const { return table_; }
    // The id of the joke in the selected row, if a row is selected.
    std::optional<long long> selected_id() const;

private:
    QComboBox* voice_box_ = nullptr;
    JokeTable* table_ = nullptr;
};

}  // namespace jestrel::ui
