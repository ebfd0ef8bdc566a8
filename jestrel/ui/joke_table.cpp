#include "jestrel/ui/joke_table.h"

#include <functional>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "jestrel/comedy/joke_engine.h"
#include "jestrel/ui/qt_text.h"

namespace jestrel::ui {

using namespace Qt::StringLiterals;

namespace {

struct ColumnSpec {
    JokeColumn column;
    QString header;
    std::function<QString(const JokeRow&, const JokeExtras&)> text;
    // What the column sorts by; the cell text when empty.
    std::function<QVariant(const JokeRow&, const JokeExtras&)> sort_value;
    bool searchable = false;
    bool stretch = false;
};

QString count_or_blank(const std::optional<long long>& n) { return n ? QString::number(*n) : QString(); }
QVariant count_or_less(const std::optional<long long>& n) { return QVariant::fromValue(n ? *n : -1LL); }

const std::vector<ColumnSpec>& column_specs() {
    using X = const JokeExtras&;
    static const std::vector<ColumnSpec> specs = {
        {JokeColumn::Id, u"#"_s, [](const JokeRow& j, X) { return QString::number(j.id); },
         [](const JokeRow& j, X) { return QVariant::fromValue(j.id); }},
        {JokeColumn::Score, u"Score"_s, [](const JokeRow& j, X) { return QString::number(j.score) + u"/40"_s; },
         [](const JokeRow& j, X) { return QVariant(j.score); }},
        {JokeColumn::Status, u"Status"_s, [](const JokeRow& j, X e) { return e.mark.isEmpty() ? qs(j.status) : e.mark; },
         {}, true},
        {JokeColumn::Style, u"Style"_s, [](const JokeRow& j, X) { return qs(style_label(j.style)); }, {}, true},
        {JokeColumn::Brain, u"Brain"_s, [](const JokeRow& j, X) { return qs(j.source); }, {}, true},
        {JokeColumn::Joke, u"Joke"_s, [](const JokeRow& j, X) { return qs(j.joke_text); }, {}, true, true},
        {JokeColumn::Audio, u"Audio"_s,
         [](const JokeRow& j, X) { return j.audio_path && !j.audio_path->empty() ? qs(*j.audio_path) : u"-"_s; }},
        {JokeColumn::Views, u"Views"_s, [](const JokeRow&, X e) { return count_or_blank(e.views); },
         [](const JokeRow&, X e) { return count_or_less(e.views); }},
        {JokeColumn::Interactions, u"Interactions"_s, [](const JokeRow&, X e) { return count_or_blank(e.interactions); },
         [](const JokeRow&, X e) { return count_or_less(e.interactions); }},
    };
    return specs;
}

const ColumnSpec& spec_of(JokeColumn column) {
    for (const ColumnSpec& spec : column_specs())
        if (spec.column == column) return spec;
    throw std::logic_error("joke column without a spec");
}

// Counts read the way the user writes them: "20,000".
QString count_text(long long n) { return QLocale(QLocale::English, QLocale::UnitedStates).toString(n); }

}  // namespace

JokeTableModel::JokeTableModel(std::vector<JokeColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {}

void JokeTableModel::set_jokes(std::vector<JokeRow> jokes, std::map<long long, JokeExtras> extras) {
    beginResetModel();
    jokes_ = std::move(jokes);
    extras_ = std::move(extras);
    endResetModel();
}

int JokeTableModel::column_of(JokeColumn column) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i] == column) return static_cast<int>(i);
    return -1;
}

bool JokeTableModel::searchable(int column) const {
    return column >= 0 && column < columnCount() && spec_of(columns_[static_cast<std::size_t>(column)]).searchable;
}

int JokeTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(jokes_.size());
}

int JokeTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant JokeTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const ColumnSpec& spec = spec_of(columns_[static_cast<std::size_t>(index.column())]);
    const JokeRow& row = joke(index.row());
    static const JokeExtras none;
    const auto found = extras_.find(row.id);
    const JokeExtras& extras = found == extras_.end() ? none : found->second;
    QString text = spec.text(row, extras);
    // Without a Status column to carry it, a mark goes before the joke's text.
    if (spec.column == JokeColumn::Joke && !extras.mark.isEmpty() && column_of(JokeColumn::Status) < 0)
        text = u"["_s + extras.mark + u"] "_s + text;
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return text;
    if (role == SORT_ROLE) return spec.sort_value ? spec.sort_value(row, extras) : QVariant(text);
    return {};
}

QVariant JokeTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount())
        return QAbstractTableModel::headerData(section, orientation, role);
    return spec_of(columns_[static_cast<std::size_t>(section)]).header;
}

Qt::ItemFlags JokeTableModel::flags(const QModelIndex& index) const {
    // Read-only even for assistive technology, which can edit cells directly.
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

void JokeFilterModel::set_text(const QString& text) {
    if (text == text_) return;
    text_ = text;
    invalidateFilter();
}

bool JokeFilterModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    const QString& wanted = text_;
    if (wanted.isEmpty()) return true;
    const auto* jokes = static_cast<const JokeTableModel*>(sourceModel());
    for (int c = 0; c < jokes->columnCount(); ++c) {
        if (!jokes->searchable(c)) continue;
        const QString text = jokes->index(source_row, c, source_parent).data().toString();
        if (text.contains(wanted, Qt::CaseInsensitive)) return true;
    }
    return false;
}

