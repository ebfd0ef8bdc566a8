#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QTableView>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/core/database.h"
#include "jestrel/ui/panels/queue_panel.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/ui/ui_support.h"

namespace jestrel::testing {
namespace {

using namespace Qt::StringLiterals;
using ::testing::HasSubstr;
using ui::QueuePanel;

const QStringList ACTIONS = {u"Approve"_s, u"Reject"_s, u"Punch up"_s, u"Approve and post now"_s,
                             u"Approve and post by hand"_s};

// Spins the event loop in short steps until `done` holds or `ms` pass.
bool wait_until(const std::function<bool()>& done, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QTest::qWait(10);
    }
    return true;
}

class QueuePanelTest : public UiTest {
protected:
    QueuePanelTest() {
        save_settings({{"approval_mode", "manual"}});
        panel = std::make_unique<QueuePanel>(
            pipeline(), &runner, [this](const QString& text) { statuses.push_back(text); },
            [this] {
                // What the main window does while this tab is current.
                ++changes;
                panel->refresh();
            },
            seams);
        panel->resize(1100, 600);
    }

    // Stores a joke waiting for review; returns its id.
    long long add_pending(const std::string& text, const std::string& style = "tech", int total = 33) {
        const auto id = pipeline()->db().save_joke(JokeInput{text, style, "offline", std::nullopt},
                                                   Json{{"total", total}, {"approved", true}});
        pipeline()->db().set_status(*id, "pending");
        return *id;
    }

    QAbstractButton* button(const QString& text) { return find_button(panel.get(), text); }
    QString cell(int row, int column) const { return table_cell(panel->table(), row, column); }
    std::vector<long long> listed() const {
        std::vector<long long> ids;
        for (int r = 0; r < table_rows(panel->table()); ++r) ids.push_back(cell(r, 0).toLongLong());
        return ids;
    }
    int row_of(long long id) const {
        for (int r = 0; r < table_rows(panel->table()); ++r)
            if (cell(r, 0).toLongLong() == id) return r;
        return -1;
    }
    // Selects as a mouse click does (current row and selection together).
    void select(long long id) { panel->table()->view()->selectRow(row_of(id)); }
    // Clicks and waits until the panel has said `expected` (or anything else
    // after the busy line, when `expected` is empty).
    QString click_and_wait(const QString& text, std::size_t statuses_after = 2) {
        const std::size_t before = statuses.size();
        button(text)->click();
        wait_until([&] { return statuses.size() >= before + statuses_after; });
        return statuses.empty() ? QString() : statuses.back();
    }
    bool all_actions_enabled(bool enabled) {
        for (const QString& text : ACTIONS)
            if (button(text)->isEnabled() != enabled) return false;
        return true;
    }
    std::string status_of(long long id) { return pipeline()->db().get_joke(id)->status; }

    ui::TaskRunner runner;  // outlives the panel, whose callbacks it holds
    std::unique_ptr<QueuePanel> panel;
};

TEST_F(QueuePanelTest, ListsPendingJokesNewestFirstWithReadOnlyRows) {
    const long long old_one = add_pending("An old pending joke about databases.", "tech", 31);
    const long long rejected = add_pending("A joke nobody wants.");
    pipeline()->db().set_status(rejected, "rejected");
    const long long custom = add_pending("A joke in a style the engine never heard of.", "zz_custom_style", 35);
    panel->refresh();

    QTableView* table = panel->table()->view();
    ASSERT_EQ(table->model()->columnCount(), 4);
    QStringList headers;
    for (int c = 0; c < 4; ++c) headers << table_header(panel->table(), c);
    EXPECT_EQ(headers, (QStringList{u"#"_s, u"Score"_s, u"Style"_s, u"Joke"_s}));
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(3), QHeaderView::Stretch);
    EXPECT_EQ(table->accessibleName(), u"Approval queue"_s);

