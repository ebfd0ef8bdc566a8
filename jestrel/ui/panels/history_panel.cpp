#include "jestrel/ui/panels/history_panel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTableView>
#include <QVBoxLayout>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/ui/joke_table.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

constexpr int HISTORY_PAGE = 300;
constexpr int POST_LOG_LIMIT = 100;

// The first `n` characters of `text`, counting code points so that a joke's
// emoji is never cut in half.
QString first_code_points(const QString& text, qsizetype n) {
    qsizetype units = 0;
    for (qsizetype points = 0; points < n && units < text.size(); ++points)
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                  text.at(units + 1).isLowSurrogate())
                     ? 2
                     : 1;
    return text.left(units);
}

QString post_line(const PostRow& post) {
    QString line = qs(post.posted_at) + u"  "_s + qs(post.platform).leftJustified(10) + u" "_s +
                   (post.success ? u"ok"_s : u"FAILED"_s) + u"  "_s + first_code_points(qs(post.joke_text), 70);
    if (post.permalink && !post.permalink->empty()) line += u"  "_s + qs(*post.permalink);
    if (post.error && !post.error->empty()) line += u"  error: "_s + qs(*post.error);
    return line;
}

}  // namespace

HistoryPanel::HistoryPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                           ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Joke History"_s));

    table_ = new JokeTable({JokeColumn::Id, JokeColumn::Score, JokeColumn::Status, JokeColumn::Style,
                            JokeColumn::Brain, JokeColumn::Joke},
                           HISTORY_PAGE, u"jokes"_s, u"Joke history"_s);
    layout->addWidget(table_, 1);
    connect(table_, &JokeTable::more_requested, this, &HistoryPanel::refresh);

    auto* row = new QHBoxLayout;
    layout->addLayout(row);
    std::vector<QWidget*> order{table_->filter_box(), table_->more_button(), table_->view()};
    auto add_button = [&](const QString& text, const QString& object_name, const QString& tip,
                          void (HistoryPanel::*action)()) {
        auto* button = new QPushButton(text);
        button->setAccessibleName(text);
        if (!object_name.isEmpty()) button->setObjectName(object_name);
        if (!tip.isEmpty()) button->setToolTip(tip);
        connect(button, &QPushButton::clicked, this, action);
        row->addWidget(button);
        order.push_back(button);
    };
    add_button(u"Copy joke"_s, {}, {}, &HistoryPanel::copy_joke);
    add_button(u"Delete"_s, u"Danger"_s, {}, &HistoryPanel::delete_joke);
    add_button(u"Show posting log"_s, {}, {}, &HistoryPanel::show_posts);
    add_button(u"Report issue"_s, {}, u"Report this generated joke to the developer."_s, &HistoryPanel::report_joke);
    row->addStretch();

    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    log_->setAccessibleName(u"Posting log"_s);
    log_->setMaximumHeight(150);
    // A log line is one record; wrapping it would make one post look like two.
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(log_);
    order.push_back(log_);

    for (std::size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

std::optional<long long> HistoryPanel::selected_id() const { return table_->selected_id(); }

void HistoryPanel::refresh() {
    std::vector<JokeRow> jokes;
    std::vector<UnknownOutcome> unknown;
    long long total = 0;
    if (!guarded([&] {
            jokes = pipeline().history(table_->limit());
            total = pipeline().db().count_jokes();
            unknown = pipeline().unknown_outcomes();
        }))
        return;
    std::map<long long, QString> marks;
    for (const JokeRow& joke : jokes)
        if (QString mark = unknown_outcome_mark(unknown, joke.id); !mark.isEmpty()) marks[joke.id] = std::move(mark);
    table_->set_jokes(std::move(jokes), total, std::move(marks));
}

void HistoryPanel::copy_joke() {
    const std::optional<JokeRow> joke = table_->selected_joke();
    if (!joke) return;
    if (!desktop().set_clipboard(qs(joke->joke_text))) {
        // Saying "copied" when nothing was would have the user paste something else.
        _error(u"There is no clipboard to copy the joke to."_s);
        return;
    }
    status(u"Joke copied to clipboard"_s);
}

void HistoryPanel::delete_joke() {
    const std::optional<JokeRow> joke = table_->selected_joke();
    if (!joke) return;
    const long long joke_id = joke->id;
    // Deleting a posted joke also erases its posting record, permalinks
    // included, and there is no undo: that is worth a question.
    if (joke->status == "posted" &&
        !dialogs().question(this, u"Jestrel AI"_s,
                            u"Delete joke #"_s + QString::number(joke_id) +
                                u"?\n\nIt was posted: its posting record and links to the posts are deleted with it. "
                                "The posts themselves stay on the networks. There is no undo."_s)) {
        status(u"Joke #"_s + QString::number(joke_id) + u" kept"_s);
        return;
    }
    if (!guarded([&] { pipeline().db().delete_joke(joke_id); })) return;
    status(u"Joke #"_s + QString::number(joke_id) + u" deleted"_s);
    on_change();
}

void HistoryPanel::show_posts() {
    std::vector<PostRow> posts;
    if (!guarded([&] { posts = pipeline().db().list_posts(POST_LOG_LIMIT); })) return;
    if (posts.empty()) {
        log_->setPlainText(u"Nothing has been posted yet."_s);
        return;
    }
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(posts.size()));
    for (const PostRow& post : posts) lines << post_line(post);
    log_->setPlainText(lines.join(u'\n'));
}

void HistoryPanel::report_joke() {
    // Unlike the Generate and Approval Queue tabs, no selection here is not worth
    // a warning: the whole table is already in front of the user.
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) return;
    _report_joke(joke_id, u"HistoryPanel"_s);
}

}  // namespace jestrel::ui
