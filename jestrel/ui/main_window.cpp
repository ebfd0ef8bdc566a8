#include "jestrel/ui/main_window.h"

#include "jestrel/ui/qt_text.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>

#include "jestrel/core/branding.h"
#include "jestrel/core/buildinfo.h"
#include "jestrel/core/config.h"
#include "jestrel/core/logging.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/pipeline/scheduler.h"
#include "jestrel/ui/panels/accounts_panel.h"
#include "jestrel/ui/panels/analytics_panel.h"
#include "jestrel/ui/panels/connectors_panel.h"
#include "jestrel/ui/panels/generate_panel.h"
#include "jestrel/ui/panels/history_panel.h"
#include "jestrel/ui/panels/queue_panel.h"
#include "jestrel/ui/panels/schedule_panel.h"
#include "jestrel/ui/panels/voice_panel.h"
#include "jestrel/ui/task_runner.h"
#include "jestrel/ui/theme.h"
#include "jestrel/ui/wheel_guard.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

QString asset(const char* name) {
    return QString::fromStdString((ASSETS_ROOT() / "assets" / name).string());
}


}  // namespace

QSize MainWindow::fit_to_screen(const QRect& available) {
    QSize size(1180, 820);
    if (available.isValid())
        size = size.boundedTo(QSize(available.width() - 40, available.height() - 60));
    return size;
}

MainWindow::MainWindow(std::shared_ptr<JestrelPipeline> pipeline, Seams seams, std::shared_ptr<Clock> clock,
                       QWidget* parent)
    : QMainWindow(parent),
      pipeline_(pipeline ? std::move(pipeline) : std::make_shared<JestrelPipeline>()),
      runner_(new TaskRunner(this)),
      scheduler_(std::make_unique<JestrelScheduler>(
          pipeline_, [this](const std::string& message) { _scheduler_event(message); },
          clock ? std::move(clock) : std::make_shared<SystemClock>())),
      build_line_(QString::fromStdString(buildinfo::describe())) {
    scheduler_->set_hourly_readings(true);
    setWindowTitle(qs(brand::APP_NAME) + u" - "_s + qs(brand::TAGLINE));
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    resize(fit_to_screen(screen ? screen->availableGeometry() : QRect()));
    setStyleSheet(STYLESHEET());
    const QPixmap icon(asset("icon_256.png"));
    if (!icon.isNull()) setWindowIcon(icon);

    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(build_header());
    tabs_ = new QTabWidget;
    tabs_->setAccessibleName(u"Tabs"_s);
    layout->addWidget(tabs_, 1);
    setCentralWidget(central);
    build_tabs(seams);
    guard_wheel(tabs_);
    build_shortcuts();

    busy_ = new QProgressBar;
    busy_->setRange(0, 0);  // indeterminate
    busy_->setMaximumWidth(160);
    busy_->setAccessibleName(u"Working"_s);
    busy_->hide();
    statusBar()->addPermanentWidget(busy_);
    connect(runner_, &TaskRunner::busy_changed, this, &MainWindow::show_busy);

    refresh_all();
    set_status(u"Ready. Generate a joke, then connect your accounts."_s);

    // An unreadable settings file means the window runs on defaults: say so
    // now and whenever a reload or a save finds it (those may run on task and
    // scheduler threads, hence the queued hand-over).
    Settings::set_notice_handler([this](const std::string& message) { _scheduler_event(message); });
    if (const auto problem = Settings::file_problem()) _scheduler_event(*problem);
}

MainWindow::~MainWindow() {
    Settings::set_notice_handler({});
    // Callbacks of tasks still running point at the panels: drop them first.
    runner_->shutdown();
    // The scheduler's handler points at this window: detach it before the
    // widgets go. A beat still running keeps the pipeline alive and emits nothing.
    scheduler_.reset();
}

