#pragma once

#include <optional>

#include "jestrel/ui/panels/base_panel.h"

class QPlainTextEdit;

namespace jestrel::ui {

class JokeTable;

// The "History" tab: the stored jokes (the newest 300, more on request) with
// their score, status, style and writer, and the log of post attempts on request.
class HistoryPanel : public BasePanel {
    Q_OBJECT
public:
    HistoryPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                 ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    void refresh() override;

    void copy_joke();
    void delete_joke();
    void show_posts();
    void report_joke();

    JokeTable* table() const { return table_; }
    QPlainTextEdit* posting_log() const { return log_; }
    // The id of the joke in the selected row, if a row is selected.
    std::optional<long long> selected_id() const;

private:
    JokeTable* table_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
};

}  // namespace jestrel::ui
