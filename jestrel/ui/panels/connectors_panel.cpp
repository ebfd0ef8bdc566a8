#include "jestrel/ui/panels/connectors_panel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "jestrel/core/branding.h"
#include "jestrel/core/config.h"
#include "jestrel/media/imagery.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/signin/account_status.h"
#include "jestrel/signin/oauth_flows.h"
#include "jestrel/social/connectors.h"
#include "jestrel/ui/task_runner.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

const std::map<std::string, QString>& notes() {
    static const std::map<std::string, QString> table = {
        {"twitter",
         u"Needs an X app with OAuth 2.0 and a Native/Public client. Posting is pay-per-use since Feb 2026."_s},
        {"facebook", u"One sign-in covers Facebook and Instagram - they share the Meta app and the Page token."_s},
        {"instagram",
         u"Connected by the Facebook sign-in. Your Instagram must be a Business or Creator account linked to the Page."_s},
        {"threads", u"Threads uses its own app under the same Meta developer account."_s},
        {"tiktok", QString()},
    };
    return table;
}

QPushButton* make_button(const QString& text, const QString& object_name = {}) {
    auto* button = new QPushButton(text);
    if (!object_name.isEmpty()) button->setObjectName(object_name);
    return button;
}

QString setting_text(const JestrelPipeline& pipeline, std::string_view key) {
    const Json value = pipeline.settings()->get(key);
    return value.is_string() ? qs(value.get<std::string>()) : QString();
}


}  // namespace

ConnectorsPanel::ConnectorsPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                                 ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    std::vector<QWidget*> order;
    QVBoxLayout* layout = scrollable(this, u"Connectors"_s);
    layout->addWidget(section_title(u"Connectors"_s));
    layout->addWidget(
        subtle(u"Click Connect, authorize in your browser, and Jestrel AI stores the token in your OS keyring. You "
               "create one developer app per network yourself - a desktop app has nowhere safe to keep a shared "
               "secret - but you only do that once."_s));

    // The address every developer app must allow, ready to copy.
    auto* redirect_box = new QGroupBox;
    auto* redirect_layout = new QVBoxLayout(redirect_box);
    redirect_layout->setContentsMargins(0, 0, 0, 0);
    auto* step = new QGroupBox(u"Step 1 - the redirect address your apps must allow"_s);
    auto* step_row = new QHBoxLayout(step);
    redirect_ = new QLineEdit(qs(redirect_uri()));
    redirect_->setReadOnly(true);
    redirect_->setCursorPosition(0);
    redirect_->setAccessibleName(step->title());
    auto* copy_button = make_button(u"Copy"_s);
    step_row->addWidget(redirect_, 1);
    step_row->addWidget(copy_button);
    redirect_layout->addWidget(step);
    const int port = QUrl(redirect_->text()).port();
    redirect_layout->addWidget(
        subtle(u"Paste this into Meta (App -> Facebook Login -> Settings -> Valid OAuth Redirect URIs) and X (App -> "
               "User authentication settings -> Callback URI). It has to match exactly, which is why the port is "
               "fixed. If another program already owns port "_s +
               QString::number(port) + u", set JESTREL_OAUTH_PORT and register the new address instead."_s));
    layout->addWidget(redirect_box);
    order.insert(order.end(), {redirect_, copy_button});
    QObject::connect(copy_button, &QPushButton::clicked, this, [this] { _copy_redirect(); });

    // The platform boxes, two per row.
    std::vector<std::string> shown;
    std::vector<NetworkBox> boxes;
    for (const std::string& platform : CONNECTOR_PLATFORMS) boxes.push_back(_platform_box(platform, shown));
    layout->addLayout(network_grid(boxes, order));

    // The image settings.
    auto* image_box = new QGroupBox(u"Funny images (Nano Banana 2)"_s);
    auto* form = new QFormLayout(image_box);
    mode_box_ = new QComboBox;
    mode_box_->addItem(u"AI image with your brand frame"_s, u"ai"_s);
    mode_box_->addItem(u"Classic text card"_s, u"card"_s);
    mode_box_->addItem(u"No image"_s, u"off"_s);
    model_box_ = new QComboBox;
    for (const ImageModel& model : IMAGE_MODELS) model_box_->addItem(qs(model.label), qs(model.id));
    size_box_ = new QComboBox;
    for (const ImageSize& size : IMAGE_SIZES) size_box_->addItem(qs(size.key), qs(size.key));
    look_box_ = new QComboBox;
    for (const Look& look : LOOKS) look_box_->addItem(qs(look.label), qs(look.key));
    form->addRow(u"Post images"_s, mode_box_);
    form->addRow(u"Model"_s, model_box_);
    form->addRow(u"Resolution"_s, size_box_);
    form->addRow(u"Default look"_s, look_box_);
    form->addRow(
        subtle(u"What gets drawn automatically - on approve, on schedule, and when you post by hand. The Generate "
               "tab's two buttons override it per joke, and both versions are kept once rendered."_s));
    auto_image_ = new QCheckBox(u"Draw the image as soon as I approve a joke"_s);
    form->addRow(auto_image_);
    form->addRow(subtle(u"Joke writing uses the local Ollama engine on this PC. Cloud image keys are not used."_s));
    auto* save_button = make_button(u"Save connector settings"_s, u"Primary"_s);
    form->addRow(save_button);
    layout->addWidget(image_box);
    layout->addStretch(1);
    order.insert(order.end(), {mode_box_, model_box_, size_box_, look_box_, auto_image_, save_button});
    QObject::connect(save_button, &QPushButton::clicked, this, [this] { save(); });

    const JestrelPipeline& p = this->pipeline();
    _select(mode_box_, setting_text(p, "image_mode"), u"ai"_s);
    _select(model_box_, setting_text(p, "image_model"), qs(DEFAULT_MODEL));
    _select(size_box_, setting_text(p, "image_size"), u"2K"_s);
    _select(look_box_, setting_text(p, "image_look"), qs(DEFAULT_LOOK));
    auto_image_->setChecked(switch_on(p.settings()->get("auto_image_on_approve")));

    set_reading_order(order);
    refresh();
}