QWidget* MainWindow::build_header() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(4, 4, 4, 8);
    const QPixmap logo(asset("logo_mark.png"));
    if (!logo.isNull()) {
        auto* mark = new QLabel;
        mark->setPixmap(logo.scaled(76, 76, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        mark->setAccessibleName(qs(brand::APP_NAME) + u" logo"_s);
        row->addWidget(mark);
    }
    auto* text = new QVBoxLayout;
    text->setContentsMargins(8, 0, 0, 0);
    auto* title = new QLabel(qs(brand::APP_NAME));
    title->setObjectName(u"Title"_s);
    auto* tagline = new QLabel(qs(brand::TAGLINE) + u"   "_s + qs(brand::SUBTITLE));
    tagline->setObjectName(u"Tagline"_s);
    text->addWidget(title);
    text->addWidget(tagline);
    row->addLayout(text);
    row->addStretch(1);
    // With dry run off, posts are real: that must not read like one more grey line.
    live_label_ = new QLabel(u"LIVE - posts are published"_s);
    live_label_->setObjectName(u"Live"_s);
    live_label_->setAccessibleName(live_label_->text());
    live_label_->hide();
    row->addWidget(live_label_);
    mode_label_ = new QLabel;
    mode_label_->setTextFormat(Qt::PlainText);
    mode_label_->setObjectName(u"Status"_s);
    mode_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mode_label_->setAccessibleName(u"Mode"_s);
    row->addWidget(mode_label_);
    return header;
}

void MainWindow::build_tabs(const Seams& seams) {
    auto status = [this](const QString& message) { set_status(message); };
    auto change = [this] { refresh_all(); };
    generate_panel = new GeneratePanel(pipeline_, runner_, status, change, seams);
    queue_panel = new QueuePanel(pipeline_, runner_, status, change, seams);
    schedule_panel = new SchedulePanel(scheduler_.get(), pipeline_, runner_, status, change, seams);
    connectors_panel = new ConnectorsPanel(pipeline_, runner_, status, change, seams);
    accounts_panel = new AccountsPanel(pipeline_, runner_, status, change, seams);
    history_panel = new HistoryPanel(pipeline_, runner_, status, change, seams);
    analytics_panel = new AnalyticsPanel(pipeline_, runner_, status, change, seams);
    voice_panel = new VoicePanel(pipeline_, runner_, status, change, seams);
    add_page(generate_panel, u"Generate"_s);
    add_page(queue_panel, u"Approval Queue"_s);
    add_page(schedule_panel, u"Schedule"_s);
    add_page(connectors_panel, u"Connectors"_s);
    add_page(accounts_panel, u"Accounts"_s);
    add_page(history_panel, u"History"_s);
    add_page(analytics_panel, u"Analytics"_s);
    add_page(voice_panel, u"Voice Studio"_s);
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (BasePanel* panel = panel_at(index)) panel->refresh();
    });
}

void MainWindow::add_page(BasePanel* panel, const QString& title) {
    // Connectors and Accounts scroll inside themselves; every other page scrolls
    // here once the window is smaller than the page needs (a 1024 x 600 screen,
    // doubled scaling), so no button row ever ends up below the screen.
    if (panel->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly)) {
        tabs_->addTab(panel, title);
        return;
    }
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(panel);
    area->setAccessibleName(title);
    tabs_->addTab(area, title);
}

BasePanel* MainWindow::panel_at(int index) const {
    QWidget* page = tabs_->widget(index);
    if (auto* area = qobject_cast<QScrollArea*>(page)) page = area->widget();
    return qobject_cast<BasePanel*>(page);
}

void MainWindow::build_shortcuts() {
    auto* generate = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_G), this);
    connect(generate, &QShortcut::activated, this, [this] {
        tabs_->setCurrentIndex(0);
        generate_panel->generate();
    });
    for (int i = 0; i < 8; ++i) {
        auto* to_tab = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)), this);
        connect(to_tab, &QShortcut::activated, this, [this, i] { tabs_->setCurrentIndex(i); });
    }
}

