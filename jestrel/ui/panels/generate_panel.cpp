#include "jestrel/ui/panels/generate_panel.h"

#include "jestrel/ui/qt_text.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <QColor>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/core/branding.h"
#include "jestrel/media/imagery.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/ui/task_runner.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

constexpr int PREVIEW_SIZE = 190;
constexpr int ID_ROLE = Qt::UserRole;
constexpr int DETAIL_ROLE = Qt::UserRole + 1;


QString path_text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// The Reactor's verdict. Not "approved": in manual approval a joke that clears
// the Reactor still waits in the queue, and its status says "pending".
QString verdict_of(const JestrelScore& score) { return score.approved() ? u"CLEARED"_s : u"BELOW BAR"_s; }

QString colour_of(const JestrelScore& score, bool duplicate) {
    if (duplicate) return qs(brand::MUTED_GRAY);
    return qs(score.approved() ? brand::SUCCESS_GREEN : brand::WARN_ORANGE);
}

// The score summary, the writer that produced the joke, and one line per note.
QString detail_text(const JestrelScore& score, const QString& source) {
    QString text = qs(score.summary()) + u"  |  brain: "_s + source + u'\n';
    if (score.notes.empty()) return text + u"- No issues flagged"_s;
    QStringList lines;
    for (const std::string& note : score.notes) lines << u"- "_s + qs(note);
    return text + lines.join(u'\n');
}

QString joke_ref(long long joke_id) { return u"#"_s + QString::number(joke_id); }

QPushButton* make_button(const QString& text, const QString& object_name = {}, const QString& tool_tip = {}) {
    auto* button = new QPushButton(text);
    if (!object_name.isEmpty()) button->setObjectName(object_name);
    if (!tool_tip.isEmpty()) button->setToolTip(tool_tip);
    return button;
}

}  // namespace

void PreviewLabel::mousePressEvent(QMouseEvent* event) {
    QLabel::mousePressEvent(event);
    Q_EMIT activated();
}

void PreviewLabel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        Q_EMIT activated();
        return;
    }
    QLabel::keyPressEvent(event);
}

