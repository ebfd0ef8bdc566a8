#include "jestrel/ui/panels/analytics_panel.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QDate>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QPainter>
#include <QPen>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedBarSeries>
#include <QStringList>
#include <QTableWidget>
#include <QTimeZone>
#include <QValueAxis>
#include <QVBoxLayout>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/core/branding.h"
#include "jestrel/core/database.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/social/connectors.h"
#include "jestrel/ui/panels/audience_view.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

constexpr int MAX_SCORE = 40;
constexpr int DAYS = 30;
enum Chart { STYLES, PLATFORMS, SCORES, PER_DAY };

const QString TITLES[] = {u"Average score by style"_s, u"Post outcomes per platform"_s, u"Score distribution"_s,
                          u"Jokes written per day (last 30 days)"_s};

QColor brand_color(std::string_view hex) { return QColor(qs(hex)); }

QString one_decimal(double value) { return QString::number(value, 'f', 1); }

void style_chart(QChart* chart) {
    chart->setBackgroundBrush(brand_color(brand::DEEP_BLUE));
    chart->setBackgroundPen(QPen(QColor(0x24, 0x40, 0x5E)));
    chart->setBackgroundRoundness(10);
    chart->setPlotAreaBackgroundVisible(false);
    chart->setTitleBrush(brand_color(brand::SOFT_WHITE));
    QFont title = chart->titleFont();
    title.setPixelSize(14);
    title.setBold(true);
    chart->setTitleFont(title);
    chart->legend()->setLabelColor(brand_color(brand::SOFT_WHITE));
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->setAnimationOptions(QChart::NoAnimation);
}

// Readable on the dark background: light labels, faint grid lines.
void style_axis(QAbstractAxis* axis) {
    axis->setLabelsBrush(brand_color(brand::SOFT_WHITE));
    QFont font = axis->labelsFont();
    font.setPixelSize(12);
    axis->setLabelsFont(font);
    axis->setLinePen(QPen(brand_color(brand::MUTED_GRAY)));
    axis->setGridLineColor(QColor(0x1E, 0x38, 0x55));
    axis->setTitleBrush(brand_color(brand::MUTED_GRAY));
}

void clear_chart(QChart* chart) {
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
}

void attach(QChart* chart, QAbstractSeries* series, QAbstractAxis* x, QAbstractAxis* y) {
    chart->addSeries(series);
    style_axis(x);
    style_axis(y);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
}

// A count axis from 0 with whole-number ticks at a round step (1, 2, 5, 10, ...),
// so a handful of jokes never shows as 0.5 of a joke.
QValueAxis* count_axis(double largest) {
    double step = 1;
    while (largest / step > 5) {
        const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
        step *= mantissa == 2 ? 2.5 : 2;
    }
    auto* axis = new QValueAxis;
    axis->setRange(0, std::max(step, std::ceil(largest / step) * step));
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setTickAnchor(0);
    axis->setTickInterval(step);
    axis->setLabelFormat(u"%d"_s);
    return axis;
}

// The title shows why a chart is empty instead of leaving a blank box.
void set_title(QChart* chart, Chart which, const QString& empty_hint) {
    chart->setTitle(empty_hint.isEmpty() ? TITLES[which] : TITLES[which] + u" - "_s + empty_hint);
}

}  // namespace

