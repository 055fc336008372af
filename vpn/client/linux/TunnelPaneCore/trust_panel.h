// The modal panel that asks the user whether to trust a server certificate the system could not
// verify. TrustPanel is the role Certificate runs; the desktop front end shows a dialog,
// HeadlessTrustPanel lets tests play the user.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tunnelpane {

// One certificate of the chain as the panel lists it.
struct CertificateSummary {
    std::string subject;
    std::string issuer;
    std::string notBefore;
    std::string notAfter;
    std::string sha256Fingerprint;
    std::string md5Fingerprint;
};

// Everything the panel shows for one question.
struct TrustQuestion {
    std::string informativeText; // the explanation with the host name put in
    std::string message;         // the reason with the host name put in
    std::string hostName;
    std::string defaultButton;   // answers true
    std::string alternateButton; // answers false
    std::vector<CertificateSummary> chain;
};

class TrustPanel {
public:
    virtual ~TrustPanel() = default;
    // Shows the question and returns once it is answered or aborted: true only for the default
    // button. Other tasks of the main thread (statuses) may run while it waits.
    virtual bool runModal(const TrustQuestion& question) = 0;
    // Ends a running modal run with a negative answer; nothing when none runs.
    virtual void abort() = 0;
};

// Runs the test's "user" inside runModal. The user function may deliver further statuses (as
// the main thread would during the run); an abort during it turns the answer into false.
class HeadlessTrustPanel : public TrustPanel {
public:
    using User = std::function<bool(const TrustQuestion&)>;

    explicit HeadlessTrustPanel(User user = {}) : user_(std::move(user)) {}
    void setUser(User user) { user_ = std::move(user); }

    bool runModal(const TrustQuestion& question) override;
    void abort() override;

    // The questions shown so far, the deepest nesting of runs seen, and the aborts of a run.
    const std::vector<TrustQuestion>& shown() const { return shown_; }
    int deepestNesting() const { return deepest_; }
    int abortsWhileRunning() const { return aborts_; }

private:
    User user_;
    std::vector<TrustQuestion> shown_;
    int running_ = 0;
    int deepest_ = 0;
    int aborts_ = 0;
    bool aborted_ = false;
};

} // namespace tunnelpane