    EXPECT_EQ(listed(), (std::vector<long long>{custom, old_one}));
    EXPECT_EQ(cell(0, 1), u"35/40"_s);
    EXPECT_EQ(cell(0, 2), u"zz_custom_style"_s);  // no label: the raw key
    EXPECT_EQ(cell(1, 2), ui::qs(std::string(style_label("tech"))));
    EXPECT_NE(cell(1, 2), u"tech"_s);
    EXPECT_EQ(cell(1, 3), u"An old pending joke about databases."_s);

    // Double-clicking or typing never edits a cell.
    select(old_one);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(1, 3)).center());
    QTest::keyClicks(table, u"x"_s);
    EXPECT_FALSE(table->model()->index(1, 3).flags() & Qt::ItemIsEditable);
    EXPECT_EQ(cell(1, 3), u"An old pending joke about databases."_s);

    // Tab walks table, then the buttons left to right; the table does not keep it.
    QStringList chain;
    QWidget* widget = table;
    for (int i = 0; i < 8; ++i) {
        widget = widget->nextInFocusChain();
        while (widget->focusPolicy() == Qt::NoFocus) widget = widget->nextInFocusChain();
        if (auto* b = qobject_cast<QAbstractButton*>(widget)) chain << b->accessibleName();
    }
    const QStringList expected = ACTIONS + QStringList{u"Mark posted"_s, u"Post again"_s, u"Report issue"_s};
    EXPECT_EQ(chain, expected);
    EXPECT_FALSE(table->tabKeyNavigation());
}

TEST_F(QueuePanelTest, EmptyQueueAsksForASelection) {
    panel->refresh();
    EXPECT_EQ(table_rows(panel->table()), 0);
    for (const QString& text : ACTIONS) {
        statuses.clear();
        button(text)->click();
        EXPECT_EQ(statuses, (std::vector<QString>{u"Select a joke in the queue"_s})) << text.toStdString();
    }
    statuses.clear();
    button(u"Report issue"_s)->click();
    EXPECT_EQ(statuses, (std::vector<QString>{u"Select content to report"_s}));
    ASSERT_EQ(dialogs->of_kind("warning").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("warning")[0].title, u"Jestrel AI"_s);
    EXPECT_EQ(changes, 0);
}

