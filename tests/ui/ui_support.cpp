#include "tests/ui/ui_support.h"

#include <QTableView>

#include <QAbstractButton>
#include <QWidget>

#include "jestrel/core/logging.h"
#include "tests/fakes/fake_server.h"

namespace jestrel::testing {

void FakeDialogs::warning(QWidget*, const QString& title, const QString& text) {
    calls.push_back({"warning", title, text});
}

void FakeDialogs::information(QWidget*, const QString& title, const QString& text) {
    calls.push_back({"information", title, text});
}

bool FakeDialogs::question(QWidget*, const QString& title, const QString& text) {
    calls.push_back({"question", title, text});
    if (question_answers.empty()) return false;
    const bool answer = question_answers.front();
    question_answers.pop_front();
    return answer;
}

QString FakeDialogs::open_file(QWidget*, const QString& title, const QString& filter) {
    calls.push_back({"open_file", title, filter});
    if (file_answers.empty()) return QString();
    QString answer = file_answers.front();
    file_answers.pop_front();
    return answer;
}

std::optional<ui::ReportAnswer> FakeDialogs::report(QWidget*, const QString& joke_text) {
    calls.push_back({"report", QString(), joke_text});
    if (report_answers.empty()) return std::nullopt;
    // The answer is taken out as a plain value and wrapped again: copying the
    // optional itself makes GCC 12 at -O3 warn, wrongly, that the strings
    // inside may be used uninitialized.
    const bool cancelled = !report_answers.front().has_value();
    ui::ReportAnswer answer = cancelled ? ui::ReportAnswer{} : std::move(*report_answers.front());
    report_answers.pop_front();
    if (cancelled) return std::nullopt;
    return answer;
}

std::vector<FakeDialogs::Call> FakeDialogs::of_kind(const std::string& kind) const {
    std::vector<Call> out;
    for (const Call& call : calls)
        if (call.kind == kind) out.push_back(call);
    return out;
}

UiTest::UiTest() {
    logging::configure_logging_to(home() / "test.log");
    save_settings({{"ai_provider", "offline"}, {"local_ai_url", closed_url("/api/generate")}});
}

UiTest::~UiTest() {
    pipeline_.reset();
    logging::reset_logging_for_testing();
}

void UiTest::save_settings(const Json& changes) {
    jestrel::testing::save_settings(changes);
    if (pipeline_) pipeline_->reload_settings();
}

std::shared_ptr<JestrelPipeline> UiTest::pipeline() {
    if (!pipeline_)
        pipeline_ = std::make_shared<JestrelPipeline>(
            JestrelPipeline::Parts{nullptr, std::make_shared<SecretStore>(nullptr), nullptr, nullptr});
    return pipeline_;
}

std::string UiTest::log() const { return read_text(home() / "test.log"); }

int table_rows(const ui::JokeTable* table) { return table->view()->model()->rowCount(); }

QString table_cell(const ui::JokeTable* table, int row, int column) {
    const QModelIndex index = table->view()->model()->index(row, column);
    return index.isValid() ? index.data().toString() : QStringLiteral("<none>");
}

QString table_header(const ui::JokeTable* table, int column) {
    return table->view()->model()->headerData(column, Qt::Horizontal).toString();
}

QAbstractButton* find_button(QWidget* root, const QString& text) {
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

}  // namespace jestrel::testing
