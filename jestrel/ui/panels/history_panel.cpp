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

#include <map>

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

// "    at 24 h: views 400, likes 6, replies 1, interactions 8", indented under its post.
QString reading_line(const PostReading& r) {
    QString line = u"    at "_s + QString::number(r.age_minutes / 60) + u" h: "_s;
    if (r.error) return line + u"error: "_s + qs(*r.error);
    QStringList figures;
    const auto add = [&](const char* name, const std::optional<long long>& value) {
        if (value) figures << QString::fromLatin1(name) + u" "_s + QString::number(*value);
    };
    add("views", r.views);
    add("reach", r.reach);
    add("likes", r.likes);
    add("replies", r.replies);
    add("reposts", r.reposts);
    add("quotes", r.quotes);
    add("shares", r.shares);
    add("saves", r.saves);
    figures << u"interactions "_s + QString::number(r.interactions());
    return line + figures.join(u", "_s);
}

}  // namespace

HistoryPanel::HistoryPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                           ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Joke History"_s));

    table_ = new JokeTable({JokeColumn::Id, JokeColumn::Score, JokeColumn::Status, JokeColumn::Style,
                            JokeColumn::Brain, JokeColumn::Joke, JokeColumn::Views, JokeColumn::Interactions},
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
    // Views and interactions: the newest reading of each of the joke's posts, summed.
    std::map<long long, JokeEngagement> engagement;
    guarded([&] {
        std::vector<long long> ids;
        for (const JokeRow& joke : jokes) ids.push_back(joke.id);
        engagement = pipeline().engagement().store().joke_engagement(ids);
    });
    std::map<long long, JokeExtras> extras;
    for (const JokeRow& joke : jokes) {
        JokeExtras entry{.mark = unknown_outcome_mark(unknown, joke.id)};
        if (const auto read = engagement.find(joke.id); read != engagement.end()) {
            entry.views = read->second.views;
            entry.interactions = read->second.interactions;
        }
        if (!entry.mark.isEmpty() || entry.views || entry.interactions) extras[joke.id] = std::move(entry);
    }
    table_->set_jokes(std::move(jokes), total, std::move(extras));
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
    std::map<long long, std::vector<PostReading>> readings;
    guarded([&] { readings = pipeline().engagement().store().readings_since_post(posts.back().id); });
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(posts.size()));
    for (const PostRow& post : posts) {
        lines << post_line(post);
        if (const auto it = readings.find(post.id); it != readings.end())
            for (const PostReading& reading : it->second) lines << reading_line(reading);
    }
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