GeneratePanel::GeneratePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                             ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    // Widgets are created in reading order, which gives the tab order.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(u"Generate Jokes"_s));
    layout->addWidget(
        subtle(u"Every joke is scored by the Jestrel Reactor (clarity, originality, laughs, brand fit). Only approved "
               "jokes can be posted."_s));

    auto* controls = new QHBoxLayout;
    auto* style_label = new QLabel(u"Style"_s);
    style_box_ = new QComboBox;
    for (const StyleText& style : STYLE_LABELS) style_box_->addItem(qs(style.text), qs(style.key));
    style_label->setBuddy(style_box_);
    auto* count_label = new QLabel(u"How many"_s);
    count_box_ = new QSpinBox;
    count_box_->setRange(1, 10);
    count_box_->setValue(3);
    count_label->setBuddy(count_box_);
    // The spin box's own text field is a separate object to assistive
    // technology; it carries the same name so it is never read out blank.
    if (auto* field = count_box_->findChild<QLineEdit*>()) field->setAccessibleName(count_label->text());
    generate_button_ = make_button(u"Generate"_s, u"Primary"_s);
    controls->addWidget(style_label);
    controls->addWidget(style_box_, 2);
    controls->addWidget(count_label);
    controls->addWidget(count_box_);
    controls->addWidget(generate_button_);
    controls->addStretch(1);
    layout->addLayout(controls);

    results_ = new QListWidget;
    results_->setSelectionMode(QAbstractItemView::SingleSelection);
    results_->setWordWrap(true);
    results_->setAccessibleName(u"Written jokes"_s);
    results_->installEventFilter(this);
    layout->addWidget(results_, 1);

    approve_button_ = make_button(u"Approve for posting"_s);
    reject_button_ = make_button(u"Reject"_s, u"Danger"_s);
    punch_up_button_ =
        make_button(u"Punch up"_s, {},
                    u"Rewrite this joke tighter - move the punch to the end, cut the dead words.\n"
                    "The original is kept so you can compare the two scores."_s);
    post_button_ = make_button(u"Post now"_s, u"Primary"_s);
    card_button_ = make_button(u"Make joke card"_s);
    cartoon_button_ = make_button(u"Make funny image"_s, {},
                                  u"Nano Banana 2 draws the scene as 3D cartoon art, wrapped in your brand frame."_s);
    photo_button_ = make_button(u"Make real photo"_s, {},
                                u"The same joke as a lifelike photograph instead of cartoon art.\n"
                                "Both versions are kept, so switching back is instant and free."_s);
    by_hand_button_ = make_button(u"Post by hand"_s, {},
                                  u"Copies the caption to your clipboard and opens the joke card folder, ready to "
                                  "paste into Instagram, TikTok or anywhere else."_s);
    report_button_ = make_button(u"Report issue"_s, {}, u"Report this generated joke to the developer."_s);

    // Nine buttons in one row are wider than the window; two rows keep the
    // window's minimum width well inside a small screen.
    auto* actions = new QHBoxLayout;
    for (QPushButton* button : {approve_button_, reject_button_, punch_up_button_, post_button_, card_button_})
        actions->addWidget(button);
    actions->addStretch(1);
    auto* media = new QHBoxLayout;
    for (QPushButton* button : {cartoon_button_, photo_button_, by_hand_button_, report_button_})
        media->addWidget(button);
    media->addStretch(1);
    layout->addLayout(actions);
    layout->addLayout(media);

    auto* bottom = new QHBoxLayout;
    detail_ = new QPlainTextEdit;
    detail_->setReadOnly(true);
    detail_->setMaximumHeight(PREVIEW_SIZE);
    detail_->setAccessibleName(u"Joke details"_s);
    preview_ = new PreviewLabel(u"No image yet"_s);
    preview_->setObjectName(u"Subtle"_s);
    preview_->setFixedSize(PREVIEW_SIZE, PREVIEW_SIZE);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setToolTip(u"Click to open the full-size image"_s);
    preview_->setAccessibleName(u"Image preview"_s);
    preview_->setFocusPolicy(Qt::TabFocus);
    bottom->addWidget(detail_, 1);
    bottom->addWidget(preview_);
    layout->addLayout(bottom);

    connect(generate_button_, &QPushButton::clicked, this, [this] { generate(); });
    connect(approve_button_, &QPushButton::clicked, this, [this] { _set_status(true); });
    connect(reject_button_, &QPushButton::clicked, this, [this] { _set_status(false); });
    connect(punch_up_button_, &QPushButton::clicked, this, [this] { punch_up(); });
    connect(post_button_, &QPushButton::clicked, this, [this] { post_selected(); });
    connect(card_button_, &QPushButton::clicked, this, [this] { make_card(); });
    connect(cartoon_button_, &QPushButton::clicked, this, [this] { make_image("cartoon"); });
    connect(photo_button_, &QPushButton::clicked, this, [this] { make_image("photoreal"); });
    connect(by_hand_button_, &QPushButton::clicked, this, [this] { post_by_hand(); });
    connect(report_button_, &QPushButton::clicked, this, [this] { _report_joke(selected_id(), u"GeneratePanel"_s); });
    connect(results_, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem*) { _show_selection(current); });
    connect(preview_, &PreviewLabel::activated, this, [this] { _open_preview(); });
}

bool GeneratePanel::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+Enter in the list approves the selected joke, as the button would.
    if (watched == results_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->modifiers() & Qt::ControlModifier) &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            if (approve_button_->isEnabled()) _set_status(true);
            return true;
        }
    }
    return BasePanel::eventFilter(watched, event);
}

std::optional<long long> GeneratePanel::selected_id() const {
    const QListWidgetItem* item = results_->currentItem();
    if (!item) return std::nullopt;
    const QVariant id = item->data(ID_ROLE);
    if (!id.isValid() || id.isNull()) return std::nullopt;
    return id.toLongLong();
}

void GeneratePanel::generate() {
    if (!generate_button_->isEnabled()) return;
    const std::string style = style_box_->currentData().toString().toStdString();
    const int count = count_box_->value();
    generate_button_->setEnabled(false);
    status(u"Jestrel AI is writing..."_s);

    struct Written {
        std::vector<GeneratedJoke> batch;
        std::string error;
    };
    QPointer<GeneratePanel> self(this);
    runner().run(
        [pipeline = shared_pipeline(), style, count] {
            Written written{pipeline->generate_batch(style, count), {}};
            // Read right after the batch, so a later batch cannot replace it first.
            written.error = pipeline->engine().last_error();
            return written;
        },
        [self](Written written) {
            if (!self) return;
            self->generate_button_->setEnabled(true);
            self->results_->clear();
            int cleared = 0;
            for (const GeneratedJoke& entry : written.batch) {
                const QString verdict = entry.duplicate ? u"DUPLICATE"_s : verdict_of(entry.score);
                if (entry.score.approved() && !entry.duplicate) ++cleared;
                self->_add_item(u"["_s + QString::number(entry.score.total()) + u"/40 "_s + verdict + u"]  "_s +
                                    qs(entry.joke.text),
                                colour_of(entry.score, entry.duplicate), qs(entry.score.summary()), entry.joke_id,
                                detail_text(entry.score, qs(entry.joke.source)), false);
            }
            if (self->results_->count() > 0) self->results_->setCurrentRow(0);
            QString message = u"Wrote "_s + QString::number(written.batch.size()) + u" jokes, "_s +
                              QString::number(cleared) + u" cleared the Jestrel Reactor"_s;
            if (!written.error.empty()) message += u" - "_s + qs(written.error);
            self->status(message);
            self->on_change();
        },
        report_failure([this] { generate_button_->setEnabled(true); }));
}

