/*
 * Redraws one terminal line after a carriage return, as a bar when the total is known and positive
 * and as a bare count otherwise.
 */
#include "ProgressBar.h"

#include <algorithm>
#include <string>

namespace batch {

ProgressBar::ProgressBar(std::ostream& out, bool enabled, std::optional<long> total)
    : out_(out), enabled_(enabled), total_(total) {}

ProgressBar::~ProgressBar() {
    if (drawn_) out_ << std::endl;
}

void ProgressBar::update(long done) {
    if (!enabled_ || done == shown_) return;
    shown_ = done;
    drawn_ = true;
    constexpr int WIDTH = 40;
    if (total_ && *total_ > 0) {
        // Clamped so that WIDTH - filled cannot go negative when more frames arrive than
        // announced; 15 of 60 fills 10 cells.
        long const shownDone = std::min(done, *total_);
        int const filled = static_cast<int>(WIDTH * shownDone / *total_);
        out_ << "\r[" << std::string(filled, '#') << std::string(WIDTH - filled, '.') << "] " << shownDone << "/"
             << *total_ << " frames" << std::flush;
    } else {
        out_ << "\r" << done << " frames" << std::flush;
    }
}

}  // namespace batch