// Each action on the selected joke: the busy line, the final line, what the
// database holds afterwards, and whether the joke leaves the table.
TEST_F(QueuePanelTest, ActionsOnTheSelectedJoke) {
    struct Case {
        QString button;
        Json settings;
        QString busy;     // {id} replaced
        QString done;     // {id} replaced
        std::string db_status;
    };
    const std::vector<Case> cases = {
        {u"Approve"_s, Json::object(), u"Approving #{id}..."_s, u"Joke #{id} approved"_s, "approved"},
        {u"Reject"_s, Json::object(), {}, u"Joke #{id} rejected"_s, "rejected"},
        {u"Approve and post now"_s, Json::object(), u"Approving and posting #{id}..."_s,
         u"pipeline: failed - no platforms enabled in Accounts"_s, "approved"},
        {u"Approve and post now"_s, {{"enabled_platforms", {"twitter", "facebook"}}, {"dry_run", true}},
         u"Approving and posting #{id}..."_s,
         u"twitter: dry run (nothing was published) | facebook: dry run (nothing was published)"_s, "approved"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button.toStdString() + " " + c.settings.dump());
        save_settings({{"enabled_platforms", Json::array()}});
        save_settings(c.settings);
        const long long other = add_pending("Bystander joke number " + std::to_string(++n) + " stays put.");
        const long long id = add_pending("The joke acted on, take " + std::to_string(n) + ".");
        panel->refresh();
        // Selected the way assistive technology does it: the current row stays put.
        QTableView* view = panel->table()->view();
        view->selectionModel()->setCurrentIndex(view->model()->index(row_of(other), 0), QItemSelectionModel::NoUpdate);
        view->selectionModel()->select(view->model()->index(row_of(id), 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        statuses.clear();
        const int changes_before = changes;
        const QString idt = QString::number(id);

        button(c.button)->click();
        ASSERT_TRUE(wait_until([&] { return changes > changes_before; }));
        std::vector<QString> expected;
        if (!c.busy.isEmpty()) expected.push_back(QString(c.busy).replace(u"{id}"_s, idt));
        expected.push_back(QString(c.done).replace(u"{id}"_s, idt));
        EXPECT_EQ(statuses, expected);
        EXPECT_EQ(status_of(id), c.db_status);
        EXPECT_EQ(status_of(other), "pending");
        EXPECT_EQ(row_of(id), -1);
        EXPECT_NE(row_of(other), -1);
        // The selection went with the joke; it did not slide onto its neighbour.
        EXPECT_FALSE(panel->selected_id().has_value());
        EXPECT_TRUE(all_actions_enabled(true));
    }
    EXPECT_TRUE(pipeline()->db().list_posts().empty());  // dry runs are not recorded
    EXPECT_TRUE(dialogs->calls.empty());
}

TEST_F(QueuePanelTest, ApproveAndPostByHandRecordsThePostWithoutAsking) {
    const long long id = add_pending("A joke for posting by hand, with a twist.");
    const long long other = add_pending("Another pending joke stays selected.");
    panel->refresh();
    select(id);

    click_and_wait(u"Approve and post by hand"_s);
    const QString idt = QString::number(id);
    EXPECT_EQ(statuses, (std::vector<QString>{u"Approving #"_s + idt + u" and drawing the image..."_s,
                                              u"Caption copied and image opened for #"_s + idt +
                                                  u" - paste it into your account"_s}));
    EXPECT_THAT(desktop->clipboard.toStdString(), HasSubstr("A joke for posting by hand, with a twist."));
    ASSERT_EQ(desktop->opened.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(desktop->opened[0].toStdString()));
    EXPECT_TRUE(dialogs->calls.empty());  // no question, unlike the Generate tab
    EXPECT_EQ(status_of(id), "posted");
    const auto posts = pipeline()->db().list_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].platform, "by hand");
    EXPECT_EQ(listed(), std::vector<long long>{other});
    EXPECT_EQ(changes, 1);

    // Without a clipboard the rest still happens.
    desktop->has_clipboard = false;
    select(other);
    click_and_wait(u"Approve and post by hand"_s);
    EXPECT_EQ(status_of(other), "posted");
    EXPECT_EQ(desktop->opened.size(), 2u);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(statuses.back(), u"Image opened for #"_s + QString::number(other) +
                                   u" - there is no clipboard, so the caption was not copied"_s);

    // No viewer to show the card: the user never saw it, so nothing is recorded as posted.
    desktop->has_viewer = false;
    const long long unseen = add_pending("A joke whose card nobody could open.");
    panel->refresh();
    select(unseen);
    click_and_wait(u"Approve and post by hand"_s);
    EXPECT_THAT(statuses.back().toStdString(), ::testing::StartsWith("Error: Could not open "));
    EXPECT_EQ(dialogs->of_kind("warning").size(), 1u);
    EXPECT_EQ(status_of(unseen), "approved");
    EXPECT_EQ(pipeline()->db().list_posts().size(), 2u);
}

