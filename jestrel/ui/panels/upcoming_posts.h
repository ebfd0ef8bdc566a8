#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;

namespace jestrel {
class JestrelPipeline;
struct Rehearsal;
}

namespace jestrel::ui {

class TaskRunner;

// "Upcoming posts" on the Schedule tab: a rehearsal of the coming week's slots
// (which joke, which networks, what would fail), worked out on a task thread,
// and the two buttons that move a joke to the front of the line or pass it
// over.
class UpcomingPosts : public QWidget {
    Q_OBJECT
public:
    static constexpr int DAYS = 7;

    using StatusCallback = std::function<void(const QString&)>;
    using ErrorCallback = std::function<void(const QString&)>;
    using ChangeCallback = std::function<void()>;

    UpcomingPosts(std::shared_ptr<JestrelPipeline> pipeline, TaskRunner* runner, StatusCallback status,
                  ErrorCallback error, ChangeCallback on_change, QWidget* parent = nullptr);

    // Works the rehearsal out again off the window thread; an answer that a
    // later refresh overtook is dropped.
    void refresh();

    QListWidget* list() const { return list_; }
    QLabel* warnings() const { return warnings_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* skip_button() const { return skip_; }

private:
    void show_rehearsal(const Rehearsal& rehearsal);
    std::optional<long long> selected_joke() const;
    void mark(const char* hint);

    std::shared_ptr<JestrelPipeline> pipeline_;
    TaskRunner* runner_;
    StatusCallback status_;
    ErrorCallback error_;
    ChangeCallback on_change_;
    QLabel* warnings_;
    QListWidget* list_;
    QPushButton* next_;
    QPushButton* skip_;
    unsigned long long generation_ = 0;
};

}  // namespace jestrel::ui
