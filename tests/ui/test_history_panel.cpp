#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QDate>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/ui/panels/analytics_panel.h"
#include "jestrel/ui/panels/audience_view.h"
#include "jestrel/ui/panels/history_panel.h"
#include "jestrel/pipeline/pipeline.h"
#include "tests/ui/ui_support.h"
#include "tests/ui/wait.h"

namespace jestrel::testing {
namespace {

using namespace Qt::StringLiterals;
using ::testing::ElementsAre;
using ui::AnalyticsPanel;
using ui::HistoryPanel;

// A stored time stamp `days` days before now.
std::string days_ago(int days) {
    return QDateTime::currentDateTimeUtc().addDays(-days).toString(u"yyyy-MM-ddTHH:mm:ss"_s).toStdString() +
           "+00:00";
}

class HistoryTest : public UiTest {
protected:
    HistoryTest() {
        auto status = [this](const QString& text) { statuses.push_back(text); };
        // What the main window does while the tab is current.
        history = std::make_unique<HistoryPanel>(pipeline(), &runner, status, [this] {
            ++changes;
            history->refresh();
        }, seams);
        analytics = std::make_unique<AnalyticsPanel>(pipeline(), &runner, status, [] {}, seams);
        history->resize(1100, 600);
    }

    long long add(const std::string& text, const std::string& style, int total, bool approved,
                  const std::string& source = "offline", std::optional<std::string> when = std::nullopt) {
        return *pipeline()->db().save_joke(JokeInput{text, style, source, std::move(when)},
                                           Json{{"total", total}, {"approved", approved}});
    }
    QString cell(int row, int column) const { return table_cell(history->table(), row, column); }
    void select(long long id) { history->table()->select_id(id); }
    void click(const QString& text) { find_button(history.get(), text)->click(); }
    QString log_text() const { return history->posting_log()->toPlainText(); }
    QString description(int chart) const {
        return analytics->charts()[static_cast<std::size_t>(chart)]->accessibleDescription();
    }

    ui::TaskRunner runner;
    std::unique_ptr<HistoryPanel> history;
    std::unique_ptr<AnalyticsPanel> analytics;
};

TEST_F(HistoryTest, ListsEveryJokeNewestFirstWithStatusStyleAndWriter) {
    const long long plain = add("A plain joke about routers.", "tech", 33, true);
    const long long custom = add("A rewritten joke in a home-made style.", "zz_custom", 18, false, "ollama+punchup");
    history->refresh();

    QTableView* table = history->table()->view();
    QStringList headers;
    for (int c = 0; c < table->model()->columnCount(); ++c) headers << table_header(history->table(), c);
    EXPECT_EQ(headers, (QStringList{u"#"_s, u"Score"_s, u"Status"_s, u"Style"_s, u"Brain"_s, u"Joke"_s, u"Views"_s,
                                    u"Interactions"_s}));
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(5), QHeaderView::Stretch);
    ASSERT_EQ(table_rows(history->table()), 2);
    const QStringList first{QString::number(custom), u"18/40"_s, u"rejected"_s, u"zz_custom"_s,
                            u"ollama+punchup"_s, u"A rewritten joke in a home-made style."_s};
    const QStringList second{QString::number(plain), u"33/40"_s, u"approved"_s, u"Tech / AI"_s, u"offline"_s,
                             u"A plain joke about routers."_s};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(cell(0, c), first[c]) << c;
        EXPECT_EQ(cell(1, c), second[c]) << c;
        EXPECT_FALSE(table->model()->index(0, c).flags() & Qt::ItemIsEditable);
    }
}

