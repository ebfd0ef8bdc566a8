#include "jestrel/ui/panels/queue_panel.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QStringList>
#include <QVBoxLayout>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/ui/joke_table.h"
#include "jestrel/ui/task_runner.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

constexpr int PENDING_PAGE = 100;

QString number(long long n) { return QString::number(n); }

}  // namespace

QueuePanel::QueuePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                       ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Approval Queue"_s));
    layout->addWidget(subtle(u"Jokes waiting on Halden's stamp of approval."_s));

    table_ = new JokeTable({JokeColumn::Id, JokeColumn::Score, JokeColumn::Style, JokeColumn::Joke}, PENDING_PAGE,
                           u"pending jokes"_s, u"Approval queue"_s);
    layout->addWidget(table_, 1);
    connect(table_, &JokeTable::more_requested, this, &QueuePanel::refresh);

    auto* row = new QHBoxLayout;
    layout->addLayout(row);
    std::vector<QWidget*> order{table_->filter_box(), table_->more_button(), table_->view()};
    auto add_button = [&](const QString& text, const QString& object_name, const QString& tip) {
        auto* button = new QPushButton(text);
        button->setAccessibleName(text);
        if (!object_name.isEmpty()) button->setObjectName(object_name);
        if (!tip.isEmpty()) button->setToolTip(tip);
        row->addWidget(button);
        order.push_back(button);
        return button;
    };
    const struct {
        QString text, object_name, tip, action;
    } actions[] = {
        {u"Approve"_s, u"Primary"_s, {}, u"approve"_s},
        {u"Reject"_s, u"Danger"_s, {}, u"reject"_s},
        {u"Punch up"_s, {}, u"Rewrite this joke tighter and add the sharpened version to the queue."_s, u"punch"_s},
        {u"Approve and post now"_s, {}, {}, u"post"_s},
        {u"Approve and post by hand"_s, {}, {}, u"hand"_s},
        {u"Mark posted"_s, {},
         u"The joke is out there: record it as posted where its outcome is unknown."_s, u"mark-posted"_s},
        {u"Post again"_s, {}, u"The joke is not out there: post it again where its outcome is unknown."_s,
         u"again"_s},
    };
    // Two rows, so the page fits a 960-pixel window without scrolling sideways:
    // reviewing first, then what mends a post whose outcome is unknown.
    QHBoxLayout* first_row = row;
    auto* second_row = new QHBoxLayout;
    layout->addLayout(second_row);
    for (const auto& action : actions) {
        if (action.action == u"mark-posted"_s) row = second_row;
        QPushButton* button = add_button(action.text, action.object_name, action.tip);
        connect(button, &QPushButton::clicked, this, [this, name = action.action] { _act(name); });
        actions_.push_back(button);
    }
    QPushButton* report =
        add_button(u"Report issue"_s, {}, u"Report this generated joke to the developer."_s);
    connect(report, &QPushButton::clicked, this, [this] { _report_joke(selected_id(), u"QueuePanel"_s); });
    first_row->addStretch();
    second_row->addStretch();

    layout->addWidget(subtle(u"Approved jokes you moved in the schedule (approve one again to undo):"_s));
    hints_ = new QListWidget;
    hints_->setAccessibleName(u"Your order for scheduled beats"_s);
    hints_->setMaximumHeight(90);
    layout->addWidget(hints_);
    auto* undo_row = new QHBoxLayout;
    auto* undo = new QPushButton(u"Approve again (undo)"_s);
    undo->setAccessibleName(undo->text());
    undo_row->addWidget(undo);
    undo_row->addStretch();
    layout->addLayout(undo_row);
    order.push_back(hints_);
    order.push_back(undo);
    actions_.push_back(undo);
    connect(undo, &QPushButton::clicked, this, [this] {
        const QList<QListWidgetItem*> chosen = hints_->selectedItems();
        if (chosen.isEmpty()) {
            this->status(u"Select a joke you moved in the schedule"_s);
            return;
        }
        _run_approve(chosen.first()->data(Qt::UserRole).toLongLong());
    });

    for (std::size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void QueuePanel::_refresh_hints() {
    std::vector<JokeRow> hinted;
    if (!guarded([&] { hinted = pipeline().db().hinted_jokes(); })) return;
    hints_->clear();
    for (const JokeRow& joke : hinted) {
        const bool next = joke.queue_hint == std::string(QUEUE_NEXT);
        auto* item = new QListWidgetItem(u"#"_s + number(joke.id) + (next ? u" goes next: "_s : u" skipped: "_s) +
                                         qs(joke.joke_text));
        item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(joke.id));
        hints_->addItem(item);
    }
}

std::optional<long long> QueuePanel::selected_id() const { return table_->selected_id(); }

void QueuePanel::refresh() {
    _refresh_hints();
    // The selection follows the joke, not the row index: after an approval the
    // next joke moves up into the selected row, and acting on it by accident
    // would approve something nobody looked at.
    std::vector<JokeRow> jokes;
    std::vector<UnknownOutcome> unknown;
    long long total = 0;
    if (!guarded([&] {
            jokes = pipeline().pending(table_->limit());
            total = pipeline().db().count_jokes("pending");
            // Jokes that may already be out need a person as much as pending
            // ones do; they follow the pending jokes, marked.
            unknown = pipeline().unknown_outcomes();
            for (const UnknownOutcome& entry : unknown) {
                const bool listed = std::any_of(jokes.begin(), jokes.end(),
                                                [&](const JokeRow& joke) { return joke.id == entry.joke_id; });
                if (listed) continue;
                if (auto joke = pipeline().db().get_joke(entry.joke_id)) {
                    jokes.push_back(std::move(*joke));
                    ++total;
                }
            }
        }))
        return;
    std::map<long long, JokeExtras> extras;
    for (const JokeRow& joke : jokes)
        if (QString mark = unknown_outcome_mark(unknown, joke.id); !mark.isEmpty()) extras[joke.id].mark = std::move(mark);
    table_->set_jokes(std::move(jokes), total, std::move(extras));
}

