#include "jestrel/ui/panels/schedule_panel.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStringList>
#include <QVBoxLayout>

#include "jestrel/core/config.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/pipeline/preflight.h"
#include "jestrel/pipeline/scheduler.h"
#include "jestrel/ui/panels/upcoming_posts.h"
#include "jestrel/ui/task_runner.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

const QString STOPPED_LINE = u"Scheduler is stopped."_s;

QString joined(const std::vector<std::string>& items) {
    QStringList texts;
    for (const std::string& item : items) texts << qs(item);
    return texts.join(u", "_s);
}

// The pieces of the post-times field: split at commas, trimmed, blanks dropped.
QStringList slots_of(const QString& text) {
    QStringList slots;
    for (const QString& piece : text.split(u',')) {
        const QString slot = piece.trimmed();
        if (!slot.isEmpty()) slots << slot;
    }
    return slots;
}

// A whole number of ASCII digits (other scripts' digits would not read back
// as a time), at most `highest`.
bool number_up_to(const QString& part, int highest) {
    const QString digits = part.trimmed();
    if (digits.isEmpty()) return false;
    int value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9') return false;
        value = std::min(value * 10 + (c.unicode() - u'0'), 1000);  // anything this large is out of range already
    }
    return value <= highest;
}

bool valid_slot(const QString& slot) {
    const QStringList parts = slot.split(u':');
    return parts.size() == 2 && number_up_to(parts[0], 23) && number_up_to(parts[1], 59);
}

QSpinBox* spin_box(int low, int high, QLabel* label) {
    auto* box = new QSpinBox;
    box->setRange(low, high);
    label->setBuddy(box);
    // The spin box's own text field is a separate object to assistive
    // technology; it carries the same name so it is never read out blank.
    if (auto* field = box->findChild<QLineEdit*>()) field->setAccessibleName(label->text());
    return box;
}

}  // namespace

SchedulePanel::SchedulePanel(JestrelScheduler* scheduler, std::shared_ptr<JestrelPipeline> pipeline,
                             TaskRunner* runner, StatusCallback status, ChangeCallback on_change, Seams seams,
                             QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent),
      scheduler_(scheduler) {
    // Widgets are created in reading order, which gives the tab order.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Schedule and Posting Mode"_s));

    auto* form = new QFormLayout;
    auto* per_day_label = new QLabel(u"Jokes per day"_s);
    per_day_ = spin_box(1, 10, per_day_label);
    form->addRow(per_day_label, per_day_);

    auto* times_label = new QLabel(u"Post times"_s);
    times_ = new QLineEdit;
    times_->setPlaceholderText(u"10:00, 14:00, 20:00"_s);
    times_label->setBuddy(times_);
    form->addRow(times_label, times_);

    auto* mode_label = new QLabel(u"Approval mode"_s);
    mode_ = new QComboBox;
    mode_->addItem(u"Manual: I approve every joke"_s, u"manual"_s);
    mode_->addItem(u"Auto: post anything that clears the Reactor"_s, u"auto"_s);
    mode_label->setBuddy(mode_);
    form->addRow(mode_label, mode_);

    auto* score_label = new QLabel(u"Minimum Jestrel Score"_s);
    min_score_ = spin_box(0, 40, score_label);
    form->addRow(score_label, min_score_);

    auto* hashtags_label = new QLabel(u"Caption hashtags"_s);
    hashtags_ = new QLineEdit;
    hashtags_label->setBuddy(hashtags_);
    form->addRow(hashtags_label, hashtags_);

    dry_run_ = new QCheckBox(u"Dry run (generate and score, but never publish)"_s);
    form->addRow(dry_run_);
    layout->addLayout(form);

    auto* save_button = new QPushButton(u"Save settings"_s);
    auto* start_button = new QPushButton(u"Start scheduler"_s);
    start_button->setObjectName(u"Primary"_s);
    auto* stop_button = new QPushButton(u"Stop scheduler"_s);
    run_button_ = new QPushButton(u"Run one beat now"_s);
    auto* run_button = run_button_;
    auto* buttons = new QHBoxLayout;
    for (QPushButton* button : {save_button, start_button, stop_button, run_button}) buttons->addWidget(button);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    next_runs_ = subtle(STOPPED_LINE);
    layout->addWidget(next_runs_);

    upcoming_ = new UpcomingPosts(
        shared_pipeline(), &this->runner(), [this](const QString& message) { this->status(message); },
        [this](const QString& message) { _error(message); }, [this] { this->on_change(); });
    layout->addWidget(upcoming_, 1);

    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    log_->setAccessibleName(u"Scheduler log"_s);
    layout->addWidget(log_, 1);

    connect(per_day_, &QSpinBox::valueChanged, this, [this](int value) { _apply_preset(value); });
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    connect(start_button, &QPushButton::clicked, this, [this] { start(); });
    connect(stop_button, &QPushButton::clicked, this, [this] { stop(); });
    connect(run_button, &QPushButton::clicked, this, [this] { run_now(); });

    load();
}