JokeTable::JokeTable(std::vector<JokeColumn> columns, int page, QString noun, const QString& accessible_name,
                     QWidget* parent)
    : QWidget(parent), noun_(std::move(noun)), page_(page), limit_(page) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* top = new QHBoxLayout;
    filter_ = new QLineEdit;
    filter_->setPlaceholderText(u"Filter by status, style or text"_s);
    filter_->setAccessibleName(u"Filter "_s + accessible_name);
    filter_->setClearButtonEnabled(true);
    count_ = new QLabel;
    count_->setObjectName(u"Subtle"_s);
    count_->setTextFormat(Qt::PlainText);
    more_ = new QPushButton(u"Show more"_s);
    more_->setAccessibleName(more_->text());
    more_->hide();
    top->addWidget(filter_, 1);
    top->addWidget(count_);
    top->addWidget(more_);
    layout->addLayout(top);

    model_ = new JokeTableModel(columns, this);
    proxy_ = new JokeFilterModel(this);
    proxy_->setSourceModel(model_);
    proxy_->setSortRole(JokeTableModel::SORT_ROLE);
    view_ = new QTableView;
    view_->setModel(proxy_);
    view_->setAccessibleName(accessible_name);
    // The "#" column already numbers the jokes; a second row number beside it only confuses.
    view_->verticalHeader()->hide();
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab leaves the table for the buttons instead of walking its cells.
    view_->setTabKeyNavigation(false);
    view_->setWordWrap(false);
    // The joke takes what the short columns leave; those fit their heading and
    // figures in the theme's bold header face ("Interactions" is wider than
    // Qt's default column).
    for (std::size_t i = 0; i < columns.size(); ++i)
        view_->horizontalHeader()->setSectionResizeMode(
            static_cast<int>(i), spec_of(columns[i]).stretch ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    // Newest first until the user clicks a header: that is the order jokes are loaded in.
    const int id_column = model_->column_of(JokeColumn::Id);
    view_->horizontalHeader()->setSortIndicator(std::max(id_column, 0), Qt::DescendingOrder);
    view_->setSortingEnabled(true);
    layout->addWidget(view_, 1);

    // Assistive technology selects rows without moving the current row; keep the
    // two in step so keyboard movement continues from what was selected.
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const QModelIndexList rows = view_->selectionModel()->selectedRows();
        if (rows.isEmpty() || rows.first().row() == view_->currentIndex().row()) return;
        view_->selectionModel()->setCurrentIndex(rows.first(), QItemSelectionModel::NoUpdate);
    });
    connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) {
        const std::optional<long long> keep = selected_id();
        proxy_->set_text(text.trimmed());
        // A joke the filter hides is not selected any more: an action must
        // never hit a row the user cannot see.
        view_->selectionModel()->clearSelection();
        view_->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        if (keep) select_id(*keep);
        _update_count();
    });
    connect(more_, &QPushButton::clicked, this, [this] {
        limit_ += page_;
        Q_EMIT more_requested();
    });
    setTabOrder(filter_, more_);
    setTabOrder(more_, view_);
    _update_count();
}

void JokeTable::set_jokes(std::vector<JokeRow> jokes, long long total, std::map<long long, JokeExtras> extras) {
    const std::optional<long long> keep = selected_id();
    const QSignalBlocker quiet(view_->selectionModel());
    model_->set_jokes(std::move(jokes), std::move(extras));
    total_ = std::max<long long>(total, model_->rowCount());
    view_->selectionModel()->clearSelection();
    view_->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    if (keep) select_id(*keep);
    _update_count();
}

void JokeTable::select_id(long long id) {
    const int id_column = model_->column_of(JokeColumn::Id);
    for (int r = 0; r < model_->rowCount(); ++r) {
        if (model_->joke(r).id != id) continue;
        const QModelIndex at = proxy_->mapFromSource(model_->index(r, std::max(id_column, 0)));
        if (!at.isValid()) return;  // filtered out: nothing is selected then
        view_->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return;
    }
}

std::optional<JokeRow> JokeTable::selected_joke() const {
    const QModelIndexList rows = view_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return std::nullopt;
    const QModelIndex source = proxy_->mapToSource(rows.first());
    if (!source.isValid()) return std::nullopt;
    return model_->joke(source.row());
}

std::optional<long long> JokeTable::selected_id() const {
    const std::optional<JokeRow> joke = selected_joke();
    return joke ? std::optional<long long>(joke->id) : std::nullopt;
}

void JokeTable::_update_count() {
    const long long loaded = model_->rowCount();
    QString text = loaded < total_ ? u"Showing "_s + count_text(loaded) + u" of "_s + count_text(total_) + u" "_s + noun_
                                   : count_text(total_) + u" "_s + noun_;
    if (!proxy_->text().isEmpty())
        text += u", "_s + count_text(proxy_->rowCount()) + u" match the filter"_s;
    count_->setText(text);
    more_->setVisible(loaded < total_);
    more_->setText(u"Show "_s + count_text(std::min<long long>(page_, total_ - loaded)) + u" more"_s);
    more_->setAccessibleName(more_->text());
}

}  // namespace jestrel::ui