namespace {

// A failure stays in the status line until the next message replaces it: a
// post that failed on one network must not quietly disappear.
bool reports_failure(const QString& message) {
    return message.startsWith(u"Error: "_s) || message.contains(u": failed - "_s) ||
           message.contains(u" failed"_s);
}

}  // namespace

void MainWindow::set_status(const QString& message) {
    // While work runs, its progress line is what the user needs: it stays until
    // the work reports, however long that takes.
    const bool keep = reports_failure(message) || runner_->busy_tasks() > 0;
    statusBar()->showMessage(message, keep ? 0 : status_timeout_ms);
}

void MainWindow::refresh_all() {
    live_label_->setVisible(!pipeline_->social().dry_run());
    refresh_summary();
    if (BasePanel* panel = panel_at(tabs_->currentIndex())) panel->refresh();
}

// The summary asks the engine which writer is active, which in "auto" mode
// probes the local server for up to 1.5 s: it is worked out off the window
// thread, one probe at a time, the last request winning.
void MainWindow::refresh_summary() {
    if (summary_running_) {
        summary_again_ = true;
        return;
    }
    summary_running_ = true;
    auto done = [this](const std::string& summary) {
        mode_label_->setText(QString::fromStdString(summary) + u"\n"_s + build_line_);
        summary_running_ = false;
        if (std::exchange(summary_again_, false)) refresh_summary();
    };
    runner_->run([pipeline = pipeline_] { return pipeline->enabled_summary(); }, done,
                 [this](const std::string&) {
                     summary_running_ = false;
                     if (std::exchange(summary_again_, false)) refresh_summary();
                 },
                 TaskRunner::Kind::Quiet);
}

void MainWindow::show_busy(int count) {
    busy_->setVisible(count > 0);
    // Re-shown so that its time-out follows the work: none while the work
    // runs, the usual one once it is done.
    const QString current = statusBar()->currentMessage();
    if (!current.isEmpty() && !reports_failure(current))
        statusBar()->showMessage(current, count > 0 ? 0 : status_timeout_ms);
    busy_->setToolTip(count == 1 ? u"1 task running"_s : QString::number(count) + u" tasks running"_s);
}

void MainWindow::_scheduler_event(const std::string& message) {
    // A beat's line may quote a network's error answer: it is shown, not obeyed.
    const QString text = qs(text::escape_controls(message));
    if (QThread::currentThread() == thread()) {
        show_scheduler_event(text);
        return;
    }
    QMetaObject::invokeMethod(this, [this, text] { show_scheduler_event(text); }, Qt::QueuedConnection);
}

void MainWindow::show_scheduler_event(const QString& message) {
    schedule_panel->append_log(message);
    set_status(message);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Gone from the screen at once; what is still running is waited for (2 s in
    // all) or left to finish in the background.
    hide();
    scheduler_->stop();
    runner_->shutdown();
    QMainWindow::closeEvent(event);
}

void MainWindow::read_engagement() {
    runner_->run([pipeline = pipeline_] { return pipeline->engagement().fetch_due(); },
                 [this](const std::vector<NetworkFetch>& results) {
                     for (const NetworkFetch& fetch : results)
                         if (fetch.read > 0 || fetch.paused_until)
                             schedule_panel->append_log(qs("engagement " + fetch.describe()));
                     refresh_all();
                 },
                 [](const std::string& message) { logging::warning("engagement reading failed: %s", message); },
                 TaskRunner::Kind::Quiet);
}

bool MainWindow::wait_for_background_work(std::chrono::milliseconds limit) {
    // A beat publishes: it is let finish, bounded by its own requests' time limits.
    scheduler_->scheduler().wait_for_running_jobs(std::chrono::hours(24));
    scheduler_->readings_scheduler().wait_for_running_jobs(std::chrono::hours(24));
    return TaskRunner::wait_for_abandoned(limit);
}

}  // namespace jestrel::ui
