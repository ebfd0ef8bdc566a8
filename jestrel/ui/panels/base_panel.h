#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "jestrel/core/database.h"
#include "jestrel/ui/qt_text.h"
#include "jestrel/ui/seams.h"

class QLabel;
class QVBoxLayout;

namespace jestrel {
class JestrelPipeline;
struct PostResult;
struct PunchUpResult;
}

namespace jestrel::ui {

class TaskRunner;

// A large bold heading (object name "SectionTitle").
QLabel* section_title(const QString& text);
// A muted, word-wrapped note (object name "Subtle").
QLabel* subtle(const QString& text);
// Gives `panel` a frameless scrolling body and returns the layout to fill, so a
// tall tab never drags the window's minimum height past the screen. The
// scrolling area takes the focus (so the keyboard can scroll it) and carries
// `name`, so assistive technology does not read a blank.
QVBoxLayout* scrollable(QWidget* panel, const QString& name);
// Hands a file to the desktop's default viewer without waiting for it; false
// when no viewer could be started.
bool open_path(const QString& path);

// What every tab panel is built with and shares: the pipeline, the task runner,
// the status line, the refresh of the whole window, and the dialog and desktop
// seams.
class BasePanel : public QWidget {
    Q_OBJECT
public:
    using StatusCallback = std::function<void(const QString&)>;
    using ChangeCallback = std::function<void()>;

    BasePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
              ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    // Reloads what the panel shows; called when its tab becomes current.
    virtual void refresh() {}

protected:
    JestrelPipeline& pipeline() const { return *pipeline_; }
    const std::shared_ptr<JestrelPipeline>& shared_pipeline() const { return pipeline_; }
    TaskRunner& runner() const { return *runner_; }
    Dialogs& dialogs() const { return *seams_.dialogs; }
    Desktop& desktop() const { return *seams_.desktop; }

    void status(const QString& message) const;
    void on_change() const;

    // "Error: {message}" in the status line, then a warning box.
    void _error(const QString& message);
    void _error(const std::string& message) { _error(QString::fromStdString(message)); }
    // Runs a quick step on the window thread; a failure is reported with
    // `_error` and the panel stays usable. True when the step succeeded.
    bool guarded(const std::function<void()>& step);
    // The failed callback of one of this panel's tasks: frees what the task
    // blocked (`unblock`, typically re-enabling buttons), then reports the
    // message with `_error`. Does nothing once the panel is gone.
    std::function<void(const std::string&)> report_failure(std::function<void()> unblock);
    // Shows a file in the default viewer; when none starts, says so with
    // `_error` and returns false, so nothing claims the file is open.
    bool show_file(const QString& path);
    // Before a post from the window: true at once in dry run or once the user
    // agreed this session; otherwise names the networks the post goes to and
    // asks (No by default). False means nothing may be posted.
    bool confirm_live_post();
    // The report-a-joke flow shared by the Generate, Approval Queue and History tabs.
    void _report_joke(std::optional<long long> joke_id, const QString& source);

private:
    std::shared_ptr<JestrelPipeline> pipeline_;
    TaskRunner* runner_;
    StatusCallback status_;
    ChangeCallback on_change_;
    Seams seams_;
};

// Post results as one status line: each result's describe text, joined by " | ".
QString describe_results(const std::vector<PostResult>& results);

// "Outcome unknown on twitter, facebook" for a joke that may already be out
// on those networks; empty when nothing about it is unknown.
QString unknown_outcome_mark(const std::vector<UnknownOutcome>& unknown, long long joke_id);
// A punch-up's status line: its describe text, then " - " and its note if any.
QString describe_punch_up(const PunchUpResult& result);


}  // namespace jestrel::ui