// With dry run off, the first post from the window names where it goes and
// asks (No keeps everything as it was); once agreed, the session does not ask again.
TEST_F(QueuePanelTest, TheFirstLivePostOfASessionAsksOnce) {
    save_settings({{"dry_run", false}, {"enabled_platforms", {"twitter"}}});
    const long long first = add_pending("The first joke that would go out for real.");
    const long long second = add_pending("The second one.");
    panel->refresh();
    select(first);
    statuses.clear();
    button(u"Approve and post now"_s)->click();
    ASSERT_EQ(dialogs->of_kind("question").size(), 1u);
    EXPECT_THAT(dialogs->of_kind("question")[0].text.toStdString(), HasSubstr("for real to X / Twitter"));
    EXPECT_EQ(statuses, (std::vector<QString>{u"Nothing was posted."_s}));
    EXPECT_EQ(status_of(first), "pending");
    EXPECT_EQ(runner.running_tasks(), 0);

    dialogs->question_answers = {true};
    click_and_wait(u"Approve and post now"_s);
    ASSERT_TRUE(wait_until([&] { return runner.busy_tasks() == 0; }));
    EXPECT_EQ(status_of(first), "approved");  // no X keys: the post failed, the approval stands
    select(second);
    click_and_wait(u"Approve and post now"_s);
    ASSERT_TRUE(wait_until([&] { return runner.busy_tasks() == 0; }));
    EXPECT_EQ(dialogs->of_kind("question").size(), 2u);  // not asked a third time
    EXPECT_EQ(status_of(second), "approved");
}

TEST_F(QueuePanelTest, PunchUpAddsTheRewriteAndKeepsTheOriginal) {
    FakeOllama ollama;
    save_settings({{"ai_provider", "ollama"}, {"local_ai_url", ollama.generate_url()}});
    const long long id = add_pending("My code works and I have no idea why, which is the scary part.");
    panel->refresh();
    select(id);

    ollama.set_reply(R"(["My code works. Nobody knows why. Least of all me."])");
    QString last = click_and_wait(u"Punch up"_s);
    ASSERT_EQ(table_rows(panel->table()), 2);
    const long long rewrite = listed().front();
    EXPECT_NE(rewrite, id);
    EXPECT_EQ(cell(0, 3), u"My code works. Nobody knows why. Least of all me."_s);
    EXPECT_EQ(status_of(rewrite), "pending");
    EXPECT_EQ(statuses.front(), u"Punching up #"_s + QString::number(id) + u"..."_s);
    EXPECT_TRUE(last.startsWith(u"#"_s + QString::number(id) + u" "_s)) << last.toStdString();
    EXPECT_EQ(panel->selected_id(), id);  // still on the original, now one row down

    // The model hands the same line back: nothing new, and the note says why.
    ollama.set_reply(R"(["My code works and I have no idea why, which is the scary part."])");
    last = click_and_wait(u"Punch up"_s);
    EXPECT_TRUE(last.endsWith(u" - the model returned the same line"_s)) << last.toStdString();
    EXPECT_EQ(table_rows(panel->table()), 2);
    EXPECT_EQ(changes, 2);
}

TEST_F(QueuePanelTest, ButtonsAreBlockedTogetherWhileATaskRuns) {
    FakeOllama ollama;
    save_settings({{"ai_provider", "ollama"}, {"local_ai_url", ollama.generate_url()}});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ollama.service().on("POST", "/api/generate", [released](const RecordedRequest&) {
        released.wait();
        return Reply::json({{"response", R"(["A brand new line entirely."])"}});
    });
    const long long id = add_pending("A joke that takes its time to get rewritten.");
    panel->refresh();
    select(id);

    button(u"Punch up"_s)->click();
    EXPECT_TRUE(all_actions_enabled(false));
    EXPECT_TRUE(button(u"Report issue"_s)->isEnabled());
    QTest::qWait(50);
    EXPECT_TRUE(all_actions_enabled(false));
    button(u"Reject"_s)->click();  // disabled: nothing happens
    EXPECT_EQ(status_of(id), "pending");

    release.set_value();
    EXPECT_TRUE(wait_until([&] { return all_actions_enabled(true); }));
    EXPECT_TRUE(wait_until([&] { return changes == 1; }));
}

