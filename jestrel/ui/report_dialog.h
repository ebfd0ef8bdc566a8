#pragma once

#include <QDialog>

#include "jestrel/ui/seams.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace jestrel::ui {

// Asks why a joke is reported: a reason from REPORT_REASONS, the joke text
// (read-only) and optional details.
class ReportIssueDialog : public QDialog {
    Q_OBJECT
public:
    explicit ReportIssueDialog(QWidget* parent = nullptr, const QString& joke_text = QString());

    // Read once the dialog was accepted. Hides QDialog::result(), which only
    // says how the dialog closed.
    ReportAnswer result() const;

    QComboBox* reason_box() const { return reason_; }
    QLineEdit* content_field() const { return content_; }
    QPlainTextEdit* details_box() const { return details_; }

private:
    QComboBox* reason_;
    QLineEdit* content_;
    QPlainTextEdit* details_;
};

}  // namespace jestrel::ui
