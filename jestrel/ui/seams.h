#pragma once

#include <memory>
#include <optional>

#include <QString>

class QWidget;

namespace jestrel::ui {

// What the report dialog hands back once the user pressed OK.
struct ReportAnswer {
    QString reason;
    QString details;    // trimmed
    QString joke_text;
};

// Every modal box and file dialog of the window goes through this interface,
// so tests answer them instead of blocking on a nested event loop.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    // A Yes/No question with No as the default button, so Enter never erases or
    // publishes anything; true for Yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    // The chosen file, or an empty text when the user cancelled.
    virtual QString open_file(QWidget* parent, const QString& title, const QString& filter) = 0;
    // The report dialog; nothing when it was cancelled or closed.
    virtual std::optional<ReportAnswer> report(QWidget* parent, const QString& joke_text) = 0;
};

// The desktop around the window: the default viewer and the clipboard.
class Desktop {
public:
    virtual ~Desktop() = default;
    // Hands a file to the default viewer and returns at once; false when no
    // viewer could be started.
    virtual bool open_path(const QString& path) = 0;
    // Puts text on the clipboard; false when there is no clipboard.
    virtual bool set_clipboard(const QString& text) = 0;
};

// The real message boxes, file dialogs and report dialog.
class QtDialogs : public Dialogs {
public:
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    QString open_file(QWidget* parent, const QString& title, const QString& filter) override;
    std::optional<ReportAnswer> report(QWidget* parent, const QString& joke_text) override;
};

// The real viewer (xdg-open, `open` on macOS, the shell on Windows) and clipboard.
class SystemDesktop : public Desktop {
public:
    bool open_path(const QString& path) override;
    bool set_clipboard(const QString& text) override;
};

// What the window remembers for as long as it is open, shared by its panels.
struct Session {
    // The first real post from the window names its networks and asks; once
    // the user said yes, later posts in the session go without asking.
    bool live_posting_confirmed = false;
};

// What is handed to the window and every panel.
struct Seams {
    std::shared_ptr<Dialogs> dialogs = std::make_shared<QtDialogs>();
    std::shared_ptr<Desktop> desktop = std::make_shared<SystemDesktop>();
    std::shared_ptr<Session> session = std::make_shared<Session>();
};

}  // namespace jestrel::ui
