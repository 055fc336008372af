/*
 * Builds the pane window from Qt widgets, wraps each widget in a role adapter and hands the
 * adapters to the controller as PaneOutlets. It then connects user-only signals (activated,
 * textEdited, clicked) to the controller's actions. LockView sits between the window and the inner
 * authorization: it adds a lock the user can close on top of what the inner one grants, and shows
 * the state on the lock button. The expected order is construct, outlets(), create the controller,
 * attach(), then openPane(). closeEvent consults the controller once attach has set pref_.
 */
#include "client/linux/TunnelPane/qt_pane_window.h"

#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/ui_text.h"
#include "client/linux/TunnelPaneCore/url_opener.h"
#include "client/linux/TunnelQt/window_titles.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace tunnelpane::qt {

namespace {

// This is the address shown by the About sheet's link and passed to urlOpener when the link is
// activated.
constexpr const char* kMakerAddress = "https://www.zanto.com/";

QString text(const char* key)
{
    // Looks up the key's UI text, which is UTF-8, and converts it for Qt.
    return QString::fromUtf8(uiText(key));
}

} // namespace

LockView::LockView(AdminAuthorization& inner, QToolButton* button) : inner_(inner), button_(button)
{
    // Refreshing here means the button shows the right text before anything is clicked.
    refresh();
}

bool LockView::isUnlocked()
{
    // The lock is open only while the inner authorization grants rights and the user has not
    // closed it here. Closing it never revokes the inner rights.
    return !closed_ && inner_.isUnlocked();
}

bool LockView::requestUnlock()
{
    // Rights the inner authorization already grants are reused without asking again, so reopening
    // after a close only clears closed_. A refused request leaves closed_ set but still refreshes
    // the button.
    const bool granted = inner_.isUnlocked() || inner_.requestUnlock();
    if (granted) closed_ = false;
    refresh();
    return granted;
}

bool LockView::toggle()
{
    // Closing always succeeds and returns true; opening returns whatever requestUnlock reports.
    if (isUnlocked()) {
        closed_ = true;
        refresh();
        return true;
    }
    return requestUnlock();
}

void LockView::refresh()
{
    const bool open = isUnlocked();
    button_->setText(open ? text("Click the lock to prevent further changes.")
                          : text("Click the lock to make changes."));
    // The state is also kept as the "unlocked" property, so it can be read without comparing
    // button text.
    button_->setProperty("unlocked", open);
}