TEST_F(HistoryTest, ReadingsShowAsViewsAndInteractionsAndInThePostingLog) {
    const long long id = add("A joke the audience liked.", "tech", 33, true);
    const long long x = pipeline()->db().save_post(id, "twitter", std::string("1906"));
    const long long threads = pipeline()->db().save_post(id, "threads", std::string("th9"));
    EngagementStore& store = pipeline()->engagement().store();
    PostReading reading;
    reading.post_id = x;
    reading.read_at = "2026-06-01T09:00:00+00:00";
    reading.age_minutes = 61;
    reading.views = 100;
    reading.likes = 3;
    store.record(reading);
    reading.age_minutes = 1441;
    reading.views = 250;
    reading.replies = 2;
    store.record(reading);  // the newest counts
    reading.post_id = threads;
    reading.views.reset();
    reading.likes = 1;
    reading.replies.reset();
    store.record(reading);
    PostReading failed;
    failed.post_id = threads;
    failed.age_minutes = 4400;
    failed.error = "Threads: insights not allowed - reconnect to allow insights";
    store.record(failed);  // an error does not wipe the figures shown
    history->refresh();
    EXPECT_EQ(cell(0, 6), u"250"_s);
    EXPECT_EQ(cell(0, 7), QString::number(3 + 2 * 2 + 1));

    click(u"Show posting log"_s);
    const QStringList lines = log_text().split(u'\n');
    ASSERT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines[0].contains(u"threads"_s));
    EXPECT_EQ(lines[1], u"    at 24 h: likes 1, interactions 1"_s);
    EXPECT_EQ(lines[2], u"    at 73 h: error: Threads: insights not allowed - reconnect to allow insights"_s);
    EXPECT_EQ(lines[4], u"    at 1 h: views 100, likes 3, interactions 3"_s);
    EXPECT_EQ(lines[5], u"    at 24 h: views 250, likes 3, replies 2, interactions 7"_s);
}

TEST_F(HistoryTest, TheAudienceSectionFillsInFromATaskThread) {
    analytics->refresh();
    ui::AudienceView* audience = analytics->audience();
    ASSERT_TRUE(audience->refreshing());
    ASSERT_TRUE(wait_until([&] { return !audience->refreshing(); }));
    // The three configured styles, none posted yet: an even share each.
    ASSERT_EQ(audience->styles_table()->rowCount(), 3);
    EXPECT_EQ(audience->styles_table()->item(0, 5)->text(), u"33.3%"_s);
    EXPECT_THAT(audience->networks()->text().toStdString(), ::testing::HasSubstr("No settled posts yet"));
    EXPECT_THAT(audience->lift_chart()->accessibleDescription().toStdString(), ::testing::HasSubstr("+0.00"));
    EXPECT_EQ(audience->reactor_table()->rowCount(), 4);
}

// Copy, Delete and Report act on the selected row and on nothing else.
TEST_F(HistoryTest, ActionsWithoutASelectionDoNothingAndSayNothing) {
    add("A joke nobody selected.", "tech", 33, true);
    history->refresh();
    for (const QString& text : {u"Copy joke"_s, u"Delete"_s, u"Report issue"_s}) click(text);
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(dialogs->calls.empty());
    EXPECT_TRUE(desktop->clipboard.isEmpty());
    EXPECT_EQ(pipeline()->history().size(), 1u);
}

TEST_F(HistoryTest, CopyPutsTheWholeJokeOnTheClipboardAndReportOffersIt) {
    const std::string text = "A joke long enough to be cut in the posting log but never in the table, ever. 🦅";
    const long long id = add(text, "tech", 33, true);
    history->refresh();
    select(id);

    click(u"Copy joke"_s);
    EXPECT_EQ(desktop->clipboard, ui::qs(text));
    EXPECT_EQ(statuses.back(), u"Joke copied to clipboard"_s);

    desktop->has_clipboard = false;
    click(u"Copy joke"_s);
    EXPECT_THAT(statuses.back().toStdString(), ::testing::StartsWith("Error: "));

    click(u"Report issue"_s);  // cancelled in the dialog: nothing saved
    ASSERT_EQ(dialogs->of_kind("report").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("report")[0].text, ui::qs(text));
}

TEST_F(HistoryTest, PostingLogLinesAreBuiltOnRequestNewestFirst) {
    click(u"Show posting log"_s);
    EXPECT_EQ(log_text(), u"Nothing has been posted yet."_s);

    // 75 code points, one of them outside the basic plane: the cut counts code points.
    const std::string long_text = "🦅" + std::string(69, 'a') + "bcdef";
    const long long id = add(long_text, "tech", 35, true);
    const long long other = add("Short one.", "tech", 31, true);
    pipeline()->db().save_post(id, "twitter", "r1", "https://x.example/r1", true, std::nullopt);
    pipeline()->db().save_post(other, "instagram_long", std::nullopt, std::nullopt, false, "Media upload refused");
    pipeline()->mark_posted_by_hand(other);
    EXPECT_EQ(log_text(), u"Nothing has been posted yet."_s);  // not rebuilt until asked

    click(u"Show posting log"_s);
    const QStringList lines = log_text().split(u'\n');
    const auto posts = pipeline()->db().list_posts(3);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], ui::qs(posts[0].posted_at) + u"  by hand    ok  Short one."_s);
    EXPECT_EQ(lines[1], ui::qs(posts[1].posted_at) +
                            u"  instagram_long FAILED  Short one.  error: Media upload refused"_s);
    EXPECT_EQ(lines[2], ui::qs(posts[2].posted_at) + u"  twitter    ok  "_s + ui::qs("🦅" + std::string(69, 'a')) +
                            u"  https://x.example/r1"_s);
}

