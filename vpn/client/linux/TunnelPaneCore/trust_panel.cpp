/*
 * Records each question and tracks the nesting depth. The test's user function supplies the
 * answer, and an abort during the run turns that answer false.
 */
#include "client/linux/TunnelPaneCore/trust_panel.h"

#include <algorithm>

namespace tunnelpane {

bool HeadlessTrustPanel::runModal(const TrustQuestion& question)
{
    shown_.push_back(question);
    ++running_;
    deepest_ = std::max(deepest_, running_);
    aborted_ = false;
    const bool answer = user_ ? user_(question) : false;
    // The flag is read and cleared before the run unwinds, so an abort during an inner run does
    // not reach the outer run's answer.
    const bool aborted = aborted_;
    aborted_ = false;
    --running_;
    return answer && !aborted;
}

void HeadlessTrustPanel::abort()
{
    if (running_ == 0) return;
    ++aborts_;
    aborted_ = true;
}

} // namespace tunnelpane
