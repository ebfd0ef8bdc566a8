#include "jestrel/ui/panels/accounts_panel.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "jestrel/core/config.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/social/connectors.h"
#include "jestrel/ui/panels/network_boxes.h"
#include "jestrel/ui/task_runner.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

struct Brain {
    QString text;
    QString value;
};

const std::vector<Brain>& brains() {
    static const std::vector<Brain> table = {
        {u"Auto (local Ollama if running, otherwise your key)"_s, u"auto"_s},
        {u"Local Ollama (free, no key)"_s, u"ollama"_s},
        {u"OpenAI (your key — optional)"_s, u"openai"_s},
        {u"Anthropic (your key — optional)"_s, u"anthropic"_s},
        {u"Offline writers' room"_s, u"offline"_s},
    };
    return table;
}

QStringList joined_names(const std::vector<std::string>& names) {
    QStringList list;
    for (const std::string& name : names) list << qs(name);
    return list;
}

QString file_name_of(const QString& path) {
    return qs(std::filesystem::path(path.toStdString()).filename().string());
}

}  // namespace

AccountsPanel::AccountsPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                             ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    std::vector<QWidget*> order;
    QVBoxLayout* layout = scrollable(this, u"Connect Accounts"_s);
    layout->addWidget(section_title(u"Connect Accounts"_s));
    layout->addWidget(
        subtle(u"Social keys are stored in your OS keyring (or a private file in your home folder). The joke brain "
               "defaults to free local Ollama. Your own OpenAI or Anthropic key is optional and is never required to "
               "use the app."_s));

    const Json enabled_setting = this->pipeline().settings()->get("enabled_platforms");
    auto is_enabled = [&](const std::string& platform) {
        if (!enabled_setting.is_array()) return false;
        for (const Json& item : enabled_setting)
            if (item.is_string() && item.get<std::string>() == platform) return true;
        return false;
    };

    std::vector<NetworkBox> boxes;
    for (const std::string& platform : PLATFORMS) {
        const QString title = qs(platform_label(platform));
        NetworkBox box = network_box(title);
        auto* enabled = new QCheckBox(u"Enabled for posting"_s);
        enabled->setChecked(is_enabled(platform));
        enabled->setAccessibleDescription(title);
        enabled_[platform] = enabled;
        box.form->addRow(enabled);
        box.focusable.push_back(enabled);

        for (const CredentialField& entry : fields_for(PLATFORM_FIELDS, platform))
            fields_.emplace_back(entry.name, add_secret_row(box, qs(entry.label)));

        states_[platform] = add_state_row(box);
        auto* test_button = new QPushButton(u"Test "_s + title);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(test_button);
        buttons->addStretch(1);
        box.form->addRow(buttons);
        box.focusable.push_back(test_button);
        connect(test_button, &QPushButton::clicked, this, [this, platform] { test(platform); });
        boxes.push_back(box);
    }
    layout->addLayout(network_grid(boxes, order));

    auto* brain_group = new QGroupBox(u"Local joke brain"_s);
    auto* form = new QFormLayout(brain_group);
    brain_box_ = new QComboBox;
    for (const Brain& brain : brains()) brain_box_->addItem(brain.text, brain.value);
    const Json provider = this->pipeline().settings()->get("ai_provider");
    const int index = provider.is_string() ? brain_box_->findData(qs(provider.get<std::string>())) : -1;
    brain_box_->setCurrentIndex(index < 0 ? 0 : index);
    form->addRow(u"Joke brain"_s, brain_box_);
    punch_up_ = new QCheckBox(u"Punch-up pass: write extra drafts, keep and sharpen the best"_s);
    punch_up_->setToolTip(u"Comedy is rewriting. Uses one extra local or cloud call per batch."_s);
    punch_up_->setChecked(switch_on(this->pipeline().settings()->get("punch_up", true)));
    form->addRow(punch_up_);
    form->addRow(subtle(u"Optional keys below are yours. Leave them blank to stay on the free local engine. If you add "
                        "a key, you pay that provider, not Jestrel AI."_s));
    order.insert(order.end(), {brain_box_, punch_up_});
    for (const CredentialField& entry : AI_FIELDS) {
        auto* edit = new QLineEdit;
        edit->setEchoMode(QLineEdit::Password);
        form->addRow(qs(entry.label), edit);
        fields_.emplace_back(entry.name, edit);
        ai_names_.push_back(entry.name);
        order.push_back(edit);
    }
    layout->addWidget(brain_group);

    auto* buttons = new QHBoxLayout;
    auto* save_button = new QPushButton(u"Save credentials"_s);
    save_button->setObjectName(u"Primary"_s);
    auto* test_all_button = new QPushButton(u"Test all enabled"_s);
    auto* import_button = new QPushButton(u"Import keys from file..."_s);
    auto* scan_button = new QPushButton(u"Scan Documents for keys"_s);
    for (QPushButton* button : {save_button, test_all_button, import_button, scan_button}) {
        buttons->addWidget(button);
        order.push_back(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addStretch(1);
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    connect(test_all_button, &QPushButton::clicked, this, [this] { test_all(); });
    connect(import_button, &QPushButton::clicked, this, [this] { import_from_file(); });
    connect(scan_button, &QPushButton::clicked, this, [this] { scan_for_keys(); });

    set_reading_order(order);
    guarded([this] { _read_fields(true); });
}

QLineEdit* AccountsPanel::field(const std::string& secret_name) const { return widget_for(fields_, secret_name); }

QCheckBox* AccountsPanel::enabled_box(const std::string& platform) const { return widget_for(enabled_, platform); }

QLabel* AccountsPanel::state_line(const std::string& platform) const { return widget_for(states_, platform); }

void AccountsPanel::_read_fields(bool optional_ai) {
    const SecretStore& secrets = *pipeline().secrets();
    for (const auto& [name, edit] : fields_) {
        const std::string value = secrets.get(name);
        // A refresh comes whenever any background task ends; a key the user is
        // typing and has not saved yet is theirs, not the store's.
        if (!edit->isModified()) edit->setText(qs(value));
        const bool ai = optional_ai && std::find(ai_names_.begin(), ai_names_.end(), name) != ai_names_.end();
        if (ai)
            edit->setPlaceholderText(value.empty() ? u"optional — not required"_s : u"optional — saved"_s);
        else
            edit->setPlaceholderText(value.empty() ? u"not set"_s : u"saved"_s);
    }
}

void AccountsPanel::refresh_fields() { _read_fields(false); }

void AccountsPanel::refresh() {
    guarded([this] { _read_fields(true); });
}

void AccountsPanel::save() {
    std::vector<std::string> enabled;
    const bool saved = guarded([&] {
        SecretStore& secrets = *pipeline().secrets();
        for (const auto& [name, edit] : fields_) {
            secrets.set(name, edit->text().toStdString());
            edit->setModified(false);
        }
        Json platforms = Json::array();
        for (const std::string& platform : PLATFORMS) {
            if (!enabled_.at(platform)->isChecked()) continue;
            enabled.push_back(platform);
            platforms.push_back(platform);
        }
        Settings record(*pipeline().settings()->current());
        record.set("enabled_platforms", platforms);
        record.set("ai_provider", brain_box_->currentData().toString().toStdString());
        record.set("punch_up", punch_up_->isChecked());
        record.save();
        pipeline().reload_settings();
        refresh_fields();
    });
    if (!saved) return;
    status(u"Credentials saved. Enabled: "_s + (enabled.empty() ? u"none"_s : joined_names(enabled).join(u", "_s)));
    on_change();
}

void AccountsPanel::test(const std::string& platform) {
    QLabel* state = states_.at(platform);
    state->setText(u"Testing..."_s);
    QPointer<AccountsPanel> self(this);
    runner().run([pipeline = shared_pipeline(), platform] { return pipeline->social().connector(platform).verify(); },
                 [self, platform](PostResult result) {
                     if (!self) return;
                     if (!result.success) {
                         self->states_.at(platform)->setText(u"Failed: "_s + qs(result.error.value_or(std::string())));
                         return;
                     }
                     QString as;
                     if (result.remote_id && !result.remote_id->empty()) as = u" as "_s + qs(*result.remote_id);
                     self->states_.at(platform)->setText(u"Connected"_s + as);
                     self->status(qs(platform_label(platform)) + u" connected"_s + as);
                 },
                 [self, platform](const std::string& message) {
                     if (!self) return;
                     self->states_.at(platform)->setText(u"Failed: "_s + qs(message));
                 });
}

void AccountsPanel::test_all() {
    for (const std::string& platform : PLATFORMS)
        if (enabled_.at(platform)->isChecked()) test(platform);
}

void AccountsPanel::import_from_file() {
    const QString path = dialogs().open_file(this, u"Choose a file with your API keys"_s,
                                             u"Key files (*.env *.txt *.json);;All files (*)"_s);
    if (path.isEmpty()) return;
    std::vector<std::string> names;
    if (!guarded([&] { names = pipeline().secrets()->import_file(std::filesystem::path(path.toStdString())); }))
        return;
    _take_stored(names);
    const QString file = file_name_of(path);
    if (names.empty()) {
        status(u"No recognised social keys in "_s + file + u"."_s);
        return;
    }
    _imported(u"Imported "_s + QString::number(names.size()) + u" key(s) from "_s + file + u": "_s +
                         joined_names(names).join(u", "_s));
}

void AccountsPanel::scan_for_keys() {
    std::vector<std::string> names;
    if (!guarded([&] { names = pipeline().secrets()->autoload(); })) return;
    _take_stored(names);
    if (names.empty()) {
        status(u"No new keys found in your Documents, Desktop or home folder."_s);
        return;
    }
    _imported(u"Found and saved: "_s + joined_names(names).join(u", "_s));
}

void AccountsPanel::_take_stored(const std::vector<std::string>& names) {
    // What was just imported replaces what was typed into those fields.
    for (const auto& [name, edit] : fields_)
        if (std::find(names.begin(), names.end(), name) != names.end()) edit->setModified(false);
}

void AccountsPanel::_imported(const QString& message) {
    if (!guarded([this] {
            refresh_fields();
            pipeline().reload_settings();
        }))
        return;
    status(message);
    on_change();
}

}  // namespace jestrel::ui
