#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAccessible>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/comedy/offline_jokes.h"
#include "jestrel/core/branding.h"
#include "jestrel/ui/panels/generate_panel.h"
#include "jestrel/ui/theme.h"
#include "tests/fakes/fake_ollama.h"
#include "tests/ui/ui_support.h"
#include "tests/ui/wait.h"

namespace jestrel::ui {
namespace {

namespace fs = std::filesystem;
using namespace Qt::StringLiterals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::find_button;
using testing::wait_until;

QString text_of(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

class GeneratePanelTest : public testing::PanelTest<GeneratePanel> {
protected:
    void click(const QString& text) {
        QAbstractButton* button = find_button(&panel(), text);
        ASSERT_NE(button, nullptr) << text.toStdString();
        button->click();
    }
    bool idle() { return wait_until([&] { return runner.running_tasks() == 0; }); }
    QListWidget& list() { return *panel().results_list(); }
    std::optional<long long> id_at(int row) {
        const QVariant id = list().item(row)->data(Qt::UserRole);
        return id.isNull() ? std::nullopt : std::optional<long long>(id.toLongLong());
    }

    // Writes a batch through the offline writer and waits for it to show.
    void write(const QString& style_key, int count) {
        panel().style_box()->setCurrentIndex(panel().style_box()->findData(style_key));
        panel().count_box()->setValue(count);
        click(u"Generate"_s);
        ASSERT_TRUE(idle());
    }

    // One "tech" joke of the offline room stored long enough ago that the writer
    // no longer avoids it: a ten-joke "tech" batch then takes all eight of the
    // room's "tech" jokes, so exactly one of them comes back as a duplicate.
    void write_batch_with_a_duplicate() {
        const std::string repeated(offline_jokes_for("tech")->jokes[0]);
        JestrelDatabase& db = pipeline()->db();
        ASSERT_TRUE(db.save_joke(JokeInput{repeated, "tech", "offline", std::nullopt},
                                 pipeline()->reactor().score(repeated).to_dict()));
        for (int i = 0; i < 30; ++i)
            db.save_joke(JokeInput{"Filler line number " + std::to_string(i) + " about nothing", "tech", "offline",
                                   std::nullopt},
                         pipeline()->reactor().score("filler").to_dict());
        write(u"tech"_s, 10);
    }

    int duplicate_row() {
        for (int row = 0; row < list().count(); ++row)
            if (list().item(row)->text().contains(u"/40 DUPLICATE]"_s)) return row;
        return -1;
    }
};

TEST_F(GeneratePanelTest, ABatchShowsEveryVerdictAndCountsOnlyStoredApprovals) {
    ASSERT_NO_FATAL_FAILURE(write_batch_with_a_duplicate());
    ASSERT_EQ(list().count(), 10);
    const int duplicate = duplicate_row();
    ASSERT_GE(duplicate, 0);

    int cleared = 0;
    for (int row = 0; row < list().count(); ++row) {
        const QListWidgetItem* item = list().item(row);
        const QString detail = item->data(Qt::UserRole + 1).toString();
        EXPECT_THAT(item->toolTip().toStdString(), StartsWith("Jestrel Score "));
        EXPECT_TRUE(detail.startsWith(item->toolTip() + u"  |  brain: offline\n- "_s)) << detail.toStdString();
        if (row == duplicate) {
            EXPECT_FALSE(id_at(row));
            EXPECT_EQ(item->foreground().color(), QColor(text_of(brand::MUTED_GRAY)));
            EXPECT_TRUE(item->text().endsWith(u"]  "_s + text_of(offline_jokes_for("tech")->jokes[0])));
            continue;
        }
        ASSERT_TRUE(id_at(row));
        const JokeRow joke = *pipeline()->db().get_joke(*id_at(row));
        const bool approved = joke.approved == 1;
        cleared += approved ? 1 : 0;
        EXPECT_EQ(item->text(), u"["_s + QString::number(joke.score) + u"/40 "_s +
                                    (approved ? u"CLEARED"_s : u"BELOW BAR"_s) + u"]  "_s + qs(joke.joke_text));
        EXPECT_EQ(item->foreground().color(),
                  QColor(text_of(approved ? brand::SUCCESS_GREEN : brand::WARN_ORANGE)));
    }
    EXPECT_EQ(last_status(), u"Wrote 10 jokes, "_s + QString::number(cleared) + u" cleared the Jestrel Reactor"_s);
    EXPECT_EQ(statuses.front(), u"Jestrel AI is writing..."_s);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(list().currentRow(), 0);
    EXPECT_EQ(panel().detail_box()->toPlainText(), list().item(0)->data(Qt::UserRole + 1).toString());

    // A batch of one still says "jokes"; a new batch replaces the list.
    write(u"dad_joke"_s, 1);
    ASSERT_EQ(list().count(), 1);
    EXPECT_THAT(last_status().toStdString(), StartsWith("Wrote 1 jokes, "));
}

TEST_F(GeneratePanelTest, ADuplicateIsNoSelectionForAnyAction) {
    ASSERT_NO_FATAL_FAILURE(write_batch_with_a_duplicate());
    const int duplicate = duplicate_row();
    ASSERT_GE(duplicate, 0);
    // A stored joke's picture must not linger beside the duplicate.
    const fs::path card = pipeline()->render_card(*id_at(duplicate == 0 ? 1 : 0));
    pipeline()->db().set_image_path(*id_at(duplicate == 0 ? 1 : 0), card.string(), "card");
    list().setCurrentRow(-1);
    list().setCurrentRow(duplicate == 0 ? 1 : 0);
    EXPECT_TRUE(panel().preview_label()->text().isEmpty());
    list().setCurrentRow(duplicate);
    EXPECT_EQ(panel().preview_label()->text(), u"No image yet"_s);
    EXPECT_FALSE(panel().preview_path());

    const std::pair<QString, QString> cases[] = {
        {u"Approve for posting"_s, u"Select a stored joke first"_s},
        {u"Reject"_s, u"Select a stored joke first"_s},
        {u"Post now"_s, u"Select a stored joke first"_s},
        {u"Make joke card"_s, u"Select a stored joke first"_s},
        {u"Post by hand"_s, u"Select a stored joke first"_s},
        {u"Punch up"_s, u"Pick a joke first."_s},
        {u"Make funny image"_s, u"Pick a joke first."_s},
        {u"Make real photo"_s, u"Pick a joke first."_s},
        {u"Report issue"_s, u"Select content to report"_s},
    };
    const int changes_before = changes;
    for (const auto& [button, message] : cases) {
        click(button);
        EXPECT_EQ(last_status(), message) << button.toStdString();
        EXPECT_EQ(runner.running_tasks(), 0) << button.toStdString();
        EXPECT_TRUE(find_button(&panel(), button)->isEnabled()) << button.toStdString();
    }
    EXPECT_EQ(changes, changes_before);
    // Only the report flow adds a box to its status line.
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].kind, "warning");
    EXPECT_EQ(dialogs->calls[0].text, u"Select a generated joke first."_s);
    EXPECT_TRUE(desktop->opened.empty());
}

TEST_F(GeneratePanelTest, ApproveRejectAndCardActOnTheSelectedJoke) {
    write(u"tech"_s, 3);
    const long long first = *id_at(0), second = *id_at(1), third = *id_at(2);
    const QStringList labels = {list().item(0)->text(), list().item(1)->text(), list().item(2)->text()};

    click(u"Approve for posting"_s);
    EXPECT_FALSE(panel().approve_button()->isEnabled());
    EXPECT_EQ(last_status(), u"Approving joke #"_s + QString::number(first) + u"..."_s);
    list().setCurrentRow(2);  // the answer still belongs to the joke clicked
    ASSERT_TRUE(idle());
    EXPECT_TRUE(panel().approve_button()->isEnabled());
    EXPECT_EQ(last_status(), u"Joke #"_s + QString::number(first) + u" approved"_s);
    EXPECT_EQ(pipeline()->db().get_joke(first)->status, "approved");
    EXPECT_NE(pipeline()->db().get_joke(third)->status, "approved");

    // Ctrl+Enter in the list approves too; Delete deletes nothing.
    list().setCurrentRow(1);
    QTest::keyClick(&list(), Qt::Key_Delete);
    QTest::keyClick(&list(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(last_status(), u"Approving joke #"_s + QString::number(second) + u"..."_s);
    ASSERT_TRUE(idle());
    EXPECT_EQ(pipeline()->db().get_joke(second)->status, "approved");
    EXPECT_EQ(list().count(), 3);
    EXPECT_EQ(pipeline()->history().size(), 3u);

    list().setCurrentRow(2);
    const int changes_before = changes;
    click(u"Reject"_s);
    EXPECT_EQ(last_status(), u"Joke #"_s + QString::number(third) + u" rejected"_s);
    EXPECT_EQ(pipeline()->db().get_joke(third)->status, "rejected");
    EXPECT_EQ(changes, changes_before + 1);
    EXPECT_EQ(list().count(), 3);
    for (int row = 0; row < 3; ++row) EXPECT_EQ(list().item(row)->text(), labels[row]);

    click(u"Make joke card"_s);
    ASSERT_THAT(last_status().toStdString(), StartsWith("Joke card saved: "));
    const QString card = last_status().mid(QStringLiteral("Joke card saved: ").size());
    EXPECT_TRUE(fs::is_regular_file(card.toStdString()));
    ASSERT_EQ(desktop->opened.size(), 1u);
    EXPECT_EQ(desktop->opened[0], card);

    // A joke deleted behind the panel's back is reported, and the panel carries on.
    pipeline()->db().delete_joke(third);
    click(u"Make joke card"_s);
    EXPECT_EQ(last_status(), u"Error: joke "_s + QString::number(third) + u" not found"_s);
    ASSERT_EQ(dialogs->of_kind("warning").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("warning")[0].title, u"Jestrel AI"_s);
}

TEST_F(GeneratePanelTest, PostNowNeedsAPlatformAndThenDryRuns) {
    write(u"tech"_s, 1);
    const long long id = *id_at(0);

    click(u"Post now"_s);
    const QString guard = u"No platforms enabled yet. Connect an account on the Connectors tab, then tick \"Enabled "
                          "for posting\" for it on the Accounts tab."_s;
    EXPECT_EQ(last_status(), u"Error: "_s + guard);
    ASSERT_EQ(dialogs->of_kind("warning").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("warning")[0].text, guard);
    EXPECT_EQ(runner.running_tasks(), 0);
    EXPECT_TRUE(panel().post_button()->isEnabled());

    save_settings({{"enabled_platforms", {"twitter"}}});
    const int changes_before = changes;
    click(u"Post now"_s);
    EXPECT_FALSE(panel().post_button()->isEnabled());
    EXPECT_EQ(last_status(), u"Posting joke #"_s + QString::number(id) + u"..."_s);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(panel().post_button()->isEnabled());
    EXPECT_EQ(last_status(), u"twitter: dry run (nothing was published)"_s);
    EXPECT_EQ(changes, changes_before + 1);
    EXPECT_TRUE(pipeline()->db().list_posts().empty());
}

TEST_F(GeneratePanelTest, PostByHandAsksBeforeLoggingThePost) {
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        statuses.clear();
        dialogs->calls.clear();
        desktop->opened.clear();
        write(u"tech"_s, 1);
        const long long id = *id_at(0);
        const std::string text = pipeline()->db().get_joke(id)->joke_text;
        dialogs->question_answers = {yes};
        const int changes_before = changes;

        click(u"Post by hand"_s);
        EXPECT_FALSE(panel().by_hand_button()->isEnabled());
        EXPECT_EQ(last_status(), u"Packaging joke #"_s + QString::number(id) + u"..."_s);
        ASSERT_TRUE(idle());
        EXPECT_TRUE(panel().by_hand_button()->isEnabled());

        const QString caption = qs(pipeline()->social().caption(text));
        ASSERT_EQ(desktop->opened.size(), 1u);
        const QString card = desktop->opened[0];
        EXPECT_EQ(desktop->clipboard, caption);
        EXPECT_EQ(panel().detail_box()->toPlainText(),
                  u"Caption copied to your clipboard:\n\n"_s + caption + u"\n\nCard: "_s + card);
        EXPECT_EQ(panel().preview_path(), card);
        EXPECT_TRUE(panel().preview_label()->text().isEmpty());  // the card is shown
        ASSERT_EQ(dialogs->of_kind("question").size(), 1u);
        EXPECT_EQ(dialogs->of_kind("question")[0].title, u"Jestrel AI"_s);
        EXPECT_EQ(dialogs->of_kind("question")[0].text,
                  u"Caption copied to your clipboard and the joke card is open.\n\n"
                  "Paste it into Instagram, TikTok or anywhere else, then come back.\n\n"
                  "Mark this joke as posted so Jestrel AI never repeats it?"_s);
        EXPECT_EQ(changes, changes_before + 1);

        std::vector<PostRow> posts;
        for (const PostRow& post : pipeline()->db().list_posts())
            if (post.joke_id == id) posts.push_back(post);
        if (yes) {
            ASSERT_EQ(posts.size(), 1u);
            EXPECT_EQ(posts[0].platform, "by hand");
            EXPECT_EQ(pipeline()->db().get_joke(id)->status, "posted");
            EXPECT_EQ(last_status(), u"Joke #"_s + QString::number(id) + u" logged in History as posted by hand"_s);
        } else {
            EXPECT_TRUE(posts.empty());
            EXPECT_EQ(last_status(), u"Caption copied - paste it into Instagram or TikTok. Card: "_s + card);
        }
    }

    // No viewer could show the card: the failure is said, nothing is asked and nothing logged.
    desktop->has_viewer = false;
    dialogs->calls.clear();
    write(u"tech"_s, 1);
    const long long unseen = *id_at(0);
    dialogs->question_answers = {true};
    click(u"Post by hand"_s);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(dialogs->of_kind("question").empty());
    EXPECT_EQ(dialogs->of_kind("warning").size(), 1u);
    EXPECT_THAT(last_status().toStdString(), StartsWith("Error: Could not open "));
    EXPECT_NE(pipeline()->db().get_joke(unseen)->status, "posted");
}

TEST_F(GeneratePanelTest, PunchUpNeedsAWriterAndAddsOnlyStoredRewrites) {
    write(u"tech"_s, 1);
    const long long id = *id_at(0);
    const std::string original = pipeline()->db().get_joke(id)->joke_text;

    // The offline room cannot rewrite: the pipeline's message, and the button comes back.
    click(u"Punch up"_s);
    EXPECT_FALSE(panel().punch_up_button()->isEnabled());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(panel().punch_up_button()->isEnabled());
    EXPECT_THAT(last_status().toStdString(), StartsWith("Error: Punching up needs a writer."));
    EXPECT_EQ(dialogs->of_kind("warning").size(), 1u);

    testing::FakeOllama ollama;
    save_settings({{"ai_provider", "ollama"}, {"local_ai_url", ollama.generate_url()}});
    ollama.set_reply(Json::array({QString::fromStdString(original).toUpper().toStdString()}).dump());
    click(u"Punch up"_s);
    EXPECT_EQ(last_status(), u"Punching up #"_s + QString::number(id) + u"..."_s);
    ASSERT_TRUE(idle());
    EXPECT_EQ(last_status(), u"#"_s + QString::number(id) +
                                 u" came back unchanged - it was already tight - the model returned the same line"_s);
    EXPECT_EQ(list().count(), 1);

    const int changes_before = changes;
    ollama.set_reply(R"(["My laptop fan sounds like it is applying for a pilot license."])");
    click(u"Punch up"_s);
    ASSERT_TRUE(idle());
    ASSERT_EQ(list().count(), 2);
    ASSERT_TRUE(id_at(0));
    const JokeRow rewrite = *pipeline()->db().get_joke(*id_at(0));
    EXPECT_EQ(list().currentRow(), 0);
    EXPECT_EQ(list().item(0)->text(), u"["_s + QString::number(rewrite.score) + u"/40 "_s +
                                          (rewrite.approved ? u"CLEARED"_s : u"BELOW BAR"_s) + u"] PUNCHED  "_s +
                                          qs(rewrite.joke_text));
    EXPECT_THAT(panel().detail_box()->toPlainText().toStdString(), HasSubstr("  |  brain: punch-up\n- "));
    EXPECT_THAT(last_status().toStdString(), StartsWith("#" + std::to_string(id) + " "));
    EXPECT_THAT(last_status().toStdString(), Not(HasSubstr("unchanged")));
    EXPECT_EQ(changes, changes_before + 1);
}

TEST_F(GeneratePanelTest, PreviewShowsWhatCanBeDecodedAndOpensTheRememberedPath) {
    write(u"tech"_s, 1);
    const long long id = *id_at(0);
    const fs::path good = home() / "good.png";
    QImage(400, 200, QImage::Format_RGB32).save(QString::fromStdString(good.string()));
    const fs::path broken = home() / "broken.png";
    testing::write_text(broken, "not a picture");
    const fs::path missing = home() / "gone.png";

    const std::pair<fs::path, bool> cases[] = {{good, true}, {broken, false}, {missing, false}};
    for (const auto& [path, shown] : cases) {
        SCOPED_TRACE(path.filename().string());
        pipeline()->db().set_image_path(id, path.string(), "card");
        list().setCurrentRow(-1);
        list().setCurrentRow(0);
        QLabel* preview = panel().preview_label();
        EXPECT_EQ(preview->text(), shown ? QString() : u"No image yet"_s);
        EXPECT_EQ(!preview->pixmap().isNull(), shown);
        if (shown) {
            EXPECT_EQ(preview->pixmap().size(), QSize(190, 95));
        }
        desktop->opened.clear();
        QTest::mouseClick(preview, Qt::LeftButton);
        ASSERT_EQ(desktop->opened.size(), 1u);
        EXPECT_EQ(desktop->opened[0], qs(path.string()));
    }

    // Without an image-model key the image buttons warn and start nothing.
    click(u"Make real photo"_s);
    EXPECT_EQ(last_status(), u"Error: AI images are not available in local-only mode. Use 'Make text card' instead."_s);
    EXPECT_EQ(runner.running_tasks(), 0);
    EXPECT_TRUE(panel().cartoon_button()->isEnabled());
    EXPECT_TRUE(panel().photo_button()->isEnabled());
}

TEST_F(GeneratePanelTest, ReportSavesWhatTheDialogConfirmedAndCancelWritesNothing) {
    write(u"tech"_s, 1);
    const long long id = *id_at(0);
    const QString text = qs(pipeline()->db().get_joke(id)->joke_text);

    dialogs->report_answers.push_back(ReportAnswer{u"Other"_s, u"Too long."_s, text});
    click(u"Report issue"_s);
    ASSERT_EQ(dialogs->of_kind("report").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("report")[0].text, text);
    ASSERT_THAT(last_status().toStdString(), StartsWith("Report saved: "));
    const QString path = last_status().mid(QStringLiteral("Report saved: ").size());
    const Json report = Json::parse(testing::read_text(path.toStdString()));
    EXPECT_EQ(report["joke_id"], id);
    EXPECT_EQ(report["details"], "Too long.");
    EXPECT_EQ(report["source"], "GeneratePanel");
    ASSERT_EQ(dialogs->of_kind("information").size(), 1u);
    EXPECT_EQ(dialogs->of_kind("information")[0].text,
              u"Thanks. Your report has been saved to:\n"_s + path + u"\n\nThe developer will review it."_s);

    const std::size_t statuses_before = statuses.size();
    click(u"Report issue"_s);  // no scripted answer: cancelled
    EXPECT_EQ(dialogs->of_kind("report").size(), 2u);
    EXPECT_EQ(statuses.size(), statuses_before);
    EXPECT_EQ(dialogs->of_kind("information").size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path.toStdString()).parent_path()),
                            fs::directory_iterator()),
              1);
}