void GeneratePanel::_add_item(const QString& label, const QString& colour, const QString& tool_tip,
                              std::optional<long long> joke_id, const QString& detail, bool on_top) {
    auto* item = new QListWidgetItem(label);
    item->setForeground(QColor(colour));
    item->setToolTip(tool_tip);
    item->setData(ID_ROLE, joke_id ? QVariant(static_cast<qlonglong>(*joke_id)) : QVariant());
    item->setData(DETAIL_ROLE, detail);
    if (on_top) {
        results_->insertItem(0, item);
        results_->setCurrentItem(item);
    } else {
        results_->addItem(item);
    }
}

void GeneratePanel::_show_selection(QListWidgetItem* current) {
    if (!current) {
        detail_->clear();
        _set_preview(std::nullopt);
        return;
    }
    detail_->setPlainText(current->data(DETAIL_ROLE).toString());
    const std::optional<long long> joke_id = selected_id();
    // A duplicate has no stored row and so no picture: clear the last joke's
    // picture rather than show it beside this one.
    std::optional<QString> image;
    if (joke_id) {
        guarded([&] {
            if (const auto row = pipeline().db().get_joke(*joke_id); row && row->image_path)
                image = qs(*row->image_path);
        });
    }
    _set_preview(image);
}

void GeneratePanel::_set_preview(const std::optional<QString>& path) {
    preview_path_ = path;
    const auto no_image = [this] {
        preview_->clear();
        preview_->setText(u"No image yet"_s);
    };
    if (!path || !QFileInfo(*path).isFile()) return no_image();
    QPixmap picture;
    if (!picture.load(*path) || picture.isNull()) return no_image();
    preview_->setPixmap(
        picture.scaled(PREVIEW_SIZE, PREVIEW_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void GeneratePanel::_open_preview() {
    if (!preview_path_) return;
    show_file(*preview_path_);
}

void GeneratePanel::_set_status(bool approve) {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) {
        status(u"Select a stored joke first"_s);
        return;
    }
    const long long id = *joke_id;
    if (!approve) {
        if (!guarded([&] { pipeline().reject(id); })) return;
        status(u"Joke "_s + joke_ref(id) + u" rejected"_s);
        on_change();
        return;
    }
    approve_button_->setEnabled(false);
    status(u"Approving joke "_s + joke_ref(id) + u"..."_s);
    QPointer<GeneratePanel> self(this);
    runner().run([pipeline = shared_pipeline(), id] { return pipeline->approve(id); },
                 [self, id](std::optional<GeneratedImage> image) {
                     if (!self) return;
                     self->approve_button_->setEnabled(true);
                     QString message = u"Joke "_s + joke_ref(id) + u" approved"_s;
                     if (image) {
                         self->_set_preview(path_text(image->path));
                         message += image->ai_generated() ? u" - Nano Banana 2 drew it"_s
                                                          : u" - used the text card"_s;
                     }
                     self->status(message);
                     self->on_change();
                 },
                 report_failure([this] { approve_button_->setEnabled(true); }));
}

void GeneratePanel::post_selected() {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) {
        status(u"Select a stored joke first"_s);
        return;
    }
    if (pipeline().social().enabled_platforms().empty()) {
        _error(u"No platforms enabled yet. Connect an account on the Connectors tab, then tick \"Enabled for "
               "posting\" for it on the Accounts tab."_s);
        return;
    }
    if (!confirm_live_post()) return;
    const long long id = *joke_id;
    post_button_->setEnabled(false);
    status(u"Posting joke "_s + joke_ref(id) + u"..."_s);
    QPointer<GeneratePanel> self(this);
    runner().run([pipeline = shared_pipeline(), id] { return pipeline->post_joke(id); },
                 [self](std::vector<PostResult> results) {
                     if (!self) return;
                     self->post_button_->setEnabled(true);
                     self->status(describe_results(results));
                     self->on_change();
                 },
                 report_failure([this] { post_button_->setEnabled(true); }), TaskRunner::Kind::Publishing);
}

void GeneratePanel::punch_up() {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) {
        status(u"Pick a joke first."_s);
        return;
    }
    const long long id = *joke_id;
    punch_up_button_->setEnabled(false);
    status(u"Punching up "_s + joke_ref(id) + u"..."_s);
    QPointer<GeneratePanel> self(this);
    runner().run([pipeline = shared_pipeline(), id] { return pipeline->punch_up(id); },
                 [self](PunchUpResult result) {
                     if (!self) return;
                     self->punch_up_button_->setEnabled(true);
                     if (result.stored()) {
                         self->_add_item(u"["_s + QString::number(result.score.total()) + u"/40 "_s +
                                             verdict_of(result.score) + u"] PUNCHED  "_s + qs(result.text),
                                         colour_of(result.score, false), qs(result.score.summary()), result.joke_id,
                                         detail_text(result.score, u"punch-up"_s), true);
                     }
                     self->status(describe_punch_up(result));
                     self->on_change();
                 },
                 report_failure([this] { punch_up_button_->setEnabled(true); }));
}

