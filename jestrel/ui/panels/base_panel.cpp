#include "jestrel/ui/panels/base_panel.h"

#include <exception>

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>
#if defined(Q_OS_WIN)
#include <QDesktopServices>
#include <QUrl>
#endif

#include "jestrel/pipeline/pipeline.h"
#include "jestrel/social/connectors.h"
#include "jestrel/ui/reporting.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

QLabel* section_title(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(u"SectionTitle"_s);
    return label;
}

QLabel* subtle(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(u"Subtle"_s);
    // Notes may carry a service's words (a Page name, an error): shown as
    // written, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QVBoxLayout* scrollable(QWidget* panel, const QString& name) {
    auto* outer = new QVBoxLayout(panel);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* area = new QScrollArea;
    area->setAccessibleName(name);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    auto* body = new QWidget;
    area->setWidget(body);
    outer->addWidget(area);
    return new QVBoxLayout(body);
}

bool open_path(const QString& path) {
#if defined(Q_OS_MACOS)
    return QProcess::startDetached(u"open"_s, {path});
#elif defined(Q_OS_WIN)
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
#else
    return QProcess::startDetached(u"xdg-open"_s, {path});
#endif
}

BasePanel::BasePanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                     ChangeCallback on_change, Seams seams, QWidget* parent)
    : QWidget(parent),
      pipeline_(std::move(pipeline)),
      runner_(runner),
      status_(std::move(status)),
      on_change_(std::move(on_change)),
      seams_(std::move(seams)) {}

void BasePanel::status(const QString& message) const {
    if (status_) status_(shown_text(message));
}

void BasePanel::on_change() const {
    if (on_change_) on_change_();
}

void BasePanel::_error(const QString& message) {
    status(u"Error: "_s + message);
    dialogs().warning(this, u"Jestrel AI"_s, shown_text(message));
}

bool BasePanel::guarded(const std::function<void()>& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        _error(QString::fromUtf8(e.what()));
    } catch (...) {
        _error(u"unexpected failure"_s);
    }
    return false;
}

std::function<void(const std::string&)> BasePanel::report_failure(std::function<void()> unblock) {
    return [self = QPointer<BasePanel>(this), unblock = std::move(unblock)](const std::string& message) {
        if (!self) return;
        if (unblock) unblock();
        self->_error(message);
    };
}

QString unknown_outcome_mark(const std::vector<UnknownOutcome>& unknown, long long joke_id) {
    QStringList platforms;
    for (const UnknownOutcome& entry : unknown)
        if (entry.joke_id == joke_id) platforms << qs(entry.platform);
    if (platforms.isEmpty()) return {};
    return u"Outcome unknown on "_s + platforms.join(u", "_s);
}

bool BasePanel::confirm_live_post() {
    bool dry_run = true;
    std::vector<std::string> platforms;
    if (!guarded([&] {
            dry_run = pipeline().social().dry_run();
            platforms = pipeline().social().enabled_platforms();
        }))
        return false;
    if (dry_run || platforms.empty() || seams_.session->live_posting_confirmed) return true;
    QStringList names;
    for (const std::string& platform : platforms) names << qs(platform_label(platform));
    const bool yes = dialogs().question(
        this, u"Jestrel AI"_s,
        u"Dry run is off: this publishes for real to "_s + names.join(u", "_s) +
            u".\n\nPost it? Later posts in this session will not ask again."_s);
    if (!yes) {
        status(u"Nothing was posted."_s);
        return false;
    }
    seams_.session->live_posting_confirmed = true;
    return true;
}

bool BasePanel::show_file(const QString& path) {
    if (desktop().open_path(path)) return true;
    _error(u"Could not open "_s + path + u": no program to show it could be started. The file is saved there."_s);
    return false;
}

QString describe_results(const std::vector<PostResult>& results) {
    QStringList lines;
    for (const PostResult& result : results) lines << qs(result.describe());
    return lines.join(u" | "_s);
}

QString describe_punch_up(const PunchUpResult& result) {
    QString text = qs(result.describe());
    if (!result.note.empty()) text += u" - "_s + qs(result.note);
    return text;
}

void BasePanel::_report_joke(std::optional<long long> joke_id, const QString& source) {
    if (!joke_id) {
        status(u"Select content to report"_s);
        dialogs().warning(this, u"Jestrel AI"_s, u"Select a generated joke first."_s);
        return;
    }
    std::optional<JokeRow> row;
    if (!guarded([&] { row = pipeline().db().get_joke(*joke_id); })) return;
    if (!row) {
        status(u"Could not find that joke in the database"_s);
        return;
    }
    const auto answer = dialogs().report(this, qs(row->joke_text));
    if (!answer) return;
    std::filesystem::path path;
    const bool saved = guarded([&] {
        path = save_report(*joke_id, answer->joke_text.toStdString(), row->image_path, answer->reason.toStdString(),
                           answer->details.toStdString(), source.toStdString());
    });
    if (!saved) return;
    const QString where = QString::fromStdString(path.string());
    status(u"Report saved: "_s + where);
    dialogs().information(this, u"Jestrel AI"_s,
                          u"Thanks. Your report has been saved to:\n"_s + where + u"\n\nThe developer will review it."_s);
}

}  // namespace jestrel::ui