PaneWindow::PaneWindow(AdminAuthorization& authorization, UrlOpener& urlOpener, QWidget* parent)
    : QWidget(parent)
{
    connection_ = new QComboBox;
    // The box is editable so a new connection name can be typed. NoInsert stops Enter from adding
    // the typed text as an item, so the list holds only what addItemWithObjectValue adds.
    connection_->setEditable(true);
    connection_->setInsertPolicy(QComboBox::NoInsert);
    server_ = new QLineEdit;
    username_ = new QLineEdit;
    password_ = new QLineEdit;
    password_->setEchoMode(QLineEdit::Password);
    savePassword_ = new QCheckBox(text("Save password"));
    persistent_ = new QCheckBox(text("Persistent connection"));
    connect_ = new QPushButton(text("Connect"));
    connect_->setDefault(true);
    remove_ = new QPushButton(text("Remove"));

    auto* editor = new QGroupBox(text("Connection"));
    auto* form = new QFormLayout(editor);
    form->addRow(text("Description:"), connection_);
    form->addRow(text("Server:"), server_);
    form->addRow(text("User name:"), username_);
    form->addRow(text("Password:"), password_);
    form->addRow(QString(), savePassword_);
    form->addRow(QString(), persistent_);
    auto* editorButtons = new QHBoxLayout;
    editorButtons->addWidget(remove_);
    editorButtons->addStretch();
    editorButtons->addWidget(connect_);
    form->addRow(editorButtons);

    picture_ = new QLabel;
    picture_->setFixedSize(24, 24);
    picture_->setAlignment(Qt::AlignCenter);
    statusLine_ = new QLabel;
    statusDetail_ = new QLabel;
    statusDetail_->setWordWrap(true);
    progress_ = new QProgressBar;
    auto* statusBox = new QGroupBox(text("Status"));
    auto* statusLayout = new QGridLayout(statusBox);
    statusLayout->addWidget(picture_, 0, 0);
    statusLayout->addWidget(statusLine_, 0, 1);
    statusLayout->addWidget(statusDetail_, 1, 1);
    // The bar spans both columns of row 2. Column 1 takes the spare width so the status texts get
    // the room.
    statusLayout->addWidget(progress_, 2, 0, 1, 2);
    statusLayout->setColumnStretch(1, 1);

    showStatus_ = new QCheckBox(text("Show VPN status in the panel"));
    about_ = new QPushButton(text("About"));
    lockButton_ = new QToolButton;
    lockButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(lockButton_);
    bottom->addStretch();
    bottom->addWidget(about_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(editor);
    layout->addWidget(statusBox);
    layout->addStretch();
    layout->addWidget(showStatus_);
    layout->addLayout(bottom);

    // The window's width must cover its title at default size, which TitlesFitAtTheDefaultSize
    // checks.
    tunnelqt::setFittingTitle(*this, tunnelqt::windowTitle());
    // The sheets are built before the adapters, because the DialogSheet instances below wrap
    // storeFailed_ and aboutDialog_ and those must not be null.
    buildStoreFailedSheet();
    buildAboutSheet(urlOpener);

    connectionRole_ = std::make_unique<EditableComboBox>(connection_);
    serverRole_ = std::make_unique<LineEditField>(server_);
    usernameRole_ = std::make_unique<LineEditField>(username_);
    passwordRole_ = std::make_unique<LineEditField>(password_);
    savePasswordRole_ = std::make_unique<CheckBoxControl>(savePassword_);
    persistentRole_ = std::make_unique<CheckBoxControl>(persistent_);
    showStatusRole_ = std::make_unique<CheckBoxControl>(showStatus_);
    connectRole_ = std::make_unique<PushButton>(connect_);
    removeRole_ = std::make_unique<PushButton>(remove_);
    aboutRole_ = std::make_unique<PushButton>(about_);
    statusLineRole_ = std::make_unique<LabelField>(statusLine_);
    statusDetailRole_ = std::make_unique<LabelField>(statusDetail_);
    pictureRole_ = std::make_unique<PictureView>(picture_);
    progressRole_ = std::make_unique<BusyIndicator>(progress_);
    storeFailedRole_ = std::make_unique<DialogSheet>(storeFailed_);
    aboutSheetRole_ = std::make_unique<DialogSheet>(aboutDialog_);
    alertSheet_ = std::make_unique<MessageAlertSheet>(this);
    // The LockView constructor refreshes lockButton_, so the button needs to exist by now.
    lock_ = std::make_unique<LockView>(authorization, lockButton_);
}

PaneWindow::~PaneWindow() = default;

void PaneWindow::buildStoreFailedSheet()
{
    storeFailed_ = new QDialog(this);
    auto* layout = new QVBoxLayout(storeFailed_);
    layout->addWidget(new QLabel(text("The connection could not be stored.")));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    layout->addWidget(buttons);
    tunnelqt::setFittingTitle(*storeFailed_, tunnelqt::windowTitle());
    // OK ends the dialog with code 1, which DialogSheet hands to the pending didEnd.
    connect(buttons, &QDialogButtonBox::accepted, storeFailed_, [this] {
        tunnelpane::trace("TunnelPanePref(): MySheet(): ok");
        storeFailed_->done(1);
    });
}

void PaneWindow::buildAboutSheet(UrlOpener& urlOpener)
{
    aboutDialog_ = new QDialog(this);
    aboutDialog_->setWindowTitle(text("About"));
    auto* layout = new QVBoxLayout(aboutDialog_);
    // uiText yields a printf-style format filled by asprintf, so any translated text must keep its
    // four %d in the same order.
    auto* version = new QLabel(
        QString::asprintf(uiText("Zanto Tarvel VPN Client, version %d.%d.%d build %d"), 2, 7, 4, 3310));
    version->setObjectName(QStringLiteral("version"));
    version->setAlignment(Qt::AlignCenter);
    auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(QLatin1String(kMakerAddress)));
    link->setObjectName(QStringLiteral("link"));
    link->setAlignment(Qt::AlignCenter);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Qt must not open the link itself. linkActivated goes to urlOpener instead, and its return
    // value is ignored.
    link->setOpenExternalLinks(false);
    QFont small = link->font();
    // The link font is 85% of the label font's size, so 10 pt becomes 8.5 pt.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    link->setFont(small);
    // urlOpener is captured by reference, so it must outlive the window.
    connect(link, &QLabel::linkActivated, this,
            [&urlOpener](const QString& url) { urlOpener.openUrl(url.toStdString()); });
    layout->addWidget(version);
    layout->addWidget(link);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    // Close emits rejected. reject() ends the dialog, so finished reaches DialogSheet's didEnd.
    connect(buttons, &QDialogButtonBox::rejected, aboutDialog_, &QDialog::reject);
    // This reuses the "About" title set above, widening the dialog to fit it.
    tunnelqt::setFittingTitle(*aboutDialog_, aboutDialog_->windowTitle());
}

