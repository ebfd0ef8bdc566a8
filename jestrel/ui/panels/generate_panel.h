#pragma once

#include <optional>
#include <string>

#include <QLabel>

#include "jestrel/ui/panels/base_panel.h"

class QComboBox;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace jestrel {
struct ManualPostKit;
}

namespace jestrel::ui {

// The picture beside the detail box: a press (or Space/Enter when it has the
// focus) asks to open the full-size file.
class PreviewLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

Q_SIGNALS:
    void activated();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The "Generate" tab: write a batch, read each verdict, act on the selected joke.
//
// The list holds the newest batch only (a punched-up rewrite goes on top). Each
// row keeps the stored joke id under Qt::UserRole (null for a duplicate that was
// not stored) and its detail text under Qt::UserRole + 1; the selected joke is
// always the list's current row. Every slow step runs on the task runner, and
// its callback uses the joke id captured at the click.
class GeneratePanel : public BasePanel {
    Q_OBJECT
public:
    GeneratePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                  ChangeCallback on_change, Seams seams = {}, QWidget* parent = nullptr);

    // Writes a batch in the chosen style; does nothing while one is being written.
    void generate();
    void post_selected();
    void punch_up();
    void make_image(const std::string& look = "cartoon");
    void make_card();
    void post_by_hand();

    // The current row's stored joke id; none without a row or for a duplicate.
    std::optional<long long> selected_id() const;
    // The file the preview stands for (kept even when it cannot be shown).
    const std::optional<QString>& preview_path() const { return preview_path_; }

    QComboBox* style_box() const { return style_box_; }
    QSpinBox* count_box() const { return count_box_; }
    QListWidget* results_list() const { return results_; }
    QPlainTextEdit* detail_box() const { return detail_; }
    QLabel* preview_label() const { return preview_; }
    QPushButton* generate_button() const { return generate_button_; }
    QPushButton* approve_button() const { return approve_button_; }
    QPushButton* reject_button() const { return reject_button_; }
    QPushButton* punch_up_button() const { return punch_up_button_; }
    QPushButton* post_button() const { return post_button_; }
    QPushButton* card_button() const { return card_button_; }
    QPushButton* cartoon_button() const { return cartoon_button_; }
    QPushButton* photo_button() const { return photo_button_; }
    QPushButton* by_hand_button() const { return by_hand_button_; }
    QPushButton* report_button() const { return report_button_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _set_status(bool approve);
    void _set_preview(const std::optional<QString>& path);
    void _add_item(const QString& label, const QString& colour, const QString& tool_tip,
                   std::optional<long long> joke_id, const QString& detail, bool on_top);
    void _show_selection(QListWidgetItem* current);
    void _show_kit(const ManualPostKit& kit);
    void _open_preview();
    void _set_image_buttons_enabled(bool enabled);

    QComboBox* style_box_ = nullptr;
    QSpinBox* count_box_ = nullptr;
    QPushButton* generate_button_ = nullptr;
    QListWidget* results_ = nullptr;
    QPushButton* approve_button_ = nullptr;
    QPushButton* reject_button_ = nullptr;
    QPushButton* punch_up_button_ = nullptr;
    QPushButton* post_button_ = nullptr;
    QPushButton* card_button_ = nullptr;
    QPushButton* cartoon_button_ = nullptr;
    QPushButton* photo_button_ = nullptr;
    QPushButton* by_hand_button_ = nullptr;
    QPushButton* report_button_ = nullptr;
    QPlainTextEdit* detail_ = nullptr;
    PreviewLabel* preview_ = nullptr;
    std::optional<QString> preview_path_;
};

}  // namespace jestrel::ui
