#include "jestrel/ui/seams.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>

#include "jestrel/ui/panels/base_panel.h"
#include "jestrel/ui/report_dialog.h"

namespace jestrel::ui {

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

bool QtDialogs::question(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

QString QtDialogs::open_file(QWidget* parent, const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

std::optional<ReportAnswer> QtDialogs::report(QWidget* parent, const QString& joke_text) {
    ReportIssueDialog dialog(parent, joke_text);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.result();
}

bool SystemDesktop::open_path(const QString& path) { return ui::open_path(path); }

bool SystemDesktop::set_clipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(text);
    return true;
}

}  // namespace jestrel::ui