NetworkBox ConnectorsPanel::_platform_box(const std::string& platform, std::vector<std::string>& shown) {
    const auto flow = build_flow(platform, pipeline().settings(), pipeline().secrets());
    const std::optional<std::string> blocked = flow->blocked_reason();
    const QString title = qs(platform_label(platform));
    NetworkBox box = network_box(title);

    if (blocked) {
        QLabel* reason = subtle(qs(*blocked));
        reason->setTextFormat(Qt::PlainText);
        reason->setStyleSheet(u"color: "_s + qs(brand::WARN_ORANGE) + u";"_s);
        box.form->addRow(reason);
    } else if (QString text = notes().at(platform); !text.isEmpty()) {
        if (flow->secure_redirect())
            text += u" Its app takes only https redirect addresses: register "_s + qs(flow->redirect_address()) +
                    u" there (Use cases -> Threads API -> Settings -> Redirect Callback URLs). "_s +
                    qs(SECURE_SIGN_IN_NOTE);
        box.form->addRow(subtle(text));
    }

    for (const CredentialField& entry : fields_for(OAUTH_FIELDS, platform)) {
        if (std::find(shown.begin(), shown.end(), entry.name) != shown.end()) continue;
        shown.push_back(entry.name);
        fields_.emplace_back(entry.name, add_secret_row(box, qs(entry.label)));
    }

    states_[platform] = add_state_row(box);
    // The address to paste when no browser could be started, on a row of its
    // own. A line field, not the label: an address has nowhere to wrap and
    // would widen the whole tab.
    auto* sign_in_row = new QHBoxLayout;
    auto* address = new QLineEdit;
    address->setReadOnly(true);
    address->setAccessibleName(title + u" sign-in address"_s);
    address->hide();
    addresses_[platform] = address;
    sign_in_row->addWidget(address, 1);
    box.form->addRow(sign_in_row);
    box.focusable.push_back(address);

    auto* buttons = new QHBoxLayout;
    auto* connect_button = make_button(u"Connect"_s, u"Primary"_s);
    connect_button->setEnabled(!blocked);
    connect_button->setAccessibleDescription(title);
    connect_buttons_[platform] = connect_button;
    buttons->addWidget(connect_button);
    box.focusable.push_back(connect_button);
    QObject::connect(connect_button, &QPushButton::clicked, this, [this, platform] { connect(platform); });
    if (!blocked) {
        auto* test_button = make_button(u"Test"_s);
        auto* disconnect_button = make_button(u"Disconnect"_s, u"Danger"_s);
        for (QPushButton* button : {test_button, disconnect_button}) {
            button->setAccessibleDescription(title);
            buttons->addWidget(button);
            box.focusable.push_back(button);
        }
        QObject::connect(test_button, &QPushButton::clicked, this, [this, platform] { test(platform); });
        QObject::connect(disconnect_button, &QPushButton::clicked, this, [this, platform] { disconnect(platform); });
    }
    buttons->addStretch(1);
    if (flow->secure_redirect()) {
        // Where the browser's address goes when the browser could not reach the
        // listener: beside the sign-in address, shown while the sign-in waits.
        PasteRow paste;
        paste.row = new QWidget;
        auto* row = new QHBoxLayout(paste.row);
        row->setContentsMargins(0, 0, 0, 0);
        paste.field = new QLineEdit;
        paste.field->setPlaceholderText(u"Paste the address your browser ended on"_s);
        paste.field->setAccessibleName(title + u" address the browser ended on"_s);
        paste.finish = make_button(u"Finish sign-in"_s);
        paste.finish->setAccessibleDescription(title);
        row->addWidget(paste.field, 1);
        row->addWidget(paste.finish);
        paste.row->hide();
        QObject::connect(paste.finish, &QPushButton::clicked, this, [this, platform] { _finish_with_pasted(platform); });
        QObject::connect(paste.field, &QLineEdit::returnPressed, this, [this, platform] { _finish_with_pasted(platform); });
        box.form->addRow(paste.row);
        box.focusable.push_back(paste.field);
        box.focusable.push_back(paste.finish);
        paste_rows_[platform] = std::move(paste);
    }
    box.form->addRow(buttons);
    return box;
}

