#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QString>

#include "jestrel/core/config.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/ui/joke_table.h"
#include "jestrel/ui/seams.h"
#include "jestrel/ui/task_runner.h"
#include "tests/support/temp_home.h"

class QAbstractButton;
class QWidget;

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace jestrel::testing {

// Records every box and dialog the window asks for and answers from a script,
// so no test ever blocks on a modal box.
class FakeDialogs : public ui::Dialogs {
public:
    struct Call {
        std::string kind;  // "warning", "information", "question", "open_file", "report"
        QString title;
        QString text;
    };

    void warning(QWidget*, const QString& title, const QString& text) override;
    void information(QWidget*, const QString& title, const QString& text) override;
    bool question(QWidget*, const QString& title, const QString& text) override;
    QString open_file(QWidget*, const QString& title, const QString& filter) override;
    std::optional<ui::ReportAnswer> report(QWidget*, const QString& joke_text) override;

    std::vector<Call> calls;
    std::deque<bool> question_answers;                       // No when empty
    std::deque<QString> file_answers;                        // cancelled when empty
    std::deque<std::optional<ui::ReportAnswer>> report_answers;  // cancelled when empty

    // Calls of one kind, in order.
    std::vector<Call> of_kind(const std::string& kind) const;
};

// Records what was opened and put on the clipboard.
class FakeDesktop : public ui::Desktop {
public:
    bool open_path(const QString& path) override {
        if (!has_viewer) return false;
        opened.push_back(path);
        return true;
    }
    bool set_clipboard(const QString& text) override {
        if (!has_clipboard) return false;
        clipboard = text;
        return true;
    }

    std::vector<QString> opened;
    QString clipboard;
    bool has_clipboard = true;
    bool has_viewer = true;
};

// A fresh JESTREL_HOME with the offline writer, no keys from the developer's
// environment, a log file of its own, and the fakes wired into `seams`.
class UiTest : public TempHomeTest {
protected:
    UiTest();
    ~UiTest() override;

    // Merges these values into the stored settings (and reloads the pipeline's).
    void save_settings(const Json& changes);
    std::shared_ptr<JestrelPipeline> pipeline();
    std::string log() const;

    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    ui::Seams seams{dialogs, desktop};
    std::vector<QString> statuses;  // what panels sent to the status line
    int changes = 0;                // how often panels asked for a refresh of the window

private:
    ScopedEnv no_openai_{"OPENAI_API_KEY", nullptr};
    ScopedEnv no_anthropic_{"ANTHROPIC_API_KEY", nullptr};
    ScopedEnv no_gemini_{"GEMINI_API_KEY", nullptr};
    ScopedEnv no_elevenlabs_{"ELEVENLABS_API_KEY", nullptr};
    std::shared_ptr<JestrelPipeline> pipeline_;
};

// A test of one tab, made on first use as the window makes it: on this test's
// pipeline and task runner, with what it sends to the status line kept in
// `statuses` and its requests to refresh the window counted in `changes`.
template <typename Panel>
class PanelTest : public UiTest {
protected:
    Panel& panel() {
        if (!panel_)
            panel_ = std::make_unique<Panel>(
                pipeline(), &runner, [this](const QString& message) { statuses.push_back(message); },
                [this] { ++changes; }, seams);
        return *panel_;
    }
    QString last_status() const { return statuses.empty() ? QString() : statuses.back(); }

    ui::TaskRunner runner;  // outlives the panel, whose callbacks it holds
    std::unique_ptr<Panel> panel_;
};

// What a joke table shows, as the user sees it (sorted and filtered).
int table_rows(const ui::JokeTable* table);
QString table_cell(const ui::JokeTable* table, int row, int column);
QString table_header(const ui::JokeTable* table, int column);

// The first button under `root` whose text is `text` (nullptr if none).
QAbstractButton* find_button(QWidget* root, const QString& text);

}  // namespace jestrel::testing
