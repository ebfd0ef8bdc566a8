#include "jestrel/ui/terms_dialog.h"

#include "jestrel/ui/qt_text.h"

#include <system_error>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "jestrel/core/branding.h"
#include "jestrel/core/fileio.h"
#include "jestrel/ui/theme.h"

using namespace Qt::StringLiterals;

namespace jestrel::ui {

namespace {


}  // namespace

TermsDialog::TermsDialog(std::filesystem::path marker, std::string fingerprint, QWidget* parent)
    : QDialog(parent), marker_(std::move(marker)), fingerprint_(std::move(fingerprint)) {
    setWindowTitle(qs(brand::APP_NAME) + u" \u2014 Terms of Use"_s);
    setModal(true);
    resize(560, 460);
    // The first thing a new user sees wears the window's theme, not the toolkit's default.
    setStyleSheet(STYLESHEET());

    auto* layout = new QVBoxLayout(this);
    heading_ = new QLabel(u"Before you continue"_s);
    heading_->setStyleSheet(u"font-size: 16px; font-weight: bold;"_s);
    layout->addWidget(heading_);

    body_ = new QPlainTextEdit;
    body_->setReadOnly(true);
    body_->setPlainText(qs(TERMS_TEXT));
    body_->setAccessibleName(u"Terms of use"_s);
    layout->addWidget(body_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    exit_ = new QPushButton(u"Exit"_s);
    agree_ = new QPushButton(u"I Understand and Agree"_s);
    agree_->setDefault(true);
    buttons->addWidget(exit_);
    buttons->addWidget(agree_);
    layout->addLayout(buttons);

    connect(exit_, &QPushButton::clicked, this, &TermsDialog::reject);
    connect(agree_, &QPushButton::clicked, this, &TermsDialog::_agree);
}

void TermsDialog::_agree() {
    accepted_terms = true;
    // A marker that cannot be written costs the user only the question at the
    // next start; the agreement given now still holds for this run.
    std::error_code ec;
    std::filesystem::create_directories(marker_.parent_path(), ec);
    try {
        write_file_atomically(marker_, fingerprint_);
    } catch (const std::exception& e) {
        qWarning("Could not remember the terms agreement: %s", e.what());
    }
    accept();
}

// Exit, Escape and the window's close control all end up here.
void TermsDialog::reject() {
    accepted_terms = false;
    QDialog::reject();
}

}  // namespace jestrel::ui
