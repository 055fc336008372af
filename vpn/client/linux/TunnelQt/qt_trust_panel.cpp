/*
 * Builds and runs the trust dialog. runModal lays out the headline, explanation, chain tree and
 * buttons, and keeps the dialog in dialog_ for abort and raise while exec runs. It then restores
 * the previous dialog_ and reports whether the panel was accepted. chainView sizes the tree so
 * labels and values fit, and wrappedFingerprint breaks long fingerprints after every 16th colon.
 */
#include "client/linux/TunnelQt/qt_trust_panel.h"

#include "client/linux/TunnelPaneCore/ui_text.h"
#include "client/linux/TunnelQt/window_titles.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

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

// A fingerprint on lines of 16 bytes ("AA:...:PP:" then the rest): a SHA-256 one is too long for
// one line of a panel of ordinary width. Taking the line breaks out gives the fingerprint again.
QString wrappedFingerprint(const std::string& fingerprint)
{
    constexpr int kBytesPerLine = 16;
    QString wrapped = text(fingerprint);
    int colons = 0;
    // Incrementing at before inserting puts the newline right after the colon, and the loop's own
    // increment then steps over it. A 32-byte fingerprint has 31 colons, so one break follows the
    // 16th.
    for (int at = 0; at < wrapped.size(); ++at)
        if (wrapped[at] == QLatin1Char(':') && ++colons % kBytesPerLine == 0)
            wrapped.insert(++at, QLatin1Char('\n'));
    return wrapped;
}

// One top-level row per certificate (its subject, across both columns), its details as child
// rows. The view is made wide enough for every label and value: nothing is cut short.
QTreeWidget* chainView(const std::vector<tunnelpane::CertificateSummary>& chain, QWidget* parent)
{
    auto* tree = new QTreeWidget(parent);
    tree->setObjectName("chain");
    tree->setColumnCount(2);
    tree->setHeaderHidden(true);
    for (const tunnelpane::CertificateSummary& certificate : chain) {
        // The subject is both the row's title and its first detail row.
        auto* item = new QTreeWidgetItem(tree, {text(certificate.subject)});
        item->setFirstColumnSpanned(true);
        const std::pair<const char*, QString> rows[] = {
            {"Subject", text(certificate.subject)},
            {"Issuer", text(certificate.issuer)},
            {"Not valid before", text(certificate.notBefore)},
            {"Not valid after", text(certificate.notAfter)},
            {"SHA-256 fingerprint", wrappedFingerprint(certificate.sha256Fingerprint)},
            {"MD5 fingerprint", wrappedFingerprint(certificate.md5Fingerprint)},
        };
        for (const auto& [label, value] : rows)
            new QTreeWidgetItem(item, {shownText(label), value});
    }
    // Only the first certificate opens expanded.
    if (tree->topLevelItemCount() > 0) tree->topLevelItem(0)->setExpanded(true);

    int labels = 0;
    int values = 0;
    int subjects = 0;
    for (int top = 0; top < tree->topLevelItemCount(); ++top) {
        QTreeWidgetItem* certificate = tree->topLevelItem(top);
        // Subjects are measured apart from the details, since they span both columns.
        subjects = std::max(subjects, tree->sizeHintForIndex(tree->indexFromItem(certificate, 0)).width());
        for (int row = 0; row < certificate->childCount(); ++row) {
            QTreeWidgetItem* detail = certificate->child(row);
            labels = std::max(labels, tree->sizeHintForIndex(tree->indexFromItem(detail, 0)).width());
            values = std::max(values, tree->sizeHintForIndex(tree->indexFromItem(detail, 1)).width());
        }
    }
    const int indent = tree->indentation();
    tree->header()->setSectionResizeMode(0, QHeaderView::Fixed);
    // Column 0 is fixed to the widest label plus two indentations, where the detail rows' label
    // cells begin.
    tree->header()->resizeSection(0, indent * 2 + labels);
    // Room for both frame borders and a vertical scroll bar, so a scroll bar appearing does not
    // cut values.
    const int frame = 2 * tree->frameWidth() + tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, tree);
    const int needed = std::max(indent * 2 + labels + values, indent + subjects) + frame;
    // At least 520, at most nine tenths of the primary screen's free width, and the cap wins. A
    // need of 700 stays 700 on a 1920-wide screen, while a 500-wide screen caps it at 450.
    int width = std::max(520, needed);
    if (const QScreen* screen = QApplication::primaryScreen())
        width = std::min(width, screen->availableGeometry().width() * 9 / 10);
    tree->setMinimumSize(width, 200);
    return tree;
}

} // namespace

QtTrustPanel::~QtTrustPanel()
{
    // Rejects a panel still running, so its exec returns.
    abort();
}

bool QtTrustPanel::runModal(const tunnelpane::TrustQuestion& question)
{
    QDialog panel;
    panel.setObjectName("trustPanel");
    setFittingTitle(panel, windowTitle(text(question.hostName)));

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
    // Not auto-default, so Enter goes to Continue.
    cancel->setAutoDefault(false);
    QPushButton* proceed = buttons->addButton(text(question.defaultButton), QDialogButtonBox::AcceptRole);
    proceed->setObjectName("continueButton");
    proceed->setDefault(true);
    proceed->setFocus();
    connect(buttons, &QDialogButtonBox::accepted, &panel, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &panel, &QDialog::reject);
    layout->addWidget(buttons);

    // Saving the outer panel lets nested runs restore it; abort and raise act on the innermost.
    QDialog* outer = dialog_;
    dialog_ = &panel;
    // Announced from inside the run, once the panel is shown.
    QTimer::singleShot(0, &panel, [this, &question] { emit opened(text(question.message)); });
    const int result = panel.exec();
    // Restored before closed is emitted, so handlers no longer see the finished panel.
    dialog_ = outer;
    emit closed();
    // Any other end, including abort's reject, answers false.
    return result == QDialog::Accepted;
}

void QtTrustPanel::abort()
{
    // reject ends exec as Rejected, so runModal returns false just as Cancel would.
    if (dialog_ != nullptr) dialog_->reject();
}

void QtTrustPanel::raise()
{
    if (dialog_ == nullptr) return;
    // show first, so a hidden panel is visible before being raised and focused.
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

} // namespace tunnelqt
