#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "jestrel/signin/oauth.h"
#include "jestrel/ui/panels/base_panel.h"
#include "jestrel/ui/panels/network_boxes.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace jestrel::ui {

// The "Connectors" tab: the redirect address to register, one box per network
// with its developer-app details, sign-in state and Connect / Test / Disconnect,
// and the image settings.
//
// Flows are built afresh for every action; everything the tab shows comes from
// the secret store and the settings. A sign-in waits for the browser on the task
// runner, with only its own Connect button disabled meanwhile.
class ConnectorsPanel : public BasePanel {
    Q_OBJECT
public:
    ConnectorsPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                    ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    // Stores the app details and the image settings. False when the step failed
    // (already reported).
    bool save();
    // Saves, then signs in to the platform in the browser on a background thread.
    // Hides QObject::connect inside this class, which therefore always names it
    // QObject::connect.
    void connect(const std::string& platform);
    // Erases the platform's stored sign-in; asks first when it is connected and
    // `confirm` is on.
    void disconnect(const std::string& platform, bool confirm = true);
    // Checks the platform's posting credentials with its connector.
    void test(const std::string& platform);
    void refresh() override;

    // Selects the item whose data is `wanted`, else the one whose data is
    // `fallback`, else the first.
    static void _select(QComboBox* box, const QString& wanted, const QString& fallback);

    QLineEdit* field(const std::string& secret_name) const;
    QLabel* state_line(const std::string& platform) const;
    QPushButton* connect_button(const std::string& platform) const;
    // The read-only field under the state line that holds the sign-in address
    // while a sign-in that could start no browser waits for it; hidden otherwise.
    QLineEdit* address_field(const std::string& platform) const;
    // For an https sign-in (Threads): the field for the address the browser
    // ended on, and the button that completes the waiting sign-in with it;
    // shown only while that sign-in waits. nullptr for other platforms.
    QLineEdit* paste_field(const std::string& platform) const;
    QPushButton* finish_button(const std::string& platform) const;
    QLineEdit* redirect_field() const { return redirect_; }
    QComboBox* mode_box() const { return mode_box_; }
    QComboBox* model_box() const { return model_box_; }
    QComboBox* size_box() const { return size_box_; }
    QComboBox* look_box() const { return look_box_; }
    QCheckBox* auto_image_box() const { return auto_image_; }

private:
    NetworkBox _platform_box(const std::string& platform, std::vector<std::string>& shown);
    void _copy_redirect();
    void _read_fields();
    // A sign-in ended either way: its Connect button works again and the
    // address to paste goes away.
    void _end_sign_in(const std::string& platform);
    // Hands the pasted address to the waiting sign-in; a refusal goes to the
    // state line.
    void _finish_with_pasted(const std::string& platform);

    std::vector<std::pair<std::string, QLineEdit*>> fields_;  // secret name -> field, in layout order
    std::map<std::string, QLabel*> states_;
    std::map<std::string, QLineEdit*> addresses_;
    std::map<std::string, QPushButton*> connect_buttons_;
    struct PasteRow {
        QWidget* row = nullptr;
        QLineEdit* field = nullptr;
        QPushButton* finish = nullptr;
        std::shared_ptr<PastedCallback> pasted;  // of the sign-in in progress
    };
    std::map<std::string, PasteRow> paste_rows_;
    // The platform whose sign-in just finished: its state line keeps the
    // result through the refreshes that follow it.
    std::optional<std::string> keep_state_;
    // Platforms whose sign-in is waiting for the browser: a refresh meanwhile
    // (another platform's save or sign-in) must not make them look idle.
    std::set<std::string> signing_in_;
    QLineEdit* redirect_ = nullptr;
    QComboBox* mode_box_ = nullptr;
    QComboBox* model_box_ = nullptr;
    QComboBox* size_box_ = nullptr;
    QComboBox* look_box_ = nullptr;
    QCheckBox* auto_image_ = nullptr;
};

}  // namespace jestrel::ui
