#include "jestrel/ui/theme.h"

#include <string>

#include "jestrel/core/branding.h"
#include "jestrel/core/config.h"

namespace jestrel::ui {

namespace {

std::string build_stylesheet() {
    using namespace brand;
    const std::string navy(MIDNIGHT_NAVY), deep(DEEP_BLUE), teal(ELECTRIC_TEAL), yellow(NEON_YELLOW),
        white(SOFT_WHITE), gray(MUTED_GRAY), red(DANGER_RED), orange(WARN_ORANGE);
    // Style sheets take forward slashes on every system.
    std::string arrows = (ASSETS_ROOT() / "assets" / "ui").generic_string();
    std::string css;
    css += "* { background-color: " + navy + "; color: " + white +
           "; font-family: \"Segoe UI\", \"Inter\", \"DejaVu Sans\", sans-serif; font-size: 14px; }\n";
    css += "QLabel#Title { font-size: 26px; font-weight: 700; color: " + teal + "; }\n";
    css += "QLabel#Tagline { color: " + yellow + "; font-size: 14px; font-weight: 600; }\n";
    css += "QLabel#Subtle, QLabel#Status { color: " + gray + "; }\n";
    css += "QLabel#SectionTitle { font-size: 18px; font-weight: 700; color: " + white + "; }\n";
    css += "QPlainTextEdit#Tabular { font-family: \"DejaVu Sans Mono\", \"Liberation Mono\", monospace; }\n";
    css += "QTabWidget::pane { border: 1px solid #1E3855; border-radius: 10px; background-color: " + deep + "; }\n";
    // Every tab is drawn at the weight of the selected one, so selecting a tab
    // never widens it and shifts the strip.
    css += "QTabBar::tab { background-color: #10243C; color: " + gray +
           "; font-weight: 700; padding: 10px 18px; margin-right: 4px; border-top-left-radius: 8px; "
           "border-top-right-radius: 8px; }\n";
    css += "QTabBar::tab:selected { background-color: " + deep + "; color: " + teal + "; border-bottom: 2px solid " +
           teal + "; }\n";
    css += "QTabBar::tab:focus { color: " + white + "; text-decoration: underline; }\n";
    css += "QPushButton { background-color: #17325296; border: 1px solid " + teal +
           "; border-radius: 8px; padding: 9px 16px; color: " + white + "; font-weight: 600; }\n";
    css += "QPushButton:hover { background-color: #1E4468; }\n";
    css += "QPushButton:disabled { border-color: #2A3F58; color: #5C6C80; }\n";
    css += "QPushButton#Primary { background-color: " + teal + "; color: " + navy + "; border: none; }\n";
    css += "QPushButton#Primary:hover { background-color: #26D6DB; }\n";
    // A rule for #Primary outranks a bare :disabled, so the primary and danger
    // buttons need disabled rules of their own, or they look pressable while not.
    css += "QPushButton#Primary:disabled { background-color: #2A3F58; color: #8A97A8; }\n";
    css += "QPushButton#Danger { border-color: " + red + "; color: #FFC9CE; }\n";
    css += "QPushButton#Danger:disabled { border-color: #4A2E3A; color: #6E5A66; }\n";
    // Focus frames: the frame's pixels change by at least 3:1 from the unfocused
    // look. On dark buttons a white frame; on a teal button white is only 2:1
    // against the teal it replaces, so a navy one. The padding shrinks by the
    // frame's extra width so nothing moves when the focus does.
    css += "QPushButton:focus { border: 3px solid " + white + "; padding: 7px 14px; }\n";
    css += "QPushButton#Primary:focus { border: 3px solid " + navy + "; padding: 6px 13px; }\n";
    css += "QLineEdit, QComboBox, QSpinBox, QPlainTextEdit, QTextEdit, QListWidget, QListView, QTableWidget, "
           "QTableView { background-color: #0E2138; border: 1px solid #24405E; border-radius: 8px; padding: 7px; "
           "selection-background-color: " + teal + "; selection-color: " + navy + "; }\n";
    css += "QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QPlainTextEdit:focus, QTextEdit:focus, "
           "QListWidget:focus, QListView:focus, QTableWidget:focus, QTableView:focus { border: 2px solid " + teal +
           "; padding: 6px; }\n";
    css += "QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled { color: #5C6C80; border-color: #1B3048; }\n";
    css += "QCheckBox:focus { color: " + teal + "; }\n";
    css += "QCheckBox::indicator:focus { border: 2px solid " + white + "; }\n";
    css += "QHeaderView::section { background-color: #10243C; color: " + gray +
           "; border: none; padding: 8px; font-weight: 700; }\n";
    css += "QTableWidget, QTableView { gridline-color: #1E3855; }\n";
    css += "QGroupBox { border: 1px solid #24405E; border-radius: 10px; margin-top: 14px; "
           "padding: 14px 10px 10px 10px; font-weight: 700; }\n";
    css += "QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 6px; color: " + teal + "; }\n";
    css += "QCheckBox::indicator { width: 18px; height: 18px; border: 1px solid " + teal +
           "; border-radius: 4px; background-color: #0E2138; }\n";
    css += "QCheckBox::indicator:checked { background-color: " + teal + "; }\n";
    // Drop-down lists and spin-box buttons in the theme's colours, with teal arrows.
    css += "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 22px; "
           "border: none; }\n";
    css += "QComboBox::down-arrow { image: url(" + arrows + "/arrow_down.png); width: 10px; height: 6px; }\n";
    css += "QComboBox QAbstractItemView { background-color: #0E2138; border: 1px solid " + teal +
           "; padding: 2px; outline: none; selection-background-color: " + teal + "; selection-color: " + navy +
           "; }\n";
    css += "QSpinBox { padding-right: 24px; }\n";
    css += "QSpinBox::up-button, QSpinBox::down-button { subcontrol-origin: border; width: 22px; "
           "background-color: #17324F; border-left: 1px solid #24405E; }\n";
    css += "QSpinBox::up-button { subcontrol-position: top right; border-top-right-radius: 8px; }\n";
    css += "QSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 8px; }\n";
    css += "QSpinBox::up-button:hover, QSpinBox::down-button:hover { background-color: #1E4468; }\n";
    css += "QSpinBox::up-arrow { image: url(" + arrows + "/arrow_up.png); width: 10px; height: 6px; }\n";
    css += "QSpinBox::down-arrow { image: url(" + arrows + "/arrow_down.png); width: 10px; height: 6px; }\n";
    css += "QScrollBar:vertical { background: transparent; width: 10px; }\n";
    css += "QScrollBar:horizontal { background: transparent; height: 10px; }\n";
    css += "QScrollBar::handle:vertical { background: #24405E; border-radius: 5px; min-height: 24px; }\n";
    css += "QScrollBar::handle:horizontal { background: #24405E; border-radius: 5px; min-width: 24px; }\n";
    css += "QScrollBar::handle:hover { background: #2F5478; }\n";
    // A 10 px bar has no room for arrow buttons: without this they show as a
    // small unstyled square at the end of the track.
    css += "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }\n";
    css += "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n";
    css += "QAbstractScrollArea::corner { background: transparent; }\n";
    css += "QProgressBar { border: 1px solid #24405E; border-radius: 6px; text-align: center; }\n";
    css += "QProgressBar::chunk { background-color: " + teal + "; }\n";
    css += "QLabel#Live { color: " + navy + "; background-color: " + orange +
           "; border-radius: 6px; padding: 4px 8px; font-weight: 700; }\n";
    return css;
}

}  // namespace

const QString& STYLESHEET() {
    static const QString sheet = QString::fromStdString(build_stylesheet());
    return sheet;
}

}  // namespace jestrel::ui
