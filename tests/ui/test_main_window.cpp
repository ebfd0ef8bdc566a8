#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QWheelEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "jestrel/core/buildinfo.h"
#include "jestrel/pipeline/scheduler.h"
#include "jestrel/ui/main_window.h"
#include "jestrel/ui/panels/connectors_panel.h"
#include "jestrel/ui/panels/generate_panel.h"
#include "jestrel/ui/panels/schedule_panel.h"
#include "jestrel/ui/task_runner.h"
#include "tests/fakes/fake_graph.h"
#include "tests/ui/ui_support.h"
#include "tests/ui/wait.h"

namespace jestrel::ui {
namespace {

using testing::wait_until;
using namespace Qt::StringLiterals;

class MainWindowTest : public testing::UiTest {
protected:
    MainWindow& window() {
        if (!window_) window_ = std::make_unique<MainWindow>(pipeline(), seams);
        return *window_;
    }
    QStringList log_lines() { return window().schedule_panel->log()->toPlainText().split(u'\n', Qt::SkipEmptyParts); }
    QString status_line() { return window().statusBar()->currentMessage(); }

    std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, BuildsTheBrandedFrameWithEightTabsInOrder) {
    EXPECT_EQ(window().windowTitle(), u"Jestrel AI - Quipforge."_s);
    QStringList labels;
    for (int i = 0; i < window().tabs()->count(); ++i) labels << window().tabs()->tabText(i);
    EXPECT_EQ(labels, (QStringList{u"Generate"_s, u"Approval Queue"_s, u"Schedule"_s, u"Connectors"_s,
                                   u"Accounts"_s, u"History"_s, u"Analytics"_s, u"Voice Studio"_s}));
    EXPECT_EQ(window().findChild<QLabel*>(u"Title"_s)->text(), u"Jestrel AI"_s);
    EXPECT_EQ(window().findChild<QLabel*>(u"Tagline"_s)->text(), u"Quipforge.   Comedy Engine by Orbenvale"_s);
    EXPECT_EQ(status_line(), u"Ready. Generate a joke, then connect your accounts."_s);
    // The summary is worked out off the window thread and lands shortly after.
    const QString expected = u"DRY RUN | platforms: none | brain: offline\n"_s + QString::fromStdString(buildinfo::describe());
    EXPECT_TRUE(wait_until([&] { return window().mode_label()->text() == expected; }))
        << window().mode_label()->text().toStdString();

    EXPECT_TRUE(window().live_label()->isHidden());

    save_settings({{"dry_run", false}, {"enabled_platforms", {"twitter", "threads"}}});
    window().refresh_all();
    EXPECT_TRUE(wait_until([&] { return window().mode_label()->text().startsWith(u"LIVE | platforms: twitter, threads"_s); }));
    // Real posting stands out in the header, not only as one more grey line.
    EXPECT_FALSE(window().live_label()->isHidden());
}

// This binary runs on an offscreen screen of 1280 x 720 (see tests/CMakeLists.txt).
TEST_F(MainWindowTest, SizeFitsTheWorkArea) {
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(1280, 720));
    EXPECT_EQ(window().size(), QSize(1180, 660));
    EXPECT_EQ(MainWindow::fit_to_screen(QRect(0, 0, 1920, 1080)), QSize(1180, 820));
    EXPECT_EQ(MainWindow::fit_to_screen(QRect()), QSize(1180, 820));
    // Nothing inside may force the window past a 1024 x 600 screen, or past
    // 1920 x 1080 at doubled scaling (960 x 540): pages scroll instead, so the
    // status bar and every button row stay on the screen.
    EXPECT_LE(window().minimumSizeHint().width(), 960);
    EXPECT_LE(window().minimumSizeHint().height(), 540);
}

// On a scrolling page a wheel notch over a drop-down scrolls the page; it
// changes the setting only once the drop-down has the focus.
TEST_F(MainWindowTest, DropDownsTakeTheWheelOnlyWhenFocused) {
    window().show();
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    window().tabs()->setCurrentIndex(3);
    QComboBox* model = window().connectors_panel->model_box();
    ASSERT_GT(model->count(), 1);
    model->setCurrentIndex(0);
    auto wheel_down = [&] {
        const QPointF at(5, 5);
        QWheelEvent event(at, model->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(model, &event);
    };
    wheel_down();
    EXPECT_EQ(model->currentIndex(), 0);
    model->setFocus();
    ASSERT_TRUE(wait_until([&] { return model->hasFocus(); }));
    wheel_down();
    EXPECT_EQ(model->currentIndex(), 1);
}

// A progress line stays while its work runs, however long; an ordinary line
// times out once the work is done; a failure stays until the next message.
TEST_F(MainWindowTest, StatusLinesLastAsLongAsTheyMatter) {
    window().status_timeout_ms = 40;
    std::atomic<bool> release = false;
    window().runner().run([&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2)); },
                          [] {}, [](const std::string&) {});
    window().set_status(u"Posting joke #1..."_s);
    QTest::qWait(200);
    EXPECT_EQ(status_line(), u"Posting joke #1..."_s);
    release = true;
    EXPECT_TRUE(wait_until([&] { return status_line().isEmpty(); }));

