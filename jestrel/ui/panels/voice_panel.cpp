#include "jestrel/ui/panels/voice_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "jestrel/pipeline/pipeline.h"
#include "jestrel/ui/joke_table.h"
#include "jestrel/ui/task_runner.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

constexpr int VOICE_PAGE = 100;

QString stored_voice_id(const JestrelPipeline& pipeline) {
    const Json id = pipeline.settings()->get("elevenlabs_voice_id", "");
    return id.is_string() ? qs(id.get<std::string>()) : QString();
}

}  // namespace

VoicePanel::VoicePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                       ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Jestrel Voice Studio"_s));
    layout->addWidget(subtle(u"Turn any joke into an MP3 with your ElevenLabs voice, ready for Reels and TikTok."_s));

    auto* voice_row = new QHBoxLayout;
    layout->addLayout(voice_row);
    auto* voice_label = new QLabel(u"Voice"_s);
    voice_row->addWidget(voice_label);
    voice_box_ = new QComboBox;
    voice_box_->setEditable(true);
    // Ids are typed over the entry; Enter must not append the typed text as a new item.
    voice_box_->setInsertPolicy(QComboBox::NoInsert);
    voice_box_->addItem(stored_voice_id(BasePanel::pipeline()));
    voice_label->setBuddy(voice_box_);
    voice_box_->setAccessibleName(voice_label->text());
    voice_box_->lineEdit()->setAccessibleName(voice_label->text());
    voice_row->addWidget(voice_box_, 2);
    auto* load = new QPushButton(u"Load my voices"_s);
    auto* use = new QPushButton(u"Use this voice"_s);
    for (QPushButton* button : {load, use}) {
        button->setAccessibleName(button->text());
        voice_row->addWidget(button);
    }
    voice_row->addStretch();
    connect(load, &QPushButton::clicked, this, &VoicePanel::load_voices);
    connect(use, &QPushButton::clicked, this, &VoicePanel::save_voice);

    table_ = new JokeTable({JokeColumn::Id, JokeColumn::Score, JokeColumn::Joke, JokeColumn::Audio}, VOICE_PAGE,
                           u"jokes"_s, u"Jokes to record"_s);
    layout->addWidget(table_, 1);
    connect(table_, &JokeTable::more_requested, this, &VoicePanel::refresh);

    auto* action_row = new QHBoxLayout;
    layout->addLayout(action_row);
    auto* record = new QPushButton(u"Record this joke"_s);
    record->setObjectName(u"Primary"_s);
    auto* open = new QPushButton(u"Open audio"_s);
    for (QPushButton* button : {record, open}) {
        button->setAccessibleName(button->text());
        action_row->addWidget(button);
    }
    action_row->addStretch();
    connect(record, &QPushButton::clicked, this, &VoicePanel::speak);
    connect(open, &QPushButton::clicked, this, &VoicePanel::open_audio);

    const QList<QWidget*> order{voice_box_, load, use, table_->filter_box(), table_->more_button(), table_->view(),
                                record, open};
    for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

std::optional<long long> VoicePanel::selected_id() const { return table_->selected_id(); }

void VoicePanel::refresh() {
    // The selection follows the joke, so a recording that finishes while newer
    // jokes arrive leaves the same joke selected, not whatever took its row.
    std::vector<JokeRow> jokes;
    long long total = 0;
    if (!guarded([&] {
            jokes = pipeline().history(table_->limit());
            total = pipeline().db().count_jokes();
        }))
        return;
    table_->set_jokes(std::move(jokes), total);
}

void VoicePanel::load_voices() {
    QPointer<VoicePanel> self(this);
    runner().run([p = shared_pipeline()] { return p->voice().voices(); },
                 [self](const std::vector<VoiceEntry>& voices) {
                     if (!self) return;
                     QComboBox* box = self->voice_box_;
                     box->clear();
                     for (const VoiceEntry& voice : voices)
                         box->addItem(qs(voice.name) + u" ("_s + qs(voice.voice_id) + u")"_s, qs(voice.voice_id));
                     self->status(u"Loaded "_s + QString::number(voices.size()) + u" ElevenLabs voices"_s);
                 },
                 report_failure({}));
}

void VoicePanel::save_voice() {
    // A loaded voice carries its id as data; the text shown is "name (id)".
    // Once the user types over it, the text no longer matches the item, and what
    // was typed is what they mean.
    const int index = voice_box_->currentIndex();
    const QVariant data = index >= 0 ? voice_box_->itemData(index) : QVariant();
    const bool typed_over = index < 0 || voice_box_->currentText() != voice_box_->itemText(index);
    const QString voice_id =
        (data.isValid() && !data.toString().isEmpty() && !typed_over) ? data.toString()
                                                                       : voice_box_->currentText().trimmed();
    // An empty id is not a voice: storing it would break the next recording.
    if (voice_id.isEmpty()) {
        _error(u"Choose a voice or type its ElevenLabs voice id first."_s);
        return;
    }
    const bool saved = guarded([&] {
        Settings settings(*pipeline().settings()->current());
        settings.set("elevenlabs_voice_id", voice_id.toStdString());
        settings.save();
        pipeline().reload_settings();
    });
    if (saved) status(u"Voice set to "_s + voice_id);
}

void VoicePanel::speak() {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) {
        status(u"Select a joke first"_s);
        return;
    }
    bool configured = false;
    if (!guarded([&] { configured = pipeline().voice().is_configured(); })) return;
    if (!configured) {
        _error(u"Voice recording needs ElevenLabs, which is a paid cloud service. Joke writing still works locally."_s);
        return;
    }
    status(u"Recording audio..."_s);
    QPointer<VoicePanel> self(this);
    runner().run([p = shared_pipeline(), id = *joke_id] { return p->voice_joke(id); },
                 [self](const std::filesystem::path& path) {
                     if (!self) return;
                     self->status(u"Audio saved: "_s + qs(path.string()));
                     self->refresh();
                 },
                 report_failure({}));
}

void VoicePanel::open_audio() {
    const std::optional<JokeRow> joke = table_->selected_joke();
    if (!joke) return;
    const QString path = joke->audio_path ? qs(*joke->audio_path) : QString();
    if (path.isEmpty()) {
        status(u"No audio for that joke yet"_s);
        return;
    }
    show_file(path);
}

}  // namespace jestrel::ui
