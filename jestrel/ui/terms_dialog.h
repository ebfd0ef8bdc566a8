#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace jestrel::ui {

// What the dialog says: a summary of the terms, not the document itself.
// UTF-8; each paragraph is one line.
inline constexpr std::string_view TERMS_TEXT =
    "Jestrel AI writes jokes and social content using AI. The built-in scoring filter is a best-effort "
    "brand-safety check, not a guarantee \u2014 you are responsible for reviewing every joke, card, and clip "
    "before it is posted or scheduled.\n"
    "\n"
    "Joke writing can run on a free local engine (Ollama) on this PC. An OpenAI or Anthropic key is optional. "
    "If you add a cloud key, those requests go to that provider on your account.\n"
    "\n"
    "Automated posting is only used on platforms/account types that allow it. Personal accounts on platforms "
    "that restrict automation route to a manual \"post by hand\" step instead. You are responsible for your own "
    "compliance with each platform's terms of service.\n"
    "\n"
    "Social account credentials are stored locally on this machine and are never sent to Orbenvale. \"Dry run\" "
    "mode is on by default and posts nothing until you turn it off.\n"
    "\n"
    "This software is provided as-is, with no warranty, and Orbenvale is not liable for any loss arising from "
    "its use.\n"
    "\n"
    "See TERMS_OF_USE.md and PRIVACY.md in the application folder.";

// The terms-of-use gate's dialog. "I Understand and Agree" records the
// agreement by writing `fingerprint` to `marker` (creating its folder); "Exit",
// Escape and the window's close control decline and write nothing. Until the
// user agrees, nothing of the application folder is touched.
class TermsDialog : public QDialog {
    Q_OBJECT
public:
    TermsDialog(std::filesystem::path marker, std::string fingerprint, QWidget* parent = nullptr);

    // Which way the dialog was closed; false until the user agrees.
    bool accepted_terms = false;

    QLabel* heading() const { return heading_; }
    QPlainTextEdit* body() const { return body_; }
    QPushButton* exit_button() const { return exit_; }
    QPushButton* agree_button() const { return agree_; }

public Q_SLOTS:
    void reject() override;

private:
    void _agree();

    std::filesystem::path marker_;
    std::string fingerprint_;
    QLabel* heading_ = nullptr;
    QPlainTextEdit* body_ = nullptr;
    QPushButton* exit_ = nullptr;
    QPushButton* agree_ = nullptr;
};

}  // namespace jestrel::ui