void ConnectorsPanel::_select(QComboBox* box, const QString& wanted, const QString& fallback) {
    int index = box->findData(wanted);
    if (index < 0) index = box->findData(fallback);
    box->setCurrentIndex(std::max(index, 0));
}

QLineEdit* ConnectorsPanel::field(const std::string& secret_name) const { return widget_for(fields_, secret_name); }

QLabel* ConnectorsPanel::state_line(const std::string& platform) const { return widget_for(states_, platform); }

QLineEdit* ConnectorsPanel::address_field(const std::string& platform) const {
    return widget_for(addresses_, platform);
}

QLineEdit* ConnectorsPanel::paste_field(const std::string& platform) const {
    const auto it = paste_rows_.find(platform);
    return it == paste_rows_.end() ? nullptr : it->second.field;
}

QPushButton* ConnectorsPanel::finish_button(const std::string& platform) const {
    const auto it = paste_rows_.find(platform);
    return it == paste_rows_.end() ? nullptr : it->second.finish;
}

void ConnectorsPanel::_finish_with_pasted(const std::string& platform) {
    const auto it = paste_rows_.find(platform);
    if (it == paste_rows_.end() || !it->second.pasted) return;
    // Quick: it only hands the address to the waiting sign-in, whose own thread
    // then exchanges the code and reports back as a browser's return would.
    const std::optional<std::string> refused = it->second.pasted->deliver(it->second.field->text().toStdString());
    if (refused) states_.at(platform)->setText(qs(*refused));
}

QPushButton* ConnectorsPanel::connect_button(const std::string& platform) const {
    const auto it = connect_buttons_.find(platform);
    return it == connect_buttons_.end() ? nullptr : it->second;
}

void ConnectorsPanel::_copy_redirect() {
    const QString text = redirect_->text();
    if (!desktop().set_clipboard(text)) {
        status(u"There is no clipboard here: select the address and copy it by hand."_s);
        return;
    }
    status(u"Copied "_s + text + u" - paste it into your developer app settings."_s);
}

void ConnectorsPanel::_read_fields() {
    const SecretStore& secrets = *pipeline().secrets();
    for (const auto& [name, edit] : fields_) {
        const std::string value = secrets.get(name);
        // A refresh comes whenever any background task ends; a key the user is
        // typing and has not saved yet is theirs, not the store's.
        if (!edit->isModified()) edit->setText(qs(value));
        edit->setPlaceholderText(value.empty() ? u"not set"_s : u"saved"_s);
    }
}

bool ConnectorsPanel::save() {
    const bool saved = guarded([this] {
        SecretStore& secrets = *pipeline().secrets();
        for (const auto& [name, edit] : fields_) {
            secrets.set(name, edit->text().toStdString());
            edit->setModified(false);
        }
        Settings record(*pipeline().settings()->current());
        record.set("image_mode", mode_box_->currentData().toString().toStdString());
        record.set("image_model", model_box_->currentData().toString().toStdString());
        record.set("image_size", size_box_->currentData().toString().toStdString());
        record.set("image_look", look_box_->currentData().toString().toStdString());
        record.set("auto_image_on_approve", auto_image_->isChecked());
        record.save();
        pipeline().reload_settings();
    });
    if (!saved) return false;
    status(u"Connector settings saved."_s);
    refresh();
    on_change();
    return true;
}

void ConnectorsPanel::refresh() {
    guarded([this] {
        _read_fields();
        for (const std::string& platform : CONNECTOR_PLATFORMS) {
            if (platform == keep_state_ || signing_in_.contains(platform)) continue;
            const auto flow = build_flow(platform, pipeline().settings(), pipeline().secrets());
            states_.at(platform)->setText(qs(connection_state(*flow)));
        }
    });
}

