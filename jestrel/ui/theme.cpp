#include "jestrel/ui/theme.h"

#include <string>

#include "jestrel/core/branding.h"

namespace jestrel::ui {

namespace {

std::string build_stylesheet() {
    using namespace brand;
    const std::string navy(MIDNIGHT_NAVY), deep(DEEP_BLUE), teal(ELECTRIC_TEAL), yellow(NEON_YELLOW),
        white(SOFT_WHITE), gray(MUTED_GRAY), red(DANGER_RED);
    std::string css;
    css += "* { background-color: " + navy + "; color: " + white +
           "; font-family: \"Segoe UI\", \"Inter\", \"DejaVu Sans\", sans-serif; font-size: 14px; }\n";
    css += "QLabel#Title { font-size: 26px; font-weight: 700; color: " + teal + "; }\n";
    css += "QLabel#Tagline { color: " + yellow + "; font-size: 14px; font-weight: 600; }\n";
    css += "QLabel#Subtle, QLabel#Status { color: " + gray + "; }\n";
    css += "QLabel#SectionTitle { font-size: 18px; font-weight: 700; color: " + white + "; }\n";
    css += "QTabWidget::pane { border: 1px solid #1E3855; border-radius: 10px; background-color: " + deep + "; }\n";
    css += "QTabBar::tab { background-color: #10243C; color: " + gray +
           "; padding: 10px 18px; margin-right: 4px; border-top-left-radius: 8px; border-top-right-radius: 8px; }\n";
    css += "QTabBar::tab:selected { background-color: " + deep + "; color: " + teal +
           "; font-weight: 700; border-bottom: 2px solid " + teal + "; }\n";
    css += "QPushButton { background-color: #17325296; border: 1px solid " + teal +
           "; border-radius: 8px; padding: 9px 16px; color: " + white + "; font-weight: 600; }\n";
    css += "QPushButton:hover { background-color: #1E4468; }\n";
    css += "QPushButton:disabled { border-color: #2A3F58; color: #5C6C80; }\n";
    css += "QPushButton#Primary { background-color: " + teal + "; color: " + navy + "; border: none; }\n";
    css += "QPushButton#Primary:hover { background-color: #26D6DB; }\n";
    css += "QPushButton#Danger { border-color: " + red + "; color: #FFC9CE; }\n";
    css += "QLineEdit, QComboBox, QSpinBox, QPlainTextEdit, QTextEdit, QListWidget, QTableWidget { "
           "background-color: #0E2138; border: 1px solid #24405E; border-radius: 8px; padding: 7px; "
           "selection-background-color: " + teal + "; selection-color: " + navy + "; }\n";
    css += "QHeaderView::section { background-color: #10243C; color: " + gray +
           "; border: none; padding: 8px; font-weight: 700; }\n";
    css += "QTableWidget { gridline-color: #1E3855; }\n";
    css += "QGroupBox { border: 1px solid #24405E; border-radius: 10px; margin-top: 14px; "
           "padding: 14px 10px 10px 10px; font-weight: 700; }\n";
    css += "QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 6px; color: " + teal + "; }\n";
    css += "QCheckBox::indicator { width: 18px; height: 18px; border: 1px solid " + teal +
           "; border-radius: 4px; background-color: #0E2138; }\n";
    css += "QCheckBox::indicator:checked { background-color: " + teal + "; }\n";
    css += "QScrollBar:vertical { background: transparent; width: 10px; }\n";
    css += "QScrollBar::handle:vertical { background: #24405E; border-radius: 5px; }\n";
    // A 10 px bar has no room for arrow buttons: without this they show as a
    // small unstyled square at the end of the track.
    css += "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n";
    css += "QProgressBar { border: 1px solid #24405E; border-radius: 6px; text-align: center; }\n";
    css += "QProgressBar::chunk { background-color: " + teal + "; }\n";
    return css;
}

}  // namespace

const QString& STYLESHEET() {
    static const QString sheet = QString::fromStdString(build_stylesheet());
    return sheet;
}

}  // namespace jestrel::ui
