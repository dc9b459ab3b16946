#pragma once

#include <optional>
#include <ostream>

namespace batch {

// A one-line bar of frames done, redrawn in place; silent unless `enabled` (the tool enables it
// only when standard error is a terminal).
class ProgressBar {
public:
    ProgressBar(std::ostream& out, bool enabled, std::optional<long> total);
    ~ProgressBar();  // ends the line
    void update(long done);

private:
    std::ostream& out_;
    bool enabled_;
    std::optional<long> total_;
    long shown_ = -1;
    bool drawn_ = false;
};

}  // namespace batch