PaneOutlets PaneWindow::outlets()
{
    // These are non-owning pointers to the unique_ptr members and stay valid only while the window
    // lives.
    PaneOutlets made;
    made._connection = connectionRole_.get();
    made._server = serverRole_.get();
    made._username = usernameRole_.get();
    made._password = passwordRole_.get();
    made._chck_save_password = savePasswordRole_.get();
    made._chck_persistent = persistentRole_.get();
    made._chck_show_vpn_status = showStatusRole_.get();
    made._btn_connect = connectRole_.get();
    made._btn_remove = removeRole_.get();
    made._btn_about = aboutRole_.get();
    made._txt_status = statusLineRole_.get();
    made._txt_status_min = statusDetailRole_.get();
    made._img_status = pictureRole_.get();
    made._progressIndicator = progressRole_.get();
    // _mySheet is the store-failure dialog.
    made._mySheet = storeFailedRole_.get();
    made._sheetAbout = aboutSheetRole_.get();
    made._alertSheet = alertSheet_.get();
    return made;
}

void PaneWindow::attach(TunnelPanePref& pref)
{
    // pref must outlive the window. Each call connects every signal again, so calling attach twice
    // would deliver each action twice.
    pref_ = &pref;
    // activated fires only on user picks, so selectItemAtIndex never reaches select_session. The
    // pick is recorded in the adapter before the controller reads indexOfSelectedItem.
    connect(connection_, &QComboBox::activated, this, [this](int index) {
        connectionRole_->userActivated(index);
        pref_->select_session();
    });
    // Typing in the combo's line edit drops the selection before the controller sees the new text.
    connect(connection_->lineEdit(), &QLineEdit::textEdited, this, [this] {
        connectionRole_->userEdited();
        pref_->controlTextDidChange(*connectionRole_);
    });
    // textEdited, unlike textChanged, ignores setText, so the controller writing a field does not
    // echo back as a change.
    connect(server_, &QLineEdit::textEdited, this, [this] { pref_->controlTextDidChange(*serverRole_); });
    connect(username_, &QLineEdit::textEdited, this, [this] { pref_->controlTextDidChange(*usernameRole_); });
    connect(password_, &QLineEdit::textEdited, this, [this] { pref_->controlTextDidChange(*passwordRole_); });
    connect(savePassword_, &QCheckBox::clicked, this, [this] { pref_->chck_save_password(); });
    connect(persistent_, &QCheckBox::clicked, this, [this] { pref_->chck_persistent(); });
    connect(showStatus_, &QCheckBox::clicked, this, [this] { pref_->chck_show_vpn_status(); });
    connect(connect_, &QPushButton::clicked, this, [this] { pref_->btn_connect(); });
    connect(remove_, &QPushButton::clicked, this, [this] { pref_->remove_session(); });
    connect(about_, &QPushButton::clicked, this, [this] { pref_->btn_about(); });
    connect(lockButton_, &QToolButton::clicked, this, [this] {
        // The state is read before toggling to choose the notice. Open then closed sends
        // deauthorize; closed then granted sends authorize; a refused unlock returns false and
        // sends nothing.
        const bool wasOpen = lock_->isUnlocked();
        if (!lock_->toggle()) return;
        if (wasOpen)
            pref_->authorizationViewDidDeauthorize();
        else
            pref_->authorizationViewDidAuthorize();
    });
}

void PaneWindow::closeEvent(QCloseEvent* event)
{
    // Closing is refused when the controller says to stay. Before attach there is no controller,
    // and the window just closes.
    if (pref_ && !pref_->shouldUnselect()) {
        event->ignore();
        return;
    }
    if (pref_) pref_->didUnselect();
    event->accept();
}

void openPane(PaneWindow& window, TunnelPanePref& pref)
{
    // The controller is initialised and its view loaded before the window shows; the select
    // notifications follow the show.
    pref.initWithBundle();
    pref.mainViewDidLoad();
    window.show();
    pref.willSelect();
    pref.didSelect();
}

} // namespace tunnelpane::qt
