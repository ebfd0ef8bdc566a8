#pragma once

#include <vector>

#include <QString>

class QFormLayout;
class QGridLayout;
class QGroupBox;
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

// Lays the boxes out two to a row, in a grid whose two columns stretch equally,
// and appends their controls to `order` column by column: down the whole left
// column, then down the right one, so Tab finishes one network before the next
// and never zigzags between two boxes.
QGridLayout* network_grid(const std::vector<NetworkBox>& boxes, std::vector<QWidget*>& order);

// Chains Tab through `order`.
void set_reading_order(const std::vector<QWidget*>& order);

}  // namespace jestrel::ui
