#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/pipeline/job_scheduler.h"
#include "jestrel/pipeline/scheduler.h"
#include "jestrel/ui/panels/schedule_panel.h"
#include "jestrel/ui/panels/upcoming_posts.h"
#include "tests/ui/ui_support.h"
#include "tests/ui/wait.h"

namespace jestrel::testing {
namespace {

using namespace Qt::StringLiterals;
using ::testing::ElementsAre;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ui::SchedulePanel;

class SchedulePanelTest : public UiTest {
protected:
    SchedulePanelTest() {
        // A clock that never reaches a post time on its own: no beat fires mid-test.
        scheduler = std::make_unique<JestrelScheduler>(
            pipeline(), [this](const std::string& event) { events.push_back(event); },
            std::make_shared<ManualClock>(std::chrono::system_clock::now()));
    }

    SchedulePanel& panel() {
        if (!panel_)
            panel_ = std::make_unique<SchedulePanel>(
                scheduler.get(), pipeline(), &runner, [this](const QString& text) { statuses.push_back(text); },
                [this] { ++changes; }, seams);
        return *panel_;
    }

    void click(const QString& text) {
        QAbstractButton* button = find_button(&panel(), text);
        ASSERT_NE(button, nullptr) << text.toStdString();
        button->click();
    }
    Json stored(const std::string& key) { return Settings::load().get(key); }
    int starts() const {
        int n = 0;
        for (const std::string& event : events) n += event.starts_with("Scheduler started for ");
        return n;
    }
    QString last_status() const { return statuses.empty() ? QString() : statuses.back(); }
    int saves() const { return static_cast<int>(std::count(statuses.begin(), statuses.end(), u"Schedule settings saved"_s)); }

