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

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/pipeline/pipeline.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

constexpr int HISTORY_LIMIT = 300;
constexpr int POST_LOG_LIMIT = 100;
constexpr int ID_COLUMN = 0;
constexpr int JOKE_COLUMN = 5;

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

}  // namespace

HistoryPanel::HistoryPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                           ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Joke History"_s));

    table_ = new QTableWidget(0, 6);
    table_->setAccessibleName(u"Joke history"_s);
    table_->setHorizontalHeaderLabels({u"#"_s, u"Score"_s, u"Status"_s, u"Style"_s, u"Brain"_s, u"Joke"_s});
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
    std::vector<UnknownOutcome> unknown;
    if (!guarded([&] {
            jokes = pipeline().history(HISTORY_LIMIT);
            unknown = pipeline().unknown_outcomes();
        }))
        return;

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
        const QString mark = unknown_outcome_mark(unknown, joke.id);
        table_->setItem(r, 2, cell(mark.isEmpty() ? qs(joke.status) : mark));
        table_->setItem(r, 3, cell(qs(style_label(joke.style))));
        table_->setItem(r, 4, cell(qs(joke.source)));
        table_->setItem(r, 5, cell(qs(joke.joke_text)));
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
