// The certificate trust panel of the Qt programs: a dialog titled with the server and the
// program, with the question's reason as its headline, the explanation, the server's chain
// (subject, issuer, validity, whole fingerprints) and the buttons Continue (default, answers
// true) and Cancel. runModal runs it in QDialog::exec(), so queued statuses keep arriving;
// abort() ends it as Cancel would. There is no Help button: the programs ship no help book.
#pragma once

#include "client/linux/TunnelPaneCore/trust_panel.h"

#include <QObject>
#include <QString>

class QDialog;

namespace tunnelqt {

class QtTrustPanel : public QObject, public tunnelpane::TrustPanel {
    Q_OBJECT
public:
    QtTrustPanel() = default;
    ~QtTrustPanel() override;

    bool runModal(const tunnelpane::TrustQuestion& question) override;
    void abort() override;

    // The panel while it runs, else null.
    QDialog* dialog() const { return dialog_; }
    // Brings a running panel to the front.
    void raise();

signals:
    // The panel is on screen (emitted inside the modal run), with the question's message.
    void opened(const QString& message);
    // The panel has closed, however it ended.
    void closed();

private:
    QDialog* dialog_ = nullptr;
};

} // namespace tunnelqt