void SchedulePanel::load() {
    const auto settings = pipeline().settings()->current();
    {
        // Building the panel must not replace the stored times with a preset.
        const QSignalBlocker quiet(per_day_);
        per_day_->setValue(std::clamp(setting_as_int(settings->get("jokes_per_day", 3), 3), 1, 10));
    }
    times_->setText(stored_times());
    const Json mode = settings->get("approval_mode", "manual");
    mode_->setCurrentIndex(std::max(mode_->findData(mode.is_string() ? qs(mode.get<std::string>()) : QString()), 0));
    min_score_->setValue(std::clamp(setting_as_int(settings->get("min_jestrel_score", 30), 30), 0, 40));
    // The box shows what posting will actually do: a stored value that is not
    // plainly "off" still simulates, so it must not show (and be saved) as off.
    dry_run_->setChecked(pipeline().social().dry_run());
    const Json hashtags = settings->get("hashtags", "");
    hashtags_->setText(hashtags.is_string() ? qs(hashtags.get<std::string>()) : QString());
}

void SchedulePanel::_apply_preset(int jokes_per_day) {
    times_->setText(joined(JestrelScheduler::preset_times(jokes_per_day)));
}

QString SchedulePanel::stored_times() const {
    const Json stored = pipeline().settings()->get("post_times", Json::array());
    if (!stored.is_array()) return {};
    std::vector<std::string> texts;
    for (const Json& entry : stored) texts.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
    return joined(texts);
}

bool SchedulePanel::save() {
    if (!_save()) return false;
    // New times take effect only through a fresh start of the scheduler.
    if (scheduler_->running()) _restart();
    return true;
}

bool SchedulePanel::_save() {
    const QStringList slots = slots_of(times_->text());
    for (const QString& slot : slots) {
        if (!valid_slot(slot)) {
            _error(u"'"_s + slot + u"' is not a valid 24-hour time like 14:30"_s);
            return false;
        }
    }
    const bool saved = guarded([&] {
        // Laid over what is on disk, so a setting changed elsewhere meanwhile
        // (another tab, the command line) is kept.
        Settings settings = Settings::load();
        settings.set("jokes_per_day", per_day_->value());
        Json times = Json::array();
        if (slots.isEmpty()) {
            for (const std::string& preset : JestrelScheduler::preset_times(per_day_->value())) times.push_back(preset);
        } else {
            for (const QString& slot : slots) times.push_back(slot.toStdString());
        }
        settings.set("post_times", std::move(times));
        settings.set("approval_mode", mode_->currentData().toString().toStdString());
        settings.set("min_jestrel_score", min_score_->value());
        settings.set("dry_run", dry_run_->isChecked());
        settings.set("hashtags", hashtags_->text().trimmed().toStdString());
        settings.save();
        pipeline().reload_settings();
    });
    if (!saved) return false;
    status(u"Schedule settings saved"_s);
    on_change();
    return true;
}

void SchedulePanel::save_if_dirty() {
    if (_times_changed()) save();
}

bool SchedulePanel::_times_changed() const {
    // Compared as lists, not as text: "10:00,14:00" is stored as it was typed
    // but shown back with blanks, and must not count as a change every time.
    const Json stored = pipeline().settings()->get("post_times", Json::array());
    std::vector<std::string> stored_slots;
    if (stored.is_array())
        for (const Json& entry : stored)
            stored_slots.push_back(entry.is_string() ? qs(entry.get<std::string>()).trimmed().toStdString()
                                                     : entry.dump());
    std::vector<std::string> typed;
    for (const QString& slot : slots_of(times_->text())) typed.push_back(slot.toStdString());
    return typed != stored_slots;
}

void SchedulePanel::_restart() {
    std::vector<std::string> times;
    if (guarded([&] { times = scheduler_->start(); })) show_running(times);
}

void SchedulePanel::show_running(const std::vector<std::string>& times) {
    const std::vector<std::string> runs = scheduler_->next_runs();
    next_runs_->setText(u"Next runs: "_s + joined(runs.empty() ? times : runs));
    status(u"Scheduler running"_s);
}

void SchedulePanel::start() {
    // Saved without the restart that a save makes while running, since the
    // start below is that restart: one start per click. A refused time is
    // reported, and the scheduler still starts with the times stored before.
    if (_times_changed()) _save();
    for (const std::string& line : preflight_warnings(pipeline())) append_log(qs(line));
    _restart();
}

void SchedulePanel::stop() {
    if (!guarded([&] { scheduler_->stop(); })) return;
    next_runs_->setText(STOPPED_LINE);
    status(u"Scheduler stopped"_s);
}

void SchedulePanel::run_now() {
    // One beat at a time: a second press while one runs would post a second
    // joke (or race the first for the same one).
    if (!run_button_->isEnabled()) return;
    run_button_->setEnabled(false);
    status(u"Running one scheduled beat..."_s);
    QPointer<SchedulePanel> self(this);
    runner().run([pipeline = shared_pipeline()] { return pipeline->run_scheduled_post(); },
                 [self](std::pair<std::optional<long long>, std::vector<PostResult>> beat) {
                     if (!self) return;
                     self->run_button_->setEnabled(true);
                     for (const PostResult& result : beat.second) self->append_log(qs(result.describe()));
                     self->status(beat.first ? u"Beat complete (joke "_s + QString::number(*beat.first) + u")"_s
                                             : u"Beat complete"_s);
                     self->on_change();
                 },
                 report_failure([self] {
                     if (self) self->run_button_->setEnabled(true);
                 }),
                 TaskRunner::Kind::Publishing);
}

void SchedulePanel::append_log(const QString& message) {
    log_->appendPlainText(message);
    // A beat has run or the schedule changed: what comes next has moved on.
    upcoming_->refresh();
}

void SchedulePanel::refresh() { upcoming_->refresh(); }

}  // namespace jestrel::ui
