#include "jestrel/ui/panels/audience_view.h"

#include <algorithm>
#include <ctime>

#include <QBarCategoryAxis>
#include <QBoxPlotSeries>
#include <QBoxSet>
#include <QChart>
#include <QChartView>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QStringList>
#include <QTableWidget>
#include <QValueAxis>
#include <QVBoxLayout>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/core/logging.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/social/connectors.h"
#include "jestrel/ui/qt_text.h"
#include "jestrel/ui/task_runner.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

constexpr int TOP_JOKES = 10;

QString percent(double share) { return QString::number(share * 100.0, 'f', 1) + u"%"_s; }
QString signed_number(double value) { return (value >= 0 ? u"+"_s : QString()) + QString::number(value, 'f', 2); }

QTableWidget* table(const QString& name, const QStringList& headers) {
    auto* t = new QTableWidget(0, static_cast<int>(headers.size()));
    t->setAccessibleName(name);
    t->setHorizontalHeaderLabels(headers);
    t->verticalHeader()->hide();
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setTabKeyNavigation(false);
    t->horizontalHeader()->setStretchLastSection(true);
    t->setMinimumHeight(140);
    return t;
}

void set_row(QTableWidget* t, int row, const QStringList& cells) {
    for (int c = 0; c < cells.size(); ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        t->setItem(row, c, item);
    }
}

}  // namespace

AudienceView::AudienceView(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, QWidget* parent)
    : QWidget(parent), pipeline_(std::move(pipeline)), runner_(runner) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    networks_ = new QLabel(u"No settled posts yet."_s);
    networks_->setAccessibleName(u"Engagement rate per network"_s);
    networks_->setWordWrap(true);
    layout->addWidget(networks_);

    auto* chart = new QChart;
    chart->setTitle(u"Lift by style (80% interval)"_s);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->hide();
    chart_ = new QChartView(chart);
    chart_->setRenderHint(QPainter::Antialiasing);
    chart_->setAccessibleName(u"Lift by style"_s);
    // Nothing in the chart reacts to keys: no stop in the Tab chain, for the
    // view or its viewport; assistive technology reads its description.
    chart_->setFocusPolicy(Qt::NoFocus);
    chart_->viewport()->setFocusPolicy(Qt::NoFocus);
    chart_->setMinimumHeight(260);
    layout->addWidget(chart_);

    styles_ = table(u"Styles and the audience"_s,
                    {u"Style"_s, u"Posts"_s, u"Wins"_s, u"Lift"_s, u"80% interval"_s, u"Picked"_s, u"Threshold"_s});
    layout->addWidget(styles_);
    top_ = table(u"Top jokes by lift"_s, {u"Lift"_s, u"Networks"_s, u"Style"_s, u"Joke"_s});
    layout->addWidget(top_);
    reactor_ = table(u"Reactor against the audience"_s, {u"Reactor part"_s, u"Rank correlation"_s, u"Posts"_s});
    layout->addWidget(reactor_);
}

void AudienceView::refresh() {
    if (refreshing_ || !runner_) return;
    refreshing_ = true;
    runner_->run([pipeline = pipeline_] { return pipeline->learning(std::time(nullptr)); },
                 [this](LearningReport report) {
                     refreshing_ = false;
                     show_report(report);
                 },
                 [this](const std::string& message) {
                     refreshing_ = false;
                     networks_->setText(u"Could not weigh the audience's reactions: "_s + qs(message));
                 },
                 TaskRunner::Kind::Quiet);
}

void AudienceView::show_report(const LearningReport& report) {
    QStringList lines;
    for (const auto& [platform, settled] : report.network_settled) {
        const auto median = report.network_median.find(platform);
        lines << qs(platform_label(platform)) + u": "_s +
                     (median == report.network_median.end()
                          ? QString::number(settled) + u" settled posts (5 needed before it counts)"_s
                          : u"median engagement rate "_s + percent(median->second) + u" over the last "_s +
                                QString::number(std::min<int>(settled, static_cast<int>(MEDIAN_WINDOW))) +
                                u" settled posts"_s);
    }
    networks_->setText(lines.isEmpty() ? u"No settled posts yet: posts settle 24 hours (X, Threads) or 72 hours "
                                         u"(Facebook, Instagram) after they go out."_s
                                       : lines.join(u'\n'));

    styles_->setRowCount(static_cast<int>(report.styles.size()));
    for (int r = 0; r < static_cast<int>(report.styles.size()); ++r) {
        const StyleRecord& s = report.styles[static_cast<std::size_t>(r)];
        set_row(styles_, r,
                {qs(style_label(s.style)) + (s.pinned ? u" (pinned)"_s : QString()), QString::number(s.posts),
                 QString::number(s.wins), signed_number(s.adjusted_lift),
                 u"["_s + signed_number(s.low) + u", "_s + signed_number(s.high) + u"]"_s, percent(s.pick_share),
                 s.threshold_shift == 0 ? QString() : signed_number(s.threshold_shift).section(u'.', 0, 0)});
    }

    const int top = std::min<int>(TOP_JOKES, static_cast<int>(report.jokes.size()));
    top_->setRowCount(top);
    for (int r = 0; r < top; ++r) {
        const JokeLift& j = report.jokes[static_cast<std::size_t>(r)];
        set_row(top_, r, {signed_number(j.lift), QString::number(j.posts), qs(style_label(j.style)), qs(j.joke_text)});
    }

    reactor_->setRowCount(static_cast<int>(report.reactor.size()));
    for (int r = 0; r < static_cast<int>(report.reactor.size()); ++r) {
        const ReactorPartAgreement& a = report.reactor[static_cast<std::size_t>(r)];
        set_row(reactor_, r,
                {qs(a.part), a.correlation ? signed_number(*a.correlation) : u"not enough posts"_s,
                 QString::number(a.posts)});
    }
    draw_lift_chart(report);
}

void AudienceView::draw_lift_chart(const LearningReport& report) {
    QChart* chart = chart_->chart();
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
    auto* series = new QBoxPlotSeries;
    QStringList names;
    QStringList description;
    double lowest = -0.5, highest = 0.5;
    for (const StyleRecord& s : report.styles) {
        // The box spans the interval; its middle line is the adjusted lift.
        auto* box = new QBoxSet(s.low, s.low, s.adjusted_lift, s.high, s.high, qs(style_label(s.style)));
        series->append(box);
        names << qs(style_label(s.style));
        description << qs(style_label(s.style)) + u" "_s + signed_number(s.adjusted_lift) + u" ["_s +
                           signed_number(s.low) + u", "_s + signed_number(s.high) + u"]"_s;
        lowest = std::min(lowest, s.low);
        highest = std::max(highest, s.high);
    }
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis;
    x->append(names);
    auto* y = new QValueAxis;
    y->setRange(lowest - 0.1, highest + 0.1);
    y->setTitleText(u"lift"_s);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
    // A chart is nameless filler to assistive technology: its figures go in
    // the description.
    chart_->setAccessibleDescription(description.join(u"; "_s));
}

}  // namespace jestrel::ui
