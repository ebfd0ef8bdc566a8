#include "jestrel/ui/panels/history_panel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>

#include <map>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/pipeline/pipeline.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

constexpr int HISTORY_LIMIT = 300;
constexpr int POST_LOG_LIMIT = 100;
constexpr int ID_COLUMN = 0;
constexpr int JOKE_COLUMN = 5;
constexpr int VIEWS_COLUMN = 6;
constexpr int INTERACTIONS_COLUMN = 7;

QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    // Read-only even for assistive technology, which can edit cells directly.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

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

    table_ = new QTableWidget(0, 8);
    table_->setAccessibleName(u"Joke history"_s);
    // Views and interactions: the newest reading of each of the joke's posts, summed.
    table_->setHorizontalHeaderLabels(
        {u"#"_s, u"Score"_s, u"Status"_s, u"Style"_s, u"Brain"_s, u"Joke"_s, u"Views"_s, u"Interactions"_s});
    table_->horizontalHeader()->setSectionResizeMode(JOKE_COLUMN, QHeaderView::Stretch);
    // The "#" column already numbers the jokes; a second row number beside it only confuses.
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab leaves the table for the buttons instead of walking its cells.
    table_->setTabKeyNavigation(false);
    layout->addWidget(table_, 1);

    // Assistive technology selects rows without moving the current row; keep the
    // two in step so keyboard movement continues from what was selected.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const QModelIndexList rows = table_->selectionModel()->selectedRows();
        if (rows.isEmpty() || rows.first().row() == table_->currentRow()) return;
        table_->selectionModel()->setCurrentIndex(rows.first(), QItemSelectionModel::NoUpdate);
    });

    auto* row = new QHBoxLayout;
    layout->addLayout(row);
    std::vector<QWidget*> order{table_};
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

std::optional<long long> HistoryPanel::selected_id() const {
    const QModelIndexList rows = table_->selectionModel()->selectedRows(ID_COLUMN);
    if (rows.isEmpty()) return std::nullopt;
    const QTableWidgetItem* item = table_->item(rows.first().row(), ID_COLUMN);
    if (!item) return std::nullopt;
    bool ok = false;
    const long long id = item->text().toLongLong(&ok);
    return ok ? std::optional<long long>(id) : std::nullopt;
}

void HistoryPanel::refresh() {
    std::vector<JokeRow> jokes;
    if (!guarded([&] { jokes = pipeline().history(HISTORY_LIMIT); })) return;
    std::map<long long, JokeEngagement> engagement;
    guarded([&] {
        std::vector<long long> ids;
        for (const JokeRow& joke : jokes) ids.push_back(joke.id);
        engagement = pipeline().engagement().store().joke_engagement(ids);
    });

    // The selection follows the joke, not the row index: after a delete the next
    // joke moves up into the selected row, and a second press of "Delete" would
    // otherwise remove a joke nobody looked at.
    const std::optional<long long> keep = selected_id();
    const bool updates = table_->updatesEnabled();
    table_->setUpdatesEnabled(false);
    const QSignalBlocker quiet(table_->selectionModel());
    table_->clearSelection();
    table_->setRowCount(static_cast<int>(jokes.size()));
    int reselect = -1;
    for (int r = 0; r < static_cast<int>(jokes.size()); ++r) {
        const JokeRow& joke = jokes[static_cast<std::size_t>(r)];
        table_->setItem(r, 0, cell(QString::number(joke.id)));
        table_->setItem(r, 1, cell(QString::number(joke.score) + u"/40"_s));
        table_->setItem(r, 2, cell(qs(joke.status)));
        table_->setItem(r, 3, cell(qs(style_label(joke.style))));
        table_->setItem(r, 4, cell(qs(joke.source)));
        table_->setItem(r, 5, cell(qs(joke.joke_text)));
        const auto read = engagement.find(joke.id);
        const bool has = read != engagement.end();
        table_->setItem(r, VIEWS_COLUMN,
                        cell(has && read->second.views ? QString::number(*read->second.views) : QString()));
        table_->setItem(r, INTERACTIONS_COLUMN, cell(has ? QString::number(read->second.interactions) : QString()));
        if (keep && joke.id == *keep) reselect = r;
    }
    if (reselect >= 0) {
        table_->selectionModel()->setCurrentIndex(table_->model()->index(reselect, 0),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else {
        table_->setCurrentCell(-1, -1);
    }
    table_->setUpdatesEnabled(updates);
}

void HistoryPanel::copy_joke() {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) return;
    const QModelIndexList rows = table_->selectionModel()->selectedRows(JOKE_COLUMN);
    const QTableWidgetItem* item = table_->item(rows.first().row(), JOKE_COLUMN);
    if (!item) return;
    if (!desktop().set_clipboard(item->text())) {
        // Saying "copied" when nothing was would have the user paste something else.
        _error(u"There is no clipboard to copy the joke to."_s);
        return;
    }
    status(u"Joke copied to clipboard"_s);
}

void HistoryPanel::delete_joke() {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) return;
    if (!guarded([&] { pipeline().db().delete_joke(*joke_id); })) return;
    status(u"Joke #"_s + QString::number(*joke_id) + u" deleted"_s);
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
