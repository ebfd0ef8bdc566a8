#pragma once

#include <optional>
#include <vector>

#include "jestrel/ui/panels/base_panel.h"

class QListWidget;
class QPushButton;

namespace jestrel::ui {

class JokeTable;

// The "Approval Queue" tab: the newest pending jokes in a table, acted on one at
// a time. While one of its tasks runs, all five action buttons are disabled
// together, so the panel never has two tasks of its own in flight.
class QueuePanel : public BasePanel {
    Q_OBJECT
public:
    QueuePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
               ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    void refresh() override;

    // One of "approve", "reject", "punch", "post", "hand", and for a joke whose
    // outcome is unknown "mark-posted" or "again".
    void _act(const QString& action);

    JokeTable* table() const { return table_; }
    // Approved jokes the user sent to the front of the schedule or passed over.
    QListWidget* queue_hints() const { return hints_; }
    // The id of the joke in the selected row, if a row is selected.
    std::optional<long long> selected_id() const;

private:
    void _set_busy(bool busy);
    void _run_approve(long long joke_id);
    void _run_punch(long long joke_id);
    void _run_post(long long joke_id);
    void _run_hand(long long joke_id);
    void _reject(long long joke_id);
    void _mark_outcome_posted(long long joke_id);
    void _run_again(long long joke_id);

    void _refresh_hints();

    JokeTable* table_ = nullptr;
    QListWidget* hints_ = nullptr;
    std::vector<QPushButton*> actions_;  // the action buttons, disabled together while a task runs
};

}  // namespace jestrel::ui
