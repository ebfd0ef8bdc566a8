#include "jestrel/ui/panels/upcoming_posts.h"

#include <chrono>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "jestrel/pipeline/pipeline.h"
#include "jestrel/pipeline/rehearsal.h"
#include "jestrel/ui/panels/base_panel.h"
#include "jestrel/ui/qt_text.h"
#include "jestrel/ui/task_runner.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

constexpr int JOKE_ROLE = Qt::UserRole;

// The whole slot as the row's text, so assistive technology reads what the
// eye sees; the captions, which can run long, go in the tip.
QListWidgetItem* slot_item(const SlotRehearsal& slot) {
    QStringList lines{qs(slot.local_time) + u" - "_s + qs(slot.outcome)};
    QStringList captions;
    if (slot.joke) {
        const JokeRow& joke = *slot.joke;
        lines << u"#"_s + QString::number(joke.id) + u" ["_s + QString::number(joke.score) + u"/40 "_s +
                     qs(joke.style) + u"] "_s + qs(joke.joke_text);
        if (slot.picture) lines << u"Picture: "_s + qs(*slot.picture);
        for (const NetworkRehearsal& network : slot.networks) {
            QString line = qs(network.label) + u": "_s +
                           (network.problem ? u"would fail - "_s + qs(*network.problem) : u"would post"_s);
            if (network.note) line += u" ("_s + qs(*network.note) + u")"_s;
            lines << line;
            captions << qs(network.label) + u":\n"_s + qs(network.caption);
        }
    }
    auto* item = new QListWidgetItem(lines.join(u'\n'));
    if (!captions.isEmpty()) item->setToolTip(captions.join(u"\n\n"_s));
    if (slot.joke) item->setData(JOKE_ROLE, QVariant::fromValue<qlonglong>(slot.joke->id));
    return item;
}

}  // namespace

UpcomingPosts::UpcomingPosts(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                             ErrorCallback error, ChangeCallback on_change, QWidget* parent)
    : QWidget(parent),
      pipeline_(std::move(pipeline)),
      runner_(runner),
      status_(std::move(status)),
      error_(std::move(error)),
      on_change_(std::move(on_change)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(section_title(u"Upcoming posts"_s));
    warnings_ = subtle(QString());
    warnings_->hide();
    layout->addWidget(warnings_);

    list_ = new QListWidget;
    list_->setAccessibleName(u"Upcoming posts"_s);
    list_->setWordWrap(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->addItem(u"Working out the coming week..."_s);
    layout->addWidget(list_, 1);

    auto* row = new QHBoxLayout;
    next_ = new QPushButton(u"Post this joke next"_s);
    skip_ = new QPushButton(u"Skip this joke"_s);
    next_->setToolTip(u"Put the selected joke before every other at the coming scheduled beats."_s);
    skip_->setToolTip(u"Scheduled beats pass the selected joke over. Approve it again to undo."_s);
    row->addWidget(next_);
    row->addWidget(skip_);
    row->addStretch(1);
    layout->addLayout(row);
    setTabOrder(list_, next_);
    setTabOrder(next_, skip_);

    connect(next_, &QPushButton::clicked, this, [this] { mark("next"); });
    connect(skip_, &QPushButton::clicked, this, [this] { mark("skip"); });
}

void UpcomingPosts::refresh() {
    const unsigned long long asked = ++generation_;
    QPointer<UpcomingPosts> self(this);
    runner_->run(
        [pipeline = pipeline_] {
            return rehearse_schedule(RehearsalSources::of(*pipeline), std::chrono::system_clock::now(), DAYS);
        },
        [self, asked](Rehearsal rehearsal) {
            if (self && asked == self->generation_) self->show_rehearsal(rehearsal);
        },
        [self, asked](const std::string& message) {
            if (!self || asked != self->generation_) return;
            self->list_->clear();
            self->list_->addItem(u"Could not work out the coming posts: "_s + qs(message));
        },
        TaskRunner::Kind::Quiet);
}

void UpcomingPosts::show_rehearsal(const Rehearsal& rehearsal) {
    QStringList warnings;
    for (const std::string& warning : rehearsal.warnings) warnings << qs(warning);
    warnings_->setText(warnings.join(u'\n'));
    warnings_->setVisible(!warnings.isEmpty());

    const std::optional<long long> keep = selected_joke();
    list_->clear();
    if (rehearsal.slots.empty()) list_->addItem(u"No post time falls in the coming week."_s);
    for (const SlotRehearsal& slot : rehearsal.slots) {
        QListWidgetItem* item = slot_item(slot);
        list_->addItem(item);
        if (keep && slot.joke && slot.joke->id == *keep && !list_->currentItem()) list_->setCurrentItem(item);
    }
}

std::optional<long long> UpcomingPosts::selected_joke() const {
    const QList<QListWidgetItem*> chosen = list_->selectedItems();
    if (chosen.isEmpty()) return std::nullopt;
    const QVariant id = chosen.first()->data(JOKE_ROLE);
    if (!id.isValid()) return std::nullopt;
    return id.toLongLong();
}

void UpcomingPosts::mark(const char* hint) {
    const std::optional<long long> joke_id = selected_joke();
    if (!joke_id) {
        status_(u"Select an upcoming post with a joke"_s);
        return;
    }
    try {
        pipeline_->set_queue_hint(*joke_id, hint);
    } catch (const std::exception& e) {
        error_(qs(e.what()));
        return;
    }
    const QString id = u"Joke #"_s + QString::number(*joke_id);
    status_(std::string_view(hint) == "next" ? id + u" goes next"_s
                                             : id + u" is skipped until you approve it again"_s);
    on_change_();
    refresh();
}

}  // namespace jestrel::ui
