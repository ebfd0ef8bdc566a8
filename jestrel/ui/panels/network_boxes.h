#pragma once

#include <type_traits>
#include <vector>

#include <QString>

class QFormLayout;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace jestrel::ui {

// One network's group box on the Connectors or Accounts tab. Its rows live in the
// box's own form, so assistive technology announces the box's title with every
// field and button in it ("X / Twitter, Connect").
struct NetworkBox {
    QGroupBox* box = nullptr;
    QFormLayout* form = nullptr;
    std::vector<QWidget*> focusable;  // what Tab reaches in this box, in reading order
};

// A titled box with an empty form, ready for its rows.
NetworkBox network_box(const QString& title);

// A field for a secret, shown as dots, on a row of `box` with its label and in
// the box's Tab order.
QLineEdit* add_secret_row(NetworkBox& box, const QString& label);

// The line that tells what a network last answered, on a row of its own. Plain
// text: what a service answered is shown as it is, never read as markup.
QLabel* add_state_row(NetworkBox& box);

// The widget kept under `key` in a tab's small table of them (a map, or a list
// of pairs in the order shown); nullptr when there is none.
template <typename Entries, typename Key>
auto widget_for(const Entries& entries, const Key& key) {
    for (const auto& [name, widget] : entries)
        if (name == key) return widget;
    return std::remove_cvref_t<decltype(entries.begin()->second)>{nullptr};
}

// Lays the boxes out two to a row, in a grid whose two columns stretch equally,
// and appends their controls to `order` column by column: down the whole left
// column, then down the right one, so Tab finishes one network before the next
// and never zigzags between two boxes.
QGridLayout* network_grid(const std::vector<NetworkBox>& boxes, std::vector<QWidget*>& order);

// Chains Tab through `order`.
void set_reading_order(const std::vector<QWidget*>& order);

}  // namespace jestrel::ui