    ui::TaskRunner runner;  // outlives the panel, whose callbacks it holds
    std::unique_ptr<JestrelScheduler> scheduler;
    std::vector<std::string> events;
    std::unique_ptr<SchedulePanel> panel_;
};

TEST_F(SchedulePanelTest, LoadsStoredValuesAndFillsPresetsOnlyWhenTheUserChangesTheCount) {
    save_settings({{"jokes_per_day", 5},
                   {"post_times", {"07:15", "9:5"}},
                   {"approval_mode", "something else"},
                   {"min_jestrel_score", 99},
                   {"dry_run", "yes"},
                   {"hashtags", "#Tag"}});
    EXPECT_EQ(panel().jokes_per_day()->value(), 5);
    EXPECT_EQ(panel().post_times()->text(), u"07:15, 9:5"_s);
    EXPECT_EQ(panel().approval_mode()->currentData().toString(), u"manual"_s);
    EXPECT_EQ(panel().min_score()->value(), 40);
    // Anything short of a plain "off" still simulates, so the box must say so.
    EXPECT_TRUE(panel().dry_run()->isChecked());
    EXPECT_EQ(panel().hashtags()->text(), u"#Tag"_s);
    EXPECT_EQ(panel().next_runs()->text(), u"Scheduler is stopped."_s);

    panel().jokes_per_day()->setValue(3);
    EXPECT_EQ(panel().post_times()->text(), u"10:00, 14:00, 20:00"_s);
    EXPECT_EQ(stored("post_times"), Json({"07:15", "9:5"}));  // nothing saved yet
}

TEST_F(SchedulePanelTest, SaveChecksEverySlotBeforeStoringAnything) {
    const Json before = stored("post_times");
    for (const QString& slot : {u"24:00"_s, u"12:60"_s, u"12"_s, u"1:2:3"_s, u"ab:cd"_s, u"-1:30"_s, u"1 2:00"_s}) {
        SCOPED_TRACE(slot.toStdString());
        dialogs->calls.clear();
        panel().post_times()->setText(u"10:00, "_s + slot + u" ,"_s);
        panel().hashtags()->setText(u"#Changed"_s);
        click(u"Save settings"_s);
        const QString message = u"'"_s + slot + u"' is not a valid 24-hour time like 14:30"_s;
        EXPECT_EQ(last_status(), u"Error: "_s + message);
        ASSERT_EQ(dialogs->of_kind("warning").size(), 1u);
        EXPECT_EQ(dialogs->of_kind("warning")[0].text, message);
        EXPECT_EQ(dialogs->of_kind("warning")[0].title, u"Jestrel AI"_s);
        EXPECT_EQ(stored("post_times"), before);
        EXPECT_NE(stored("hashtags"), "#Changed");
    }

    // Valid slots are kept as typed (trimmed); every other field is written too.
    panel().post_times()->setText(u" 9:5 ,, 23:59,00:00 "_s);
    panel().approval_mode()->setCurrentIndex(1);
    panel().min_score()->setValue(25);
    panel().dry_run()->setChecked(false);
    panel().hashtags()->setText(u"  #Fun  "_s);
    click(u"Save settings"_s);
    EXPECT_EQ(last_status(), u"Schedule settings saved"_s);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(stored("post_times"), Json({"9:5", "23:59", "00:00"}));
    EXPECT_EQ(stored("approval_mode"), "auto");
    EXPECT_EQ(stored("min_jestrel_score"), 25);
    EXPECT_EQ(stored("dry_run"), false);
    EXPECT_EQ(stored("hashtags"), "#Fun");
    EXPECT_EQ(pipeline()->settings()->get("approval_mode"), "auto");  // the pipeline reloaded

    // An empty field stores the preset for the count, and stays empty.
    panel().jokes_per_day()->setValue(5);
    panel().post_times()->clear();
    click(u"Save settings"_s);
    EXPECT_EQ(stored("post_times"), Json({"08:00", "11:00", "14:00", "17:00", "20:00"}));
    EXPECT_EQ(stored("jokes_per_day"), 5);
    EXPECT_EQ(panel().post_times()->text(), QString());
    EXPECT_FALSE(scheduler->running());  // saving never starts the scheduler
    EXPECT_EQ(starts(), 0);
}

TEST_F(SchedulePanelTest, StartStopAndSavingWhileRunningRestartTheSchedulerOnce) {
    save_settings({{"dry_run", false}, {"approval_mode", "auto"}});
    panel().post_times()->setText(u"10:00,14:00"_s);
    click(u"Start scheduler"_s);
    EXPECT_EQ(stored("post_times"), Json({"10:00", "14:00"}));
    EXPECT_TRUE(scheduler->running());
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(saves(), 1);
    EXPECT_EQ(last_status(), u"Scheduler running"_s);
    const std::string line = panel().next_runs()->text().toStdString();
    EXPECT_THAT(line, AllOf(StartsWith("Next runs: "), HasSubstr(" 10:00"), HasSubstr(" 14:00")));
    EXPECT_EQ(panel().log()->toPlainText(), QString());  // nothing to warn about

    // The field still reads "10:00,14:00": that is no change, so no save again.
    click(u"Start scheduler"_s);
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(saves(), 1);

    panel().post_times()->setText(u"11:00"_s);
    click(u"Save settings"_s);
    EXPECT_EQ(starts(), 3);
    EXPECT_EQ(saves(), 2);
    EXPECT_THAT(panel().next_runs()->text().toStdString(), AllOf(StartsWith("Next runs: "), HasSubstr(" 11:00"),
                                                                 Not(HasSubstr("10:00"))));
    EXPECT_EQ(last_status(), u"Scheduler running"_s);

    click(u"Stop scheduler"_s);
    EXPECT_FALSE(scheduler->running());
    EXPECT_EQ(panel().next_runs()->text(), u"Scheduler is stopped."_s);
    EXPECT_EQ(last_status(), u"Scheduler stopped"_s);
    click(u"Save settings"_s);
    EXPECT_FALSE(scheduler->running());
    EXPECT_EQ(starts(), 3);
}

TEST_F(SchedulePanelTest, StartLogsThePreflightWarningsAndRunsWithTheStoredTimesAfterARefusedOne) {
    save_settings({{"post_times", {"10:00"}}, {"enabled_platforms", {"threads"}}});
    panel().post_times()->setText(u"25:00"_s);
    click(u"Start scheduler"_s);
    ASSERT_EQ(dialogs->of_kind("warning").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("warning")[0].text, u"'25:00' is not a valid 24-hour time like 14:30"_s);
    EXPECT_TRUE(scheduler->running());
    EXPECT_THAT(events, ElementsAre("Scheduler started for 10:00"));
    EXPECT_EQ(last_status(), u"Scheduler running"_s);
    EXPECT_EQ(panel().log()->toPlainText(),
              u"Warning: Threads is enabled but missing credentials: Threads user ID, Threads access token\n"
              "Warning: Manual approval is on and no approved joke is waiting: beats will post nothing until you "
              "approve jokes\n"
              "Warning: Dry run is on: nothing will be published"_s);
}

TEST_F(SchedulePanelTest, RunOneBeatNowInManualModeLogsWhyNothingWasPosted) {
    click(u"Run one beat now"_s);
    EXPECT_EQ(last_status(), u"Running one scheduled beat..."_s);
    ASSERT_TRUE(wait_until([&] { return last_status() == u"Beat complete"_s; })) << last_status().toStdString();
    EXPECT_EQ(panel().log()->toPlainText(),
              u"pipeline: failed - manual approval mode: jokes waiting for review"_s);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(scheduler->running());  // the beat ran without the scheduler
    EXPECT_EQ(starts(), 0);
}

// A second press while a beat runs would start a second beat: the button
// stays disabled until the first one is done.
TEST_F(SchedulePanelTest, RunOneBeatNowPressedTwiceRunsOneBeat) {
    click(u"Run one beat now"_s);
    EXPECT_FALSE(panel().run_button()->isEnabled());
    click(u"Run one beat now"_s);
    ASSERT_TRUE(wait_until([&] { return last_status() == u"Beat complete"_s; })) << last_status().toStdString();
    EXPECT_TRUE(panel().run_button()->isEnabled());
    EXPECT_EQ(panel().log()->toPlainText(),
              u"pipeline: failed - manual approval mode: jokes waiting for review"_s);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), u"Running one scheduled beat..."_s), 1);
}