TEST_F(HistoryTest, DeletingAPostedJokeDropsItsPostsFromTheLogAndTheAnalytics) {
    const long long keep = add("The joke that stays.", "tech", 33, true);
    const long long gone = add("The joke that goes.", "tech", 31, true);
    pipeline()->db().save_post(keep, "twitter", "r1", std::nullopt, true, std::nullopt);
    pipeline()->db().save_post(gone, "twitter", "r2", std::nullopt, true, std::nullopt);
    pipeline()->mark_posted_by_hand(gone);
    history->refresh();
    select(gone);

    // A posted joke takes its posting record with it: asked first, and No keeps it.
    click(u"Delete"_s);
    ASSERT_EQ(dialogs->of_kind("question").size(), 1u);
    EXPECT_THAT(dialogs->of_kind("question")[0].text.toStdString(), ::testing::HasSubstr("It was posted"));
    EXPECT_EQ(pipeline()->history().size(), 2u);
    EXPECT_EQ(changes, 0);

    dialogs->question_answers.push_back(true);
    click(u"Delete"_s);
    EXPECT_EQ(statuses.back(), u"Joke #"_s + QString::number(gone) + u" deleted"_s);
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(table_rows(history->table()), 1);
    EXPECT_EQ(cell(0, 0), QString::number(keep));
    // The joke that moved up is not selected in the deleted one's place.
    EXPECT_FALSE(history->selected_id());
    click(u"Delete"_s);
    EXPECT_EQ(pipeline()->history().size(), 1u);

    click(u"Show posting log"_s);
    EXPECT_EQ(log_text().count(u'\n'), 0);
    EXPECT_THAT(log_text().toStdString(), ::testing::HasSubstr("The joke that stays."));
    analytics->refresh();
    EXPECT_THAT(analytics->summary()->toPlainText().toStdString(),
                ::testing::HasSubstr("By platform:\n  X / Twitter      attempts 1    delivered 1\n"));
    EXPECT_EQ(description(1), u"Post attempts per platform, most first. X / Twitter: 1 delivered, 0 failed."_s);
}

// 305 jokes: the table says it shows 300 of them, loads the rest on request,
// sorts scores as numbers and filters on status, style and text.
TEST_F(HistoryTest, ALongHistoryIsCountedPagedSortedAndFiltered) {
    for (int i = 0; i < 305; ++i)
        add("Joke number " + std::to_string(i) + ".", i % 2 ? "tech" : "one_liner", i == 3 ? 9 : 10 + i % 20,
            i % 3 == 0);
    const long long oldest = pipeline()->history(-1).back().id;
    history->refresh();
    ui::JokeTable* table = history->table();
    EXPECT_EQ(table_rows(table), 300);
    EXPECT_EQ(table->count_label()->text(), u"Showing 300 of 305 jokes"_s);
    ASSERT_FALSE(table->more_button()->isHidden());
    EXPECT_EQ(table->more_button()->text(), u"Show 5 more"_s);

    table->more_button()->click();
    EXPECT_EQ(table_rows(table), 305);
    EXPECT_EQ(table->count_label()->text(), u"305 jokes"_s);
    EXPECT_TRUE(table->more_button()->isHidden());

    // "9/40" before "10/40": a text sort would put it last.
    table->view()->sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(table_cell(table, 0, 1), u"9/40"_s);
    table->view()->sortByColumn(0, Qt::AscendingOrder);
    EXPECT_EQ(table_cell(table, 0, 0), QString::number(oldest));

    select(oldest);
    table->filter_box()->setText(u"tech / AI"_s);  // the style's label, any case
    EXPECT_EQ(table_rows(table), 152);
    EXPECT_EQ(table->count_label()->text(), u"305 jokes, 152 match the filter"_s);
    EXPECT_FALSE(history->selected_id());  // the oldest joke is a one-liner: filtered out
    table->filter_box()->setText(u"number 17."_s);
    ASSERT_EQ(table_rows(table), 1);
    EXPECT_EQ(table_cell(table, 0, 5), u"Joke number 17."_s);
    table->filter_box()->setText(u"rejected"_s);
    EXPECT_EQ(table_rows(table), 305 - 102);
}

