#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <QWidget>

#include "jestrel/core/database.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace jestrel::ui {

// The columns a table of stored jokes can show. A new column is one entry here
// and one row in the column table of joke_table.cpp (header, cell text, sort
// value, whether the filter searches it); panels then list it where they want it.
enum class JokeColumn { Id, Score, Status, Style, Brain, Joke, Audio, Views, Interactions };

// What a table shows beside a stored joke that is not in its row, by joke id.
struct JokeExtras {
    // Something the user must see before acting on the joke (such as "Outcome
    // unknown on X"): in the Status column where the table has one, else in
    // brackets before the joke's text.
    QString mark;
    // The newest reading of each of the joke's posts, summed; none before the
    // first reading.
    std::optional<long long> views;
    std::optional<long long> interactions;
};

// Stored jokes as read-only table rows, one column per entry of `columns`.
// Cells show text (Qt::DisplayRole); SORT_ROLE gives numbers for the numeric
// columns, so "#" and "Score" sort as numbers, not as text.
class JokeTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int SORT_ROLE = Qt::UserRole;

    explicit JokeTableModel(std::vector<JokeColumn> columns, QObject* parent = nullptr);

    void set_jokes(std::vector<JokeRow> jokes, std::map<long long, JokeExtras> extras = {});
    const JokeRow& joke(int row) const { return jokes_.at(static_cast<std::size_t>(row)); }
    // The model column of `column`, or -1 when this table does not show it.
    int column_of(JokeColumn column) const;
    // Whether the filter box searches this model column.
    bool searchable(int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<JokeColumn> columns_;
    std::vector<JokeRow> jokes_;
    std::map<long long, JokeExtras> extras_;
};

// Keeps the rows whose searchable cells contain the filter text, ignoring case.
class JokeFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void set_text(const QString& text);
    const QString& text() const { return text_; }

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    QString text_;
};

// A filter box, a line that says how many jokes are shown of how many are
// stored, a "Show more" button while some are not loaded, and the table.
//
// The owner loads `limit()` jokes and hands them over with the stored total;
// "Show more" raises the limit by one page and asks the owner to load again
// (`more_requested`). The selected joke stays selected across reloads, sorting
// and filtering: it follows the joke's id, never a row number.
class JokeTable : public QWidget {
    Q_OBJECT
public:
    // `noun` names the rows in the count line ("jokes", "pending jokes").
    JokeTable(std::vector<JokeColumn> columns, int page, QString noun, const QString& accessible_name,
              QWidget* parent = nullptr);

    void set_jokes(std::vector<JokeRow> jokes, long long total, std::map<long long, JokeExtras> extras = {});
    int limit() const { return limit_; }

    // The joke of the selected row, if a row is selected.
    std::optional<JokeRow> selected_joke() const;
    std::optional<long long> selected_id() const;
    void select_id(long long id);

    QTableView* view() const { return view_; }
    JokeTableModel* model() const { return model_; }
    JokeFilterModel* proxy() const { return proxy_; }
    QLineEdit* filter_box() const { return filter_; }
    QLabel* count_label() const { return count_; }
    QPushButton* more_button() const { return more_; }

Q_SIGNALS:
    void more_requested();

private:
    void _update_count();

    JokeTableModel* model_ = nullptr;
    JokeFilterModel* proxy_ = nullptr;
    QTableView* view_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* more_ = nullptr;
    QString noun_;
    int page_;
    int limit_;
    long long total_ = 0;
};

}  // namespace jestrel::ui
