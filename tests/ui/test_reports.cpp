#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <QAccessible>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/core/config.h"
#include "jestrel/ui/report_dialog.h"
#include "jestrel/ui/reporting.h"
#include "tests/support/temp_home.h"

namespace jestrel::ui {
namespace {

namespace fs = std::filesystem;
using namespace Qt::StringLiterals;
using ::testing::MatchesRegex;

using ReportsTest = testing::TempHomeTest;

// 2026-12-15 10:15:00 UTC plus the given microseconds.
std::chrono::system_clock::time_point at(long long micros) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797329700)) +
           std::chrono::microseconds(micros);
}

TEST_F(ReportsTest, ReportFilesKeepMemberOrderAndTextAsWritten) {
    struct Case {
        const char* name;
        long long micros;
        std::optional<long long> id;
        std::optional<std::string> image;
        std::string details;
        std::string file_name;
        std::string content;
    };
    const std::string text = "Caf\u00e9 au lait \u2615 and a grin \U0001F600";
    const Case cases[] = {
        {"whole second, with id and image", 0, 7, "/cards/joke_7.png", "", "report_7_20261215_101500.json",
         "{\n"
         "  \"reported_at\": \"2026-12-15T10:15:00+00:00\",\n"
         "  \"joke_id\": 7,\n"
         "  \"joke_text\": \"" + text + "\",\n"
         "  \"image_path\": \"/cards/joke_7.png\",\n"
         "  \"reason\": \"Other\",\n"
         "  \"details\": \"\",\n"
         "  \"source\": \"GeneratePanel\"\n"
         "}"},
        {"fraction, no id, no image", 250, std::nullopt, std::nullopt, "na\u00efve \"quote\"",
         "report_unknown_20261215_101500.json",
         "{\n"
         "  \"reported_at\": \"2026-12-15T10:15:00.000250+00:00\",\n"
         "  \"joke_id\": null,\n"
         "  \"joke_text\": \"" + text + "\",\n"
         "  \"image_path\": null,\n"
         "  \"reason\": \"Other\",\n"
         "  \"details\": \"na\u00efve \\\"quote\\\"\",\n"
         "  \"source\": \"GeneratePanel\"\n"
         "}"},
    };
    ASSERT_FALSE(fs::exists(REPORTS_DIR()));  // created by the first report
    for (const Case& c : cases) {
        const fs::path path = save_report_at(at(c.micros), c.id, text, c.image, "Other", c.details, "GeneratePanel");
        EXPECT_EQ(path, REPORTS_DIR() / c.file_name) << c.name;
        EXPECT_EQ(testing::read_text(path), c.content) << c.name;
    }
}

TEST_F(ReportsTest, ReportsWithinOneSecondAllSurvive) {
    const fs::path first = save_report_at(at(100), 7, "first", std::nullopt, "Other", "", "QueuePanel");
    const fs::path second = save_report_at(at(900), 7, "second", std::nullopt, "Other", "", "QueuePanel");
    const fs::path third = save_report_at(at(0), 7, "third", std::nullopt, "Other", "", "QueuePanel");
    EXPECT_EQ(first.filename(), "report_7_20261215_101500.json");
    EXPECT_EQ(second.filename(), "report_7_20261215_101500_2.json");
    EXPECT_EQ(third.filename(), "report_7_20261215_101500_3.json");
    EXPECT_THAT(testing::read_text(first), ::testing::HasSubstr("\"joke_text\": \"first\""));
    EXPECT_THAT(testing::read_text(second), ::testing::HasSubstr("\"joke_text\": \"second\""));

    // The real clock: names and stamps in the same shapes.
    const fs::path now = save_report(3, "now", std::nullopt, "Other", "", "HistoryPanel");
    EXPECT_THAT(now.filename().string(), MatchesRegex("report_3_20[0-9]{6}_[0-9]{6}(_[0-9]+)?\\.json"));
    EXPECT_THAT(testing::read_text(now),
                MatchesRegex("\\{\n  \"reported_at\": \"20[0-9-]{8}T[0-9:]{8}(\\.[0-9]{6})?\\+00:00\",\n(.|\n)*"));
}

TEST_F(ReportsTest, AReportsPathThatIsAFileFailsTheCall) {
    testing::write_text(REPORTS_DIR(), "not a folder");
    EXPECT_THROW(save_report(1, "x", std::nullopt, "Other", "", "GeneratePanel"), fs::filesystem_error);
}

TEST(ReportDialogTest, FormRowsNameTheirFieldsAndTheResultIsTrimmed) {
    ReportIssueDialog dialog(nullptr, u"A joke about caf\u00e9s"_s);
    EXPECT_EQ(dialog.windowTitle(), u"Report generated content"_s);
    EXPECT_TRUE(dialog.isModal());

    ASSERT_EQ(dialog.reason_box()->count(), static_cast<int>(REPORT_REASONS.size()));
    for (int i = 0; i < dialog.reason_box()->count(); ++i)
        EXPECT_EQ(dialog.reason_box()->itemText(i).toStdString(), REPORT_REASONS[static_cast<std::size_t>(i)]);
    EXPECT_EQ(dialog.reason_box()->currentText(), u"Inappropriate / offensive"_s);
    EXPECT_TRUE(dialog.content_field()->isReadOnly());
    EXPECT_EQ(dialog.content_field()->text(), u"A joke about caf\u00e9s"_s);
    EXPECT_EQ(dialog.details_box()->maximumHeight(), 120);
    EXPECT_EQ(dialog.details_box()->placeholderText(), u"Optional: describe what is wrong with this content."_s);

    // Rows in order, each label the buddy of its field.
    auto* form = qobject_cast<QFormLayout*>(dialog.layout());
    ASSERT_NE(form, nullptr);
    const std::pair<QWidget*, QString> rows[] = {{dialog.reason_box(), u"Issue type:"_s},
                                                 {dialog.content_field(), u"Generated content:"_s},
                                                 {dialog.details_box(), u"Details:"_s}};
    for (int row = 0; row < 3; ++row) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), rows[row].second);
        EXPECT_EQ(label->buddy(), rows[row].first);
        EXPECT_EQ(form->itemAt(row, QFormLayout::FieldRole)->widget(), rows[row].first);
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.content_field())->text(QAccessible::Name),
              u"Generated content:"_s);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.details_box())->text(QAccessible::Name), u"Details:"_s);

    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    dialog.reason_box()->setCurrentIndex(4);
    dialog.details_box()->setPlainText(u"  \n It names a real person.\t\n"_s);
    dialog.open();
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    buttons->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(accepted.count(), 1);
    const ReportAnswer answer = dialog.result();
    EXPECT_EQ(answer.reason, u"Contains personal information (PII)"_s);
    EXPECT_EQ(answer.details, u"It names a real person."_s);
    EXPECT_EQ(answer.joke_text, u"A joke about caf\u00e9s"_s);

    ReportIssueDialog cancelled(nullptr);
    QSignalSpy rejected(&cancelled, &QDialog::rejected);
    cancelled.open();
    cancelled.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_EQ(cancelled.result().details, QString());
}

}  // namespace
}  // namespace jestrel::ui