    window().set_status(u"twitter: posted | threads: failed - the token expired"_s);
    QTest::qWait(200);
    EXPECT_EQ(status_line(), u"twitter: posted | threads: failed - the token expired"_s);
    window().set_status(u"Joke #2 approved"_s);
    EXPECT_TRUE(wait_until([&] { return status_line().isEmpty(); }));
}

// Events of a beat arrive on the scheduler's own thread and reach the log and
// the status line on the window thread, in the order of the results.
TEST_F(MainWindowTest, ScheduledBeatEventsReachTheLogAndStatusInOrder) {
    testing::ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    save_settings({{"post_times", {"10:30"}}, {"approval_mode", "auto"},
                   {"enabled_platforms", {"twitter", "facebook", "threads"}}, {"image_mode", "off"}});
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::from_time_t(1780300800));  // 10:00 Berlin
    window_ = std::make_unique<MainWindow>(pipeline(), seams, clock);
    window().scheduler().start();
    clock->advance(std::chrono::minutes(31));  // the beat runs on the scheduler's worker thread
    ASSERT_TRUE(wait_until([&] { return log_lines().size() == 4; }));  // started, then three results
    window().scheduler().scheduler().wait_for_running_jobs(std::chrono::seconds(20));
    tzset();
    // The beat's results are logged as "scheduled beat joke=N {line}".
    std::vector<QString> expected;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("scheduled beat joke=");
        if (at == std::string::npos) continue;
        const auto text = line.find(' ', at + 20);
        expected.push_back(QString::fromStdString(line.substr(text + 1)));
    }
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_TRUE(log_lines()[0].startsWith(u"Scheduler started for 10:30"_s));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log_lines()[i + 1], expected[std::size_t(i)]);
    EXPECT_EQ(status_line(), expected.back());
}

TEST_F(MainWindowTest, ClosingStopsTheSchedulerAndLeavesNoJobs) {
    window().scheduler().start();
    ASSERT_FALSE(window().scheduler().scheduler().jobs().empty());
    window().show();
    window().close();
    EXPECT_FALSE(window().scheduler().running());
    EXPECT_TRUE(window().scheduler().scheduler().jobs().empty());
    ASSERT_TRUE(wait_until([&] { return !log_lines().isEmpty(); }));
    EXPECT_EQ(log_lines().back(), u"Scheduler stopped"_s);
}

// Closing while a scheduled beat is posting: the window goes at once, and the
// last step of the process waits for the beat, so what it published is recorded.
TEST_F(MainWindowTest, ABeatPostingWhenTheWindowClosesIsWaitedForAndRecorded) {
    testing::ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    testing::FakeThreads threads;
    threads.set_container_statuses({"IN_PROGRESS", "FINISHED"});  // the beat waits 3 s for Threads to finish
    threads.store_credentials(*pipeline()->secrets());
    save_settings({{"post_times", {"10:30"}}, {"approval_mode", "auto"}, {"enabled_platforms", {"threads"}},
                   {"image_mode", "off"}, {"dry_run", false}});
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::from_time_t(1780300800));  // 10:00 Berlin
    window_ = std::make_unique<MainWindow>(pipeline(), seams, clock);
    window().show();
    window().scheduler().start();
    clock->advance(std::chrono::minutes(31));
    ASSERT_TRUE(wait_until([&] { return window().scheduler().scheduler().running_jobs() == 1; }));

    window().close();
    EXPECT_EQ(window().scheduler().scheduler().running_jobs(), 1u);  // closing did not wait for it
    window().wait_for_background_work();
    window_.reset();
    const auto posts = pipeline()->db().list_posts(10);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].platform, "threads");
    EXPECT_EQ(posts[0].success, 1);
    tzset();
}