void GeneratePanel::_set_image_buttons_enabled(bool enabled) {
    cartoon_button_->setEnabled(enabled);
    photo_button_->setEnabled(enabled);
}

void GeneratePanel::make_image(const std::string& look) {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) {
        status(u"Pick a joke first."_s);
        return;
    }
    if (!pipeline().artist().is_configured()) {
        _error(u"AI images are not available in local-only mode. Use 'Make text card' instead."_s);
        return;
    }
    QString label = qs(look);
    for (const Look& entry : LOOKS)
        if (entry.key == look) label = qs(entry.label);
    const long long id = *joke_id;
    status(u"Nano Banana 2 is drawing ("_s + label + u")... this takes about 15 seconds."_s);
    _set_image_buttons_enabled(false);
    QPointer<GeneratePanel> self(this);
    runner().run([pipeline = shared_pipeline(), id, look] { return pipeline->generate_image(id, false, look); },
                 [self](GeneratedImage image) {
                     if (!self) return;
                     self->_set_image_buttons_enabled(true);
                     self->_set_preview(path_text(image.path));
                     if (image.ai_generated()) {
                         self->status((image.look == "photoreal" ? u"Photo"_s : u"Cartoon"_s) + u" ready: "_s +
                                      path_text(image.path));
                     } else {
                         self->status(u"Fell back to the text card - "_s + qs(image.note.value_or("")));
                     }
                 },
                 report_failure([this] { _set_image_buttons_enabled(true); }));
}

void GeneratePanel::make_card() {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) {
        status(u"Select a stored joke first"_s);
        return;
    }
    QString path;
    if (!guarded([&] { path = path_text(pipeline().render_card(*joke_id)); })) return;
    status(u"Joke card saved: "_s + path);
    show_file(path);
}

void GeneratePanel::post_by_hand() {
    const std::optional<long long> joke_id = selected_id();
    if (!joke_id) {
        status(u"Select a stored joke first"_s);
        return;
    }
    const long long id = *joke_id;
    by_hand_button_->setEnabled(false);
    status(u"Packaging joke "_s + joke_ref(id) + u"..."_s);
    QPointer<GeneratePanel> self(this);
    runner().run([pipeline = shared_pipeline(), id] { return pipeline->manual_post_kit(id); },
                 [self](ManualPostKit kit) {
                     if (!self) return;
                     self->by_hand_button_->setEnabled(true);
                     self->_set_preview(qs(kit.card_path));
                     self->_show_kit(kit);
                 },
                 report_failure([this] { by_hand_button_->setEnabled(true); }));
}

void GeneratePanel::_show_kit(const ManualPostKit& kit) {
    const QString caption = qs(kit.caption);
    const QString card = qs(kit.card_path);
    const bool copied = desktop().set_clipboard(caption);
    detail_->setPlainText((copied ? u"Caption copied to your clipboard:\n\n"_s : u"Caption (copy it from here):\n\n"_s) +
                          caption + u"\n\nCard: "_s + card);
    status((copied ? u"Caption copied - paste it into Instagram or TikTok. Card: "_s
                   : u"No clipboard: copy the caption from the details box. Card: "_s) +
           card);
    // A joke marked posted is never offered again, so it is only asked about
    // once the card was actually put in front of the user.
    if (!show_file(card)) return on_change();
    const bool posted = dialogs().question(
        this, u"Jestrel AI"_s,
        (copied ? u"Caption copied to your clipboard and the joke card is open.\n\n"_s
                : u"The joke card is open; copy the caption from the details box.\n\n"_s) +
            u"Paste it into Instagram, TikTok or anywhere else, then come back.\n\n"
            "Mark this joke as posted so Jestrel AI never repeats it?"_s);
    if (posted && guarded([&] { pipeline().mark_posted_by_hand(kit.joke_id); }))
        status(u"Joke #"_s + QString::number(kit.joke_id) + u" logged in History as posted by hand"_s);
    on_change();
}

}  // namespace jestrel::ui