void ConnectorsPanel::connect(const std::string& platform) {
    if (signing_in_.contains(platform)) return;
    // The flow reads the app details from the store, so what is typed counts.
    if (!save()) return;
    QPushButton* button = connect_buttons_.at(platform);
    QString opening = u"Opening your browser - authorize there, then come back."_s;
    std::shared_ptr<PastedCallback> pasted;
    if (const auto paste = paste_rows_.find(platform); paste != paste_rows_.end()) {
        opening += u" "_s + qs(SECURE_SIGN_IN_NOTE) +
                   u" If the browser cannot reach Jestrel AI, paste the address it ended on below."_s;
        pasted = std::make_shared<PastedCallback>();
        paste->second.pasted = pasted;
        paste->second.field->clear();
        paste->second.row->show();
    }
    states_.at(platform)->setText(opening);
    button->setEnabled(false);
    signing_in_.insert(platform);

    QPointer<ConnectorsPanel> self(this);
    // With no browser to open, the sign-in waits for its address to be pasted
    // into one by hand: show it under the state line, ready to select.
    // Posted through the application object, which outlives every panel, so the
    // task thread never touches the panel's guard while the panel may be going.
    PasteAddress show_address = [self, platform](const std::string& url) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, platform, url] {
                if (!self || !self->signing_in_.contains(platform)) return;
                self->states_.at(platform)->setText(qs(std::string(NO_BROWSER_MESSAGE)));
                QLineEdit* address = self->addresses_.at(platform);
                address->setText(qs(url));
                address->setCursorPosition(0);
                address->show();
            },
            Qt::QueuedConnection);
    };
    runner().run(
        [settings = pipeline().settings(), secrets = pipeline().secrets(), platform, show_address, pasted] {
            auto flow = build_flow(platform, settings, secrets);
            flow->set_paste_address(show_address);
            flow->set_pasted_callback(pasted);
            return flow->connect();
        },
        [self, platform](ConnectResult result) {
            if (!self) return;
            self->_end_sign_in(platform);
            const QString text = qs(result.describe());
            self->guarded([&] { self->pipeline().reload_settings(); });
            self->status(qs(platform_label(platform)) + u": "_s + text);
            self->keep_state_ = platform;
            self->refresh();
            self->states_.at(platform)->setText(text);
            self->on_change();
            self->keep_state_.reset();
        },
        [self, platform](const std::string& message) {
            if (!self) return;
            self->_end_sign_in(platform);
            self->states_.at(platform)->setText(u"Not connected - "_s + qs(message));
            self->status(qs(platform_label(platform)) + u" sign-in failed"_s);
        });
}

void ConnectorsPanel::_end_sign_in(const std::string& platform) {
    connect_buttons_.at(platform)->setEnabled(true);
    signing_in_.erase(platform);
    addresses_.at(platform)->hide();
    addresses_.at(platform)->clear();
    if (const auto paste = paste_rows_.find(platform); paste != paste_rows_.end()) {
        paste->second.row->hide();
        paste->second.field->clear();
        paste->second.pasted.reset();
    }
}

void ConnectorsPanel::disconnect(const std::string& platform, bool confirm) {
    const QString label = qs(platform_label(platform));
    std::unique_ptr<ConnectFlow> flow;
    bool connected = false;
    if (!guarded([&] {
            flow = build_flow(platform, pipeline().settings(), pipeline().secrets());
            connected = flow->is_connected();
        }))
        return;
    if (confirm && connected &&
        !dialogs().question(this, u"Jestrel AI"_s,
                            u"Disconnect "_s + label +
                                u"?\n\nThis erases the stored tokens from your keyring. There is no undo - you would "
                                "have to sign in again to post to it."_s)) {
        status(label + u" left connected."_s);
        return;
    }
    if (!guarded([&] {
            flow->disconnect();
            pipeline().reload_settings();
        }))
        return;
    status(u"Disconnected "_s + label + u"."_s);
    refresh();
    on_change();
}

void ConnectorsPanel::test(const std::string& platform) {
    if (!pipeline().social().connectors.contains(platform)) return;
    states_.at(platform)->setText(u"Testing..."_s);
    QPointer<ConnectorsPanel> self(this);
    runner().run([pipeline = shared_pipeline(), platform] { return pipeline->social().connector(platform).verify(); },
                 [self, platform](PostResult result) {
                     if (!self) return;
                     QString text;
                     if (result.success) {
                         text = u"Connected"_s;
                         if (result.remote_id && !result.remote_id->empty()) text += u" as "_s + qs(*result.remote_id);
                     } else {
                         text = u"Failed: "_s + qs(result.error.value_or(std::string()));
                     }
                     self->states_.at(platform)->setText(text);
                 },
                 [self, platform](const std::string& message) {
                     if (!self) return;
                     self->states_.at(platform)->setText(u"Failed: "_s + qs(message));
                 });
}

}  // namespace jestrel::ui