TEST_F(MainWindowTest, BusyIndicatorShowsWhileTasksRun) {
    QProgressBar* busy = window().busy_indicator();
    ASSERT_TRUE(wait_until([&] { return window().runner().running_tasks() == 0; }));
    EXPECT_TRUE(busy->isHidden());
    std::atomic<bool> release{false};
    auto hold = [&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    window().runner().run(hold, [] {}, [](const std::string&) {});
    window().runner().run(hold, [] {}, [](const std::string&) {});
    EXPECT_FALSE(busy->isHidden());
    EXPECT_EQ(busy->toolTip(), u"2 tasks running"_s);
    EXPECT_EQ(busy->maximum(), 0);  // indeterminate
    release = true;
    EXPECT_TRUE(wait_until([&] { return busy->isHidden(); }));
}

TEST_F(MainWindowTest, CtrlDigitSwitchesTabsAndCtrlGStartsABatch) {
    window().show();
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    for (int i : {2, 8, 1}) {
        QTest::keyClick(&window(), Qt::Key(Qt::Key_0 + i), Qt::ControlModifier);
        EXPECT_EQ(window().tabs()->currentIndex(), i - 1);
    }
    window().tabs()->setCurrentIndex(5);
    QTest::keyClick(&window(), Qt::Key_G, Qt::ControlModifier);
    EXPECT_EQ(window().tabs()->currentIndex(), 0);
    EXPECT_TRUE(wait_until([&] { return pipeline()->history().size() == 3; }));
}

// Every control a keyboard reaches has a name for assistive technology, and Tab
// walks each tab page top to bottom, left to right within a row, column by
// column where the page has two.
TEST_F(MainWindowTest, ControlsAreNamedAndTabOrderFollowsTheLayout) {
    window().show();
    for (int tab = 0; tab < window().tabs()->count(); ++tab) {
        window().tabs()->setCurrentIndex(tab);
        QWidget* page = window().tabs()->currentWidget();
        QApplication::processEvents();
        std::vector<QWidget*> chain;
        for (QWidget* w = page->nextInFocusChain(); w != page && chain.size() < 500; w = w->nextInFocusChain()) {
            if (!page->isAncestorOf(w) || !w->isVisibleTo(page) || !(w->focusPolicy() & Qt::TabFocus)) continue;
            chain.push_back(w);
        }
        const std::string where = window().tabs()->tabText(tab).toStdString();
        for (QWidget* w : chain) {
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
            ASSERT_NE(face, nullptr);
            EXPECT_FALSE(face->text(QAccessible::Name).trimmed().isEmpty())
                << where << ": " << w->metaObject()->className() << " " << w->objectName().toStdString();
        }
        for (std::size_t i = 1; i < chain.size(); ++i) {
            const QRect a(chain[i - 1]->mapTo(page, QPoint(0, 0)), chain[i - 1]->size());
            const QRect b(chain[i]->mapTo(page, QPoint(0, 0)), chain[i]->size());
            const bool next_row = b.center().y() > a.bottom();
            const bool same_row_right = b.center().y() >= a.top() && b.center().y() <= a.bottom() && b.left() > a.left();
            // On the two-column network pages Tab goes down the left column,
            // then back up to the top of the right one.
            const bool next_column = b.left() >= a.right();
            EXPECT_TRUE(next_row || same_row_right || next_column)
                << where << ": Tab goes from " << chain[i - 1]->metaObject()->className() << " \""
                << chain[i - 1]->accessibleName().toStdString() << "\" to " << chain[i]->metaObject()->className()
                << " \"" << chain[i]->accessibleName().toStdString() << "\"";
        }
    }
}

}  // namespace
}  // namespace jestrel::ui