void QueuePanel::_set_busy(bool busy) {
    for (QPushButton* button : actions_) button->setEnabled(!busy);
}

void QueuePanel::_act(const QString& action) {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) {
        status(u"Select a joke in the queue"_s);
        return;
    }
    if (action == u"reject"_s) _reject(*joke_id);
    else if (action == u"punch"_s) _run_punch(*joke_id);
    else if (action == u"hand"_s) _run_hand(*joke_id);
    else if (action == u"post"_s) _run_post(*joke_id);
    else if (action == u"approve"_s) _run_approve(*joke_id);
    else if (action == u"mark-posted"_s) _mark_outcome_posted(*joke_id);
    else if (action == u"again"_s) _run_again(*joke_id);
}

void QueuePanel::_mark_outcome_posted(long long joke_id) {
    std::vector<std::string> platforms;
    if (guarded([&] { platforms = pipeline().mark_outcome_posted(joke_id); })) {
        QStringList names;
        for (const std::string& name : platforms) names << qs(name);
        status(u"Joke #"_s + number(joke_id) + u" marked posted on "_s + names.join(u", "_s));
    }
    on_change();
}

void QueuePanel::_run_again(long long joke_id) {
    _set_busy(true);
    status(u"Posting #"_s + number(joke_id) + u" again..."_s);
    QPointer<QueuePanel> self(this);
    runner().run([p = shared_pipeline(), joke_id] { return p->post_again(joke_id); },
                 [self](const std::vector<PostResult>& results) {
                     if (!self) return;
                     self->_set_busy(false);
                     self->status(describe_results(results));
                     self->on_change();
                 },
                 report_failure([this] { _set_busy(false); }));
}

void QueuePanel::_reject(long long joke_id) {
    const bool done = guarded([&] {
        // The pipeline ignores an id that is gone (deleted in History since the
        // table was filled); saying "rejected" then would be a lie.
        if (!pipeline().db().get_joke(joke_id)) throw JokeNotFound(joke_id);
        pipeline().reject(joke_id);
    });
    if (!done) {
        on_change();
        return;
    }
    status(u"Joke #"_s + number(joke_id) + u" rejected"_s);
    on_change();
}

void QueuePanel::_run_approve(long long joke_id) {
    _set_busy(true);
    status(u"Approving #"_s + number(joke_id) + u"..."_s);
    QPointer<QueuePanel> self(this);
    runner().run(
        [p = shared_pipeline(), joke_id] {
            // As with reject: approving a joke that is no longer stored changes
            // nothing, so it must not come back as "approved".
            if (!p->db().get_joke(joke_id)) throw JokeNotFound(joke_id);
            return p->approve(joke_id);
        },
        [self, joke_id](std::optional<GeneratedImage> image) {
            if (!self) return;
            self->_set_busy(false);
            QString text = u"Joke #"_s + number(joke_id) + u" approved"_s;
            if (image && image->ai_generated()) text += u" - Nano Banana 2 drew it"_s;
            self->status(text);
            self->on_change();
        },
        report_failure([this] { _set_busy(false); }));
}

void QueuePanel::_run_punch(long long joke_id) {
    _set_busy(true);
    status(u"Punching up #"_s + number(joke_id) + u"..."_s);
    QPointer<QueuePanel> self(this);
    runner().run([p = shared_pipeline(), joke_id] { return p->punch_up(joke_id); },
                 [self](const PunchUpResult& result) {
                     if (!self) return;
                     self->_set_busy(false);
                     self->status(describe_punch_up(result));
                     self->on_change();
                 },
                 report_failure([this] { _set_busy(false); }));
}

void QueuePanel::_run_post(long long joke_id) {
    if (!confirm_live_post()) return;
    _set_busy(true);
    status(u"Approving and posting #"_s + number(joke_id) + u"..."_s);
    QPointer<QueuePanel> self(this);
    runner().run(
        [p = shared_pipeline(), joke_id] {
            p->approve(joke_id);
            return p->post_joke(joke_id);
        },
        [self](const std::vector<PostResult>& results) {
            if (!self) return;
            self->_set_busy(false);
            self->status(describe_results(results));
            self->on_change();
        },
        report_failure([this] { _set_busy(false); }), TaskRunner::Kind::Publishing);
}

void QueuePanel::_run_hand(long long joke_id) {
    _set_busy(true);
    status(u"Approving #"_s + number(joke_id) + u" and drawing the image..."_s);
    QPointer<QueuePanel> self(this);
    runner().run(
        [p = shared_pipeline(), joke_id] {
            p->approve(joke_id);
            return p->manual_post_kit(joke_id);
        },
        [self, joke_id](const ManualPostKit& kit) {
            if (!self) return;
            self->_set_busy(false);
            const bool copied = self->desktop().set_clipboard(qs(kit.caption));
            // Recorded as posted only once the card is in front of the user: a
            // joke marked posted is never offered again.
            const bool shown = self->show_file(qs(kit.card_path)) &&
                               self->guarded([&] { self->pipeline().mark_posted_by_hand(kit.joke_id); });
            if (shown)
                self->status((copied ? u"Caption copied and image opened for #"_s : u"Image opened for #"_s) +
                             number(joke_id) +
                             (copied ? u" - paste it into your account"_s
                                     : u" - there is no clipboard, so the caption was not copied"_s));
            self->on_change();
        },
        report_failure([this] { _set_busy(false); }));
}

}  // namespace jestrel::ui