// The joke was deleted elsewhere (the History tab) after the table was filled.
TEST_F(QueuePanelTest, ActingOnAJokeDeletedMeanwhileReportsTheFailure) {
    for (const QString& action : {u"Approve and post by hand"_s, u"Approve"_s, u"Reject"_s}) {
        SCOPED_TRACE(action.toStdString());
        const long long id = add_pending("Soon to be deleted: " + action.toStdString());
        panel->refresh();
        select(id);
        pipeline()->db().delete_joke(id);
        dialogs->calls.clear();
        statuses.clear();

        button(action)->click();
        const QString message = u"joke "_s + QString::number(id) + u" not found"_s;
        ASSERT_TRUE(wait_until([&] { return !dialogs->calls.empty(); }));
        EXPECT_EQ(statuses.back(), u"Error: "_s + message);
        ASSERT_EQ(dialogs->calls.size(), 1u);
        EXPECT_EQ(dialogs->calls[0].kind, "warning");
        EXPECT_EQ(dialogs->calls[0].title, u"Jestrel AI"_s);
        EXPECT_EQ(dialogs->calls[0].text, message);
        EXPECT_TRUE(all_actions_enabled(true));
        EXPECT_FALSE(pipeline()->db().get_joke(id).has_value());
    }
    EXPECT_TRUE(desktop->opened.empty());
    EXPECT_TRUE(pipeline()->db().list_posts().empty());
}

// A joke that may already be out (Facebook timed out after the post was
// sent) is listed after the pending ones, marked, until the user says what
// happened.
TEST_F(QueuePanelTest, AnUnknownOutcomeIsMarkedAndMarkPostedSettlesIt) {
    const long long pending = add_pending("Waiting for a verdict");
    const long long sent = add_pending("Sent into the void");
    JestrelDatabase& db = pipeline()->db();
    const ClaimOutcome claim = db.claim_post(sent, this_process(), {"facebook"}, ClaimMode::direct);
    db.record_post_result(*claim.claim, "facebook", std::nullopt, std::nullopt, false, "POST timed out", true, true);
    panel->refresh();
    ASSERT_EQ(panel->table()->view()->model()->rowCount(), 2);
    EXPECT_EQ(cell(row_of(pending), 3), u"Waiting for a verdict"_s);
    EXPECT_EQ(cell(row_of(sent), 3), u"[Outcome unknown on facebook] Sent into the void"_s);

    select(sent);
    button(u"Mark posted"_s)->click();
    EXPECT_EQ(statuses.back(), u"Joke #"_s + QString::number(sent) + u" marked posted on facebook"_s);
    EXPECT_EQ(db.get_joke(sent)->status, "posted");
    EXPECT_EQ(listed(), std::vector<long long>{pending});
}

TEST_F(QueuePanelTest, JokesMovedInTheScheduleAreListedAndApprovingAgainUndoesIt) {
    const long long first = add_pending("A joke the user wants out first.");
    const long long held = add_pending("A joke the user holds back.");
    pipeline()->approve(first);
    pipeline()->approve(held);
    pipeline()->set_queue_hint(held, QUEUE_SKIP);
    pipeline()->set_queue_hint(first, QUEUE_NEXT);
    panel->refresh();
    QListWidget* hints = panel->queue_hints();
    ASSERT_EQ(hints->count(), 2);
    EXPECT_EQ(hints->item(0)->text(), u"#"_s + QString::number(first) + u" goes next: A joke the user wants out first."_s);
    EXPECT_EQ(hints->item(1)->text(), u"#"_s + QString::number(held) + u" skipped: A joke the user holds back."_s);

    hints->setCurrentRow(1);
    button(u"Approve again (undo)"_s)->click();
    ASSERT_TRUE(wait_until([&] { return hints->count() == 1; }));
    EXPECT_EQ(pipeline()->db().get_joke(held)->queue_hint, std::nullopt);
    EXPECT_EQ(pipeline()->db().get_joke(held)->status, "approved");
}

}  // namespace
}  // namespace jestrel::testing