TEST_F(HistoryTest, AnalyticsOfAnEmptyDatabase) {
    history->refresh();
    EXPECT_EQ(table_rows(history->table()), 0);
    analytics->refresh();
    EXPECT_EQ(analytics->summary()->toPlainText(),
              u"Total jokes written: 0\n"
              "Average Jestrel Score: 0.0/40\n"
              "Approved: 0   Posted: 0   Pending: 0   Rejected: 0\n"
              "Cleared the Reactor when written: 0\n"
              "\n"
              "By style:\n"
              "\n"
              "By platform:\n"
              "  nothing posted yet\n"
              "\n"
              "Top jokes:"_s);
    EXPECT_FALSE(analytics->empty_hint()->isHidden());
    QStringList said;
    for (int c = 0; c < 4; ++c) {
        EXPECT_FALSE(analytics->charts()[c]->accessibleName().isEmpty());
        EXPECT_TRUE(analytics->charts()[c]->chart()->series().isEmpty());
        said << description(c);
    }
    EXPECT_EQ(said, (QStringList{u"No jokes yet."_s, u"Nothing posted yet."_s, u"No jokes yet."_s,
                                 u"No jokes written in the last 30 days."_s}));
}

TEST_F(HistoryTest, AnalyticsSummaryAndChartsOfAPopulatedDatabase) {
    const long long alpha = add("Alpha joke.", "tech", 35, true);
    add("Beta joke.", "one_liner", 20, false);
    const long long gamma = add("Gamma joke.", "tech", 31, true);
    add("Delta joke.", "one_liner", 25, false, "offline", days_ago(3));
    add("Epsilon joke.", "zz_custom", 12, false, "offline", days_ago(40));
    pipeline()->db().save_post(alpha, "twitter", "r1", "https://x.example/r1", true, std::nullopt);
    pipeline()->db().save_post(gamma, "twitter", std::nullopt, std::nullopt, false, "refused");
    pipeline()->db().set_status(gamma, "pending");
    pipeline()->mark_posted_by_hand(gamma);

    find_button(analytics.get(), u"Refresh"_s)->click();
    EXPECT_EQ(analytics->summary()->toPlainText(),
              u"Total jokes written: 5\n"
              "Average Jestrel Score: 24.6/40\n"
              "Approved: 0   Posted: 2   Pending: 0   Rejected: 3\n"
              "Cleared the Reactor when written: 2\n"
              "\n"
              "By style:\n"
              "  Tech / AI          count 2    avg 33.0  posted 2\n"
              "  One-Liner          count 2    avg 22.5  posted 0\n"
              "  zz_custom          count 1    avg 12.0  posted 0\n"
              "\n"
              "By platform:\n"
              "  X / Twitter      attempts 2    delivered 1\n"
              "  by hand          attempts 1    delivered 1\n"
              "\n"
              "Top jokes:\n"
              "  [35/40] Alpha joke.\n"
              "  [31/40] Gamma joke.\n"
              "  [25/40] Delta joke.\n"
              "  [20/40] Beta joke.\n"
              "  [12/40] Epsilon joke."_s);
    EXPECT_TRUE(analytics->empty_hint()->isHidden());

    const QString three_days_ago = QDateTime::currentDateTime().addDays(-3).date().toString(Qt::ISODate);
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    EXPECT_EQ(description(0), u"Average Jestrel Score out of 40, highest first: Tech / AI 33.0, One-Liner 22.5, "
                              "zz_custom 12.0."_s);
    EXPECT_EQ(description(1), u"Post attempts per platform, most first. X / Twitter: 1 delivered, 1 failed; "
                              "by hand: 1 delivered, 0 failed."_s);
    EXPECT_EQ(description(2), u"Jokes per Jestrel Score from 0 to 40: score 12: 1, score 20: 1, score 25: 1, "
                              "score 31: 1, score 35: 1."_s);
    // The joke of 40 days ago is outside the window.
    EXPECT_EQ(description(3), u"Jokes written per day over the last 30 days, 4 in all: "_s + three_days_ago +
                                  u": 1, "_s + today + u": 3."_s);
    for (int c = 0; c < 4; ++c) EXPECT_FALSE(analytics->charts()[c]->chart()->series().isEmpty()) << c;
}

}  // namespace
}  // namespace jestrel::testing
