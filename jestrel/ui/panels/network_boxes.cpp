#include "jestrel/ui/panels/network_boxes.h"

#include <algorithm>

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "jestrel/ui/panels/base_panel.h"

namespace jestrel::ui {

NetworkBox network_box(const QString& title) {
    NetworkBox entry;
    entry.box = new QGroupBox(title);
    entry.form = new QFormLayout(entry.box);
    entry.form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    entry.form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    return entry;
}

QLineEdit* add_secret_row(NetworkBox& box, const QString& label) {
    auto* edit = new QLineEdit;
    edit->setEchoMode(QLineEdit::Password);
    box.form->addRow(label, edit);
    box.focusable.push_back(edit);
    return edit;
}

QLabel* add_state_row(NetworkBox& box) {
    QLabel* state = subtle(QString());
    state->setTextFormat(Qt::PlainText);
    box.form->addRow(state);
    return state;
}

QGridLayout* network_grid(const std::vector<NetworkBox>& boxes, std::vector<QWidget*>& order) {
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    // Equal stretch and an equal floor: both columns come out the same width,
    // whichever network has the longer note or label.
    int floor = 0;
    for (const NetworkBox& entry : boxes) floor = std::max(floor, entry.box->minimumSizeHint().width());
    for (int column = 0; column < 2; ++column) {
        grid->setColumnStretch(column, 1);
        grid->setColumnMinimumWidth(column, floor);
    }
    for (std::size_t i = 0; i < boxes.size(); ++i)
        grid->addWidget(boxes[i].box, static_cast<int>(i / 2), static_cast<int>(i % 2));
    for (std::size_t column = 0; column < 2; ++column)
        for (std::size_t i = column; i < boxes.size(); i += 2)
            order.insert(order.end(), boxes[i].focusable.begin(), boxes[i].focusable.end());
    return grid;
}

void set_reading_order(const std::vector<QWidget*>& order) {
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

}  // namespace jestrel::ui