QString analytics_summary(const DatabaseStats& stats) {
    const auto& t = stats.totals;
    const auto total = [](const std::optional<long long>& n) { return QString::number(n.value_or(0)); };
    QStringList lines;
    lines << u"Total jokes written: "_s + QString::number(t.total);
    lines << u"Average Jestrel Score: "_s + one_decimal(t.avg_score) + u"/40"_s;
    // The four statuses add up to the total; clearing the Reactor is a verdict,
    // not a status, and is counted apart under its own name.
    const long long by_status = t.posted.value_or(0) + t.pending.value_or(0) + t.rejected.value_or(0);
    lines << u"Approved: "_s + QString::number(std::max<long long>(t.total - by_status, 0)) + u"   Posted: "_s +
                 total(t.posted) + u"   Pending: "_s + total(t.pending) + u"   Rejected: "_s + total(t.rejected);
    lines << u"Cleared the Reactor when written: "_s + total(t.approved);
    lines << QString();
    lines << u"By style:"_s;
    for (const auto& s : stats.by_style)
        lines << u"  "_s + qs(style_label(s.style)).leftJustified(18) + u" count "_s +
                     QString::number(s.count).leftJustified(4) + u" avg "_s + one_decimal(s.avg_score) +
                     u"  posted "_s + QString::number(s.posted);
    lines << QString() << u"By platform:"_s;
    for (const auto& p : stats.by_platform)
        lines << u"  "_s + qs(platform_label(p.platform)).leftJustified(16) + u" attempts "_s +
                     QString::number(p.count).leftJustified(4) + u" delivered "_s + QString::number(p.delivered);
    if (stats.by_platform.empty()) lines << u"  nothing posted yet"_s;
    lines << QString() << u"Top jokes:"_s;
    for (const auto& top : stats.top_jokes)
        lines << u"  ["_s + QString::number(top.score) + u"/40] "_s + qs(top.joke_text);
    return lines.join(u'\n');
}

