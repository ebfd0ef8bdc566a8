#pragma once

#include <map>
#include <string>
#include <vector>

#include "jestrel/ui/panels/base_panel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace jestrel::ui {

// The "Accounts" tab: the raw keys and tokens posting and the cloud services
// use, which platforms take part in posting, and the joke writer.
//
// The fields mirror the secret store: they are re-read whenever the tab is
// shown, so a sign-in or disconnect on the Connectors tab is never undone by a
// later "Save credentials" writing back stale copies. The enabled boxes and the
// writer choice are only written by this tab and are left as the user set them.
class AccountsPanel : public BasePanel {
    Q_OBJECT
public:
    AccountsPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                  ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    void save();
    // Checks one platform's credentials with its connector, in the background.
    void test(const std::string& platform);
    // Tests every platform whose box is checked on screen, saved or not.
    void test_all();
    void import_from_file();
    void scan_for_keys();
    // Re-reads every field after this tab stored values ("saved" / "not set").
    void refresh_fields();
    void refresh() override;

    QLineEdit* field(const std::string& secret_name) const;
    QCheckBox* enabled_box(const std::string& platform) const;
    QLabel* state_line(const std::string& platform) const;
    QComboBox* brain_box() const { return brain_box_; }
    QCheckBox* punch_up_box() const { return punch_up_; }

private:
    // Fills the fields from the store; AI fields get their "optional"
    // placeholders when `optional_ai` is on.
    void _read_fields(bool optional_ai);
    // After an import or a scan stored something: re-read, reload, report.
    void _imported(const QString& message);
    void _take_stored(const std::vector<std::string>& names);

    std::vector<std::pair<std::string, QLineEdit*>> fields_;  // secret name -> field, in layout order
    std::vector<std::string> ai_names_;
    std::map<std::string, QCheckBox*> enabled_;
    std::map<std::string, QLabel*> states_;
    QComboBox* brain_box_ = nullptr;
    QCheckBox* punch_up_ = nullptr;
};

}  // namespace jestrel::ui
