#include "jestrel/ui/report_dialog.h"

#include "jestrel/ui/qt_text.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "jestrel/ui/reporting.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

ReportIssueDialog::ReportIssueDialog(QWidget* parent, const QString& joke_text)
    : QDialog(parent), reason_(new QComboBox(this)), content_(new QLineEdit(joke_text, this)),
      details_(new QPlainTextEdit(this)) {
    setWindowTitle(u"Report generated content"_s);
    setModal(true);

    for (std::string_view reason : REPORT_REASONS)
        reason_->addItem(qs(reason));
    reason_->setCurrentIndex(0);
    content_->setReadOnly(true);
    content_->setCursorPosition(0);  // show the joke from its start, not its end
    details_->setMaximumHeight(120);
    details_->setPlaceholderText(u"Optional: describe what is wrong with this content."_s);
    // Tab moves on to the buttons instead of typing a tab into the details.
    details_->setTabChangesFocus(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Each row label is the buddy of its field, which gives the field its
    // accessible name.
    auto* form = new QFormLayout(this);
    form->addRow(u"Issue type:"_s, reason_);
    form->addRow(u"Generated content:"_s, content_);
    form->addRow(u"Details:"_s, details_);
    form->addRow(buttons);
}

ReportAnswer ReportIssueDialog::result() const {
    return {reason_->currentText(), details_->toPlainText().trimmed(), content_->text()};
}

}  // namespace jestrel::ui
