#include "jestrel/ui/report_dialog.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace jestrel::ui {

ReportIssueDialog::ReportIssueDialog(QWidget* parent, const QString& joke_text)
    : QDialog(parent), reason_(new QComboBox(this)), content_(new QLineEdit(joke_text, this)),
      details_(new QPlainTextEdit(this)) {}

ReportAnswer ReportIssueDialog::result() const { return {}; }

}  // namespace jestrel::ui