TEST_F(GeneratePanelTest, LayoutFitsTheWindowAndEveryControlIsNamedInReadingOrder) {
    panel().setStyleSheet(STYLESHEET());
    panel().ensurePolished();
    EXPECT_LT(panel().minimumSizeHint().width(), 1000);

    ASSERT_EQ(panel().style_box()->count(), static_cast<int>(STYLE_LABELS.size()));
    EXPECT_EQ(panel().style_box()->itemData(0).toString(), text_of(STYLE_LABELS[0].key));
    EXPECT_EQ(panel().count_box()->value(), 3);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(panel().count_box())->text(QAccessible::Name), u"How many"_s);
    for (QLabel* label : panel().findChildren<QLabel*>())
        if (label->text() == u"Style"_s) {
            EXPECT_EQ(label->buddy(), panel().style_box());
        }

    const std::vector<QWidget*> order = {
        panel().style_box(),    panel().count_box(),     panel().generate_button(), panel().results_list(),
        panel().approve_button(), panel().reject_button(), panel().punch_up_button(), panel().post_button(),
        panel().card_button(),  panel().cartoon_button(), panel().photo_button(),   panel().by_hand_button(),
        panel().report_button(), panel().detail_box(),    panel().preview_label()};
    for (QWidget* widget : order) {
        const QString name = QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
        if (widget != panel().style_box()) {
            EXPECT_FALSE(name.isEmpty()) << widget->metaObject()->className();
        }
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(name, button->text());
        }
    }
    // Tab order: each control's next focusable widget is the one after it.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        QWidget* next = order[i]->nextInFocusChain();
        // Skipped as Tab skips them: no tab focus, or focus handed on to a proxy.
        while (next != order[i] && (!(next->focusPolicy() & Qt::TabFocus) || next->focusProxy()))
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << i << " " << next->metaObject()->className() << " "
                                      << next->objectName().toStdString();
    }

    // Ctrl+G reaches generate() while a batch is being written: it must not start a second one.
    panel().generate();
    EXPECT_FALSE(panel().generate_button()->isEnabled());
    panel().generate();
    EXPECT_EQ(runner.running_tasks(), 1);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(panel().generate_button()->isEnabled());
}

}  // namespace
}  // namespace jestrel::ui
