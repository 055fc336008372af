#include "client/linux/TunnelQt/qt_trust_panel.h"

#include "client/linux/TunnelPaneCore/ui_text.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

using tunnelpane::uiText;

namespace tunnelqt {

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

QString shownText(const char* key)
{
    return QString::fromUtf8(uiText(key));
}

// One top-level row per certificate (its subject), its details as child rows.
QTreeWidget* chainView(const std::vector<tunnelpane::CertificateSummary>& chain, QWidget* parent)
{
    auto* tree = new QTreeWidget(parent);
    tree->setObjectName("chain");
    tree->setColumnCount(2);
    tree->setHeaderHidden(true);
    tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    for (const tunnelpane::CertificateSummary& certificate : chain) {
        auto* item = new QTreeWidgetItem(tree, {text(certificate.subject)});
        const std::pair<const char*, const std::string*> rows[] = {
            {"Subject", &certificate.subject},
            {"Issuer", &certificate.issuer},
            {"Not valid before", &certificate.notBefore},
            {"Not valid after", &certificate.notAfter},
            {"SHA-256 fingerprint", &certificate.sha256Fingerprint},
            {"MD5 fingerprint", &certificate.md5Fingerprint},
        };
        for (const auto& [label, value] : rows)
            new QTreeWidgetItem(item, {shownText(label), text(*value)});
    }
    if (tree->topLevelItemCount() > 0) tree->topLevelItem(0)->setExpanded(true);
    tree->setMinimumSize(520, 200);
    return tree;
}

} // namespace

QtTrustPanel::~QtTrustPanel()
{
    abort();
}

bool QtTrustPanel::runModal(const tunnelpane::TrustQuestion& question)
{
    QDialog panel;
    panel.setObjectName("trustPanel");
    panel.setWindowTitle(text(question.hostName));

    auto* layout = new QVBoxLayout(&panel);
    auto* headline = new QLabel(text(question.message), &panel);
    headline->setObjectName("message");
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    headline->setWordWrap(true);
    layout->addWidget(headline);

    auto* explanation = new QLabel(text(question.informativeText), &panel);
    explanation->setObjectName("informativeText");
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    layout->addWidget(chainView(question.chain, &panel));

    auto* buttons = new QDialogButtonBox(&panel);
    QPushButton* cancel = buttons->addButton(text(question.alternateButton), QDialogButtonBox::RejectRole);
    cancel->setObjectName("cancelButton");
    cancel->setAutoDefault(false);
    QPushButton* proceed = buttons->addButton(text(question.defaultButton), QDialogButtonBox::AcceptRole);
    proceed->setObjectName("continueButton");
    proceed->setDefault(true);
    proceed->setFocus();
    connect(buttons, &QDialogButtonBox::accepted, &panel, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &panel, &QDialog::reject);
    layout->addWidget(buttons);

    QDialog* outer = dialog_;
    dialog_ = &panel;
    // Announced from inside the run, once the panel is shown.
    QTimer::singleShot(0, &panel, [this, &question] { emit opened(text(question.message)); });
    const int result = panel.exec();
    dialog_ = outer;
    emit closed();
    return result == QDialog::Accepted;
}

void QtTrustPanel::abort()
{
    if (dialog_ != nullptr) dialog_->reject();
}

void QtTrustPanel::raise()
{
    if (dialog_ == nullptr) return;
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

} // namespace tunnelqt