TEST_F(SchedulePanelTest, UpcomingPostsShowTheWeekAndAJokeCanBeSentToTheFront) {
    save_settings({{"post_times", {"10:00", "14:00", "20:00"}}, {"enabled_platforms", {"facebook"}}});
    JestrelDatabase& db = pipeline()->db();
    const long long best = *db.save_joke(JokeInput{"The best joke in the house.", "one_liner", "manual", std::nullopt},
                                         Json{{"total", 38}, {"approved", true}});
    const long long modest = *db.save_joke(JokeInput{"A modest joke.", "one_liner", "manual", std::nullopt},
                                           Json{{"total", 31}, {"approved", true}});
    QListWidget* list = panel().upcoming()->list();
    EXPECT_EQ(list->accessibleName(), u"Upcoming posts"_s);
    const auto first_row = [list] { return list->count() ? list->item(0)->text() : QString(); };

    panel().refresh();
    ASSERT_TRUE(wait_until([&] { return list->count() == 21; })) << list->count();  // 7 days of 3 times
    EXPECT_THAT(first_row().toStdString(), HasSubstr("#" + std::to_string(best) + " [38/40 one_liner] The best joke"));
    EXPECT_THAT(first_row().toStdString(), HasSubstr("Facebook Page: "));
    EXPECT_THAT(first_row().toStdString(), HasSubstr("dry run: nothing would be published"));
    EXPECT_THAT(list->item(0)->toolTip().toStdString(), HasSubstr("#JestrelAI"));

    // A dry run posts nothing, so the best joke leads every slot; the user
    // sends the modest one to the front instead.
    list->setCurrentRow(0);
    click(u"Skip this joke"_s);
    EXPECT_EQ(db.get_joke(best)->queue_hint, "skip");
    ASSERT_TRUE(wait_until([&] { return first_row().contains(u"#"_s + QString::number(modest)); }));
    EXPECT_GT(changes, 0);

    // A joke still waiting for review cannot be moved: the user is told why.
    db.set_status(modest, STATUS_PENDING);
    list->setCurrentRow(0);
    click(u"Post this joke next"_s);
    ASSERT_FALSE(dialogs->of_kind("warning").empty());
    EXPECT_THAT(dialogs->of_kind("warning").back().text.toStdString(), HasSubstr("approve it first"));
}

}  // namespace
}  // namespace jestrel::testing