AnalyticsPanel::AnalyticsPanel(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                               ChangeCallback on_change, Seams seams, QWidget* parent)
    : BasePanel(std::move(pipeline), runner, std::move(status), std::move(on_change), std::move(seams), parent) {
    // The charts make the tab taller than small screens; it scrolls instead of
    // forcing the window past the screen.
    QVBoxLayout* layout = scrollable(this, u"Analytics"_s);
    layout->addWidget(section_title(u"Jestrel Analytics"_s));

    summary_ = new QPlainTextEdit;
    summary_->setReadOnly(true);
    summary_->setAccessibleName(u"Analytics summary"_s);
    summary_->setObjectName(u"Tabular"_s);  // its columns line up in a fixed-pitch face
    summary_->setMinimumHeight(220);
    layout->addWidget(summary_, 1);

    auto* refresh_button = new QPushButton(u"Refresh"_s);
    refresh_button->setAccessibleName(u"Refresh"_s);
    connect(refresh_button, &QPushButton::clicked, this, &AnalyticsPanel::refresh);
    layout->addWidget(refresh_button, 0, Qt::AlignLeft);

    hint_ = subtle(u"No jokes yet: the charts fill in as Jestrel AI writes and posts."_s);
    hint_->hide();
    layout->addWidget(hint_);

    auto* grid = new QGridLayout;
    layout->addLayout(grid);
    std::vector<QWidget*> order{summary_, refresh_button};
    for (int i = 0; i < 4; ++i) {
        auto* chart = new QChart;
        style_chart(chart);
        chart->setTitle(TITLES[i]);
        auto* view = new QChartView(chart);  // the view owns the chart
        view->setRenderHint(QPainter::Antialiasing);
        view->setBackgroundBrush(brand_color(brand::DEEP_BLUE));
        view->setAccessibleName(TITLES[i]);
        // Nothing in a chart reacts to keys; assistive technology reads it
        // (name and description) without it taking a stop in the Tab chain.
        view->setFocusPolicy(Qt::NoFocus);
        view->viewport()->setFocusPolicy(Qt::NoFocus);
        // The style chart lists up to nineteen styles one under the other.
        view->setMinimumSize(360, i == STYLES ? 400 : 300);
        grid->addWidget(view, i / 2, i % 2);
        charts_[static_cast<std::size_t>(i)] = view;
        order.push_back(view);
    }
    layout->addWidget(section_title(u"The audience"_s));
    audience_ = new AudienceView(shared_pipeline(), runner);
    layout->addWidget(audience_);
    for (QTableWidget* t : {audience_->styles_table(), audience_->top_jokes(), audience_->reactor_table()})
        order.push_back(t);

    for (std::size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

void AnalyticsPanel::refresh() {
    audience_->refresh();
    DatabaseStats stats;
    if (!guarded([&] { stats = pipeline().stats(); })) return;
    summary_->setPlainText(analytics_summary(stats));
    hint_->setVisible(stats.totals.total == 0);
    _draw_styles(stats);
    _draw_platforms(stats);
    guarded([&] { _draw_scores(); });
    guarded([&] { _draw_days(); });
}

void AnalyticsPanel::_draw_styles(const DatabaseStats& stats) {
    QChartView* view = charts_[STYLES];
    QChart* chart = view->chart();
    clear_chart(chart);
    QStringList said;
    for (const auto& s : stats.by_style)
        said << qs(style_label(s.style)) + u" "_s + one_decimal(s.avg_score);
    if (stats.by_style.empty()) {
        set_title(chart, STYLES, u"no jokes yet"_s);
        chart->legend()->hide();
        view->setAccessibleDescription(u"No jokes yet."_s);
        return;
    }
    set_title(chart, STYLES, {});
    auto* set = new QBarSet(u"Average score"_s);
    set->setColor(brand_color(brand::ELECTRIC_TEAL));
    set->setBorderColor(brand_color(brand::ELECTRIC_TEAL));
    QStringList labels;
    // A horizontal chart draws its first category at the bottom; feeding the
    // lowest average first puts the best style on top, where reading starts.
    for (auto it = stats.by_style.rbegin(); it != stats.by_style.rend(); ++it) {
        *set << it->avg_score;
        labels << qs(style_label(it->style));
    }
    auto* series = new QHorizontalBarSeries;
    series->append(set);
    series->setBarWidth(0.7);
    auto* styles = new QBarCategoryAxis;
    styles->append(labels);
    // Nineteen style names one under the other are cut to "..." otherwise.
    styles->setTruncateLabels(false);
    auto* scores = new QValueAxis;
    scores->setRange(0, MAX_SCORE);
    scores->setTickType(QValueAxis::TicksDynamic);
    scores->setTickAnchor(0);
    scores->setTickInterval(10);
    scores->setLabelFormat(u"%d"_s);
    attach(chart, series, scores, styles);
    chart->legend()->hide();
    view->setAccessibleDescription(u"Average Jestrel Score out of 40, highest first: "_s + said.join(u", "_s) +
                                   u"."_s);
}

void AnalyticsPanel::_draw_platforms(const DatabaseStats& stats) {
    QChartView* view = charts_[PLATFORMS];
    QChart* chart = view->chart();
    clear_chart(chart);
    if (stats.by_platform.empty()) {
        set_title(chart, PLATFORMS, u"nothing posted yet"_s);
        chart->legend()->hide();
        view->setAccessibleDescription(u"Nothing posted yet."_s);
        return;
    }
    set_title(chart, PLATFORMS, {});
    auto* delivered = new QBarSet(u"Delivered"_s);
    delivered->setColor(brand_color(brand::SUCCESS_GREEN));
    delivered->setBorderColor(brand_color(brand::SUCCESS_GREEN));
    auto* failed = new QBarSet(u"Failed"_s);
    failed->setColor(brand_color(brand::DANGER_RED));
    failed->setBorderColor(brand_color(brand::DANGER_RED));
    QStringList labels, said;
    long long largest = 0;
    for (const auto& p : stats.by_platform) {
        const QString label = qs(platform_label(p.platform));
        *delivered << static_cast<double>(p.delivered);
        *failed << static_cast<double>(p.count - p.delivered);
        labels << label;
        said << label + u": "_s + QString::number(p.delivered) + u" delivered, "_s +
                    QString::number(p.count - p.delivered) + u" failed"_s;
        largest = std::max(largest, p.count);
    }
    auto* series = new QStackedBarSeries;
    series->append(delivered);
    series->append(failed);
    series->setBarWidth(0.6);
    auto* platforms = new QBarCategoryAxis;
    platforms->append(labels);
    attach(chart, series, platforms, count_axis(static_cast<double>(largest)));
    chart->legend()->show();
    view->setAccessibleDescription(u"Post attempts per platform, most first. "_s + said.join(u"; "_s) + u"."_s);
}

void AnalyticsPanel::_draw_scores() {
    QChartView* view = charts_[SCORES];
    QChart* chart = view->chart();
    clear_chart(chart);
    const auto counts = pipeline().db().score_distribution();
    if (counts.empty()) {
        set_title(chart, SCORES, u"no jokes yet"_s);
        chart->legend()->hide();
        view->setAccessibleDescription(u"No jokes yet."_s);
        return;
    }
    set_title(chart, SCORES, {});
    // Scores outside the scale can only come from files edited by hand; they
    // count at the nearest end rather than vanish from the chart.
    std::array<long long, MAX_SCORE + 1> bins{};
    for (const auto& c : counts) bins[static_cast<std::size_t>(std::clamp(c.score, 0, MAX_SCORE))] += c.count;
    auto* set = new QBarSet(u"Jokes"_s);
    set->setColor(brand_color(brand::NEON_YELLOW));
    set->setBorderColor(brand_color(brand::NEON_YELLOW));
    QStringList said;
    long long largest = 0;
    for (int score = 0; score <= MAX_SCORE; ++score) {
        const long long n = bins[static_cast<std::size_t>(score)];
        *set << static_cast<double>(n);
        if (n) said << u"score "_s + QString::number(score) + u": "_s + QString::number(n);
        largest = std::max(largest, n);
    }
    auto* series = new QBarSeries;
    series->append(set);
    series->setBarWidth(0.8);
    // Forty-one category labels would overlap; a value axis labels every fifth score.
    auto* scores = new QValueAxis;
    scores->setRange(-0.5, MAX_SCORE + 0.5);
    scores->setTickType(QValueAxis::TicksDynamic);
    scores->setTickAnchor(0);
    scores->setTickInterval(5);
    scores->setLabelFormat(u"%d"_s);
    scores->setTitleText(u"Jestrel Score"_s);
    attach(chart, series, scores, count_axis(static_cast<double>(largest)));
    chart->legend()->hide();
    view->setAccessibleDescription(u"Jokes per Jestrel Score from 0 to 40: "_s + said.join(u", "_s) + u"."_s);
}

void AnalyticsPanel::_draw_days() {
    QChartView* view = charts_[PER_DAY];
    QChart* chart = view->chart();
    clear_chart(chart);
    const QDate today = QDate::currentDate();
    const QDate first = today.addDays(-(DAYS - 1));
    const QString since =
        first.startOfDay().toUTC().toString(u"yyyy-MM-ddTHH:mm:ss"_s) + u"+00:00"_s;
    // Hours come back in UTC; each is sorted into the local day it starts in.
    std::map<QString, long long> per_day;
    for (const auto& h : pipeline().db().jokes_per_hour(since.toStdString())) {
        QDateTime start = QDateTime::fromString(qs(h.hour) + u":00:00"_s, Qt::ISODate);
        if (!start.isValid()) continue;  // a stamp not written by this program
        start.setTimeZone(QTimeZone::utc());
        per_day[start.toLocalTime().date().toString(Qt::ISODate)] += h.count;
    }

    std::vector<std::pair<QDate, long long>> counts;
    QStringList said;
    long long largest = 0, all = 0;
    for (QDate day = first; day <= today; day = day.addDays(1)) {
        const QString key = day.toString(Qt::ISODate);
        const auto it = per_day.find(key);
        const long long n = it == per_day.end() ? 0 : it->second;
        counts.emplace_back(day, n);
        if (n) said << key + u": "_s + QString::number(n);
        largest = std::max(largest, n);
        all += n;
    }
    chart->legend()->hide();
    if (!all) {
        set_title(chart, PER_DAY, u"none yet"_s);
        view->setAccessibleDescription(u"No jokes written in the last 30 days."_s);
        return;
    }
    set_title(chart, PER_DAY, {});
    auto* series = new QLineSeries;
    series->setName(u"Jokes"_s);
    series->setPointsVisible(true);
    QPen pen(brand_color(brand::ELECTRIC_TEAL));
    pen.setWidth(2);
    series->setPen(pen);
    for (const auto& [day, n] : counts)
        series->append(static_cast<double>(day.startOfDay().toMSecsSinceEpoch()), static_cast<double>(n));
    auto* days = new QDateTimeAxis;
    days->setFormat(u"d MMM"_s);
    days->setTickCount(6);
    days->setRange(first.startOfDay(), today.startOfDay());
    attach(chart, series, days, count_axis(static_cast<double>(largest)));
    view->setAccessibleDescription(u"Jokes written per day over the last 30 days, "_s + QString::number(all) +
                                   u" in all: "_s + said.join(u", "_s) + u"."_s);
}

}  // namespace jestrel::ui
