#include "ui/ProgramR8W.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include "port/SerialKit.h"
#include "ui/ApplicationTitle.h"
#include "ui/ConvertError.h"
#include "ui/ExceptionDisplay.h"
#include "ui/PictureControl.h"
#include "ui/ProgramIcon.h"
#include "ui/ProgressBarControl.h"
#include "ui/WindowAccessibility.h"
#include "ui/WindowAdvice.h"
#include "update/FailureAdvice.h"
#include "update/ImagePreview.h"
#include "update/UpdateSequence.h"

namespace osdflash {
namespace {

// The closest free match for the classic Windows dialog font the layout was
// measured in.
constexpr const char* kFontFamily = "Liberation Sans";
constexpr QColor kSilver(192, 192, 192);

struct StatusPicture {
  Indicator indicator;
  const char* artwork;
  QRect box;
};

// In the order HideAllStatusImages walks them, which is also their stacking
// order. COMOverImage and FinishedImage start at the lamp and cover it.
constexpr StatusPicture kStatusPictures[kStatusImageCount] = {
    {Indicator::ConnectionFailImage, "status-connection-fail.svg", QRect(39, 286, 122, 20)},
    {Indicator::COMOverImage, "status-com-over.svg", QRect(23, 286, 131, 20)},
    {Indicator::FileErrorImage, "status-file-error.svg", QRect(39, 286, 72, 20)},
    {Indicator::DeviceErrorImage, "status-device-error.svg", QRect(39, 286, 98, 20)},
    {Indicator::CommuFailImage, "status-commu-fail.svg", QRect(39, 286, 98, 20)},
    {Indicator::ProgramFailImage, "status-program-fail.svg", QRect(39, 286, 124, 22)},
    {Indicator::Over200Image, "status-over-200.svg", QRect(39, 267, 79, 20)},
    {Indicator::ProgrammingImage, "status-programming.svg", QRect(39, 286, 124, 21)},
    {Indicator::ConnectedImage, "status-connected.svg", QRect(55, 286, 92, 20)},
    {Indicator::FinishedImage, "status-finished.svg", QRect(23, 286, 72, 20)},
};

constexpr QRect kLampBox(23, 288, 16, 16);

// child fills parent's contents and follows its size.
void FillParent(QWidget* parent, QWidget* child) {
  auto* layout = new QHBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(child);
}

QFont UiFont(int pixel_size, bool bold) {
  QFont font(QString::fromLatin1(kFontFamily));
  font.setPixelSize(pixel_size);
  font.setBold(bold);
  return font;
}

}  // namespace

TProgramR8W::TProgramR8W(SerialKit& kit, Registry& registry, QWidget* parent)
    : QWidget(parent), kit_(kit), session_(kit, registry, *this, host_) {
  // The update's waits on the port end for the window's events too.
  kit_.SetWakeSources(&host_);
  InstallWindowAccessibility();
  BuildControls();

  SetVisible(Indicator::ImgProgressBar, false);
  SetVisible(Indicator::RedLedImage, false);
  SetVisible(Indicator::GreenLedImage, false);
  HideAllStatusImages();
  session_.UpdateEnabled = 1;
  session_.CloseRequested = 0;
  session_.DeviceConnected = 0;
  session_.ComPortOverflow = 0;
  SetTimerEnabled(false);
  session_.WatchdogKicked = 0;
  DescribeImageFile();
}

TProgramR8W::~TProgramR8W() { kit_.SetWakeSources(nullptr); }

// Controls are created bottom first: a later sibling stacks above an earlier one.
void TProgramR8W::BuildControls() {
  setObjectName(QStringLiteral("ProgramR8W"));
  // The taskbar labels the window with the application's title, as its
  // message boxes are captioned; a screen reader names it by its caption.
  setWindowTitle(ApplicationTitle());
  setAccessibleName(QStringLiteral("Velto OSD"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setWindowIcon(ProgramIcon());
  setFixedSize(624, 324);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kSilver);
  setPalette(palette);
  setAutoFillBackground(true);
  setFont(UiFont(11, false));

  FillParent(this, AddPicture("MainPageImage", "title.svg", rect(), this));
  PictureControl* close_image = AddPicture("CloseImage", "close.svg", QRect(585, 4, 27, 27), this);
  indicators_[static_cast<size_t>(Indicator::RedLedImage)] = AddPicture("RedLedImage", "lamp-red.svg", kLampBox, this);
  indicators_[static_cast<size_t>(Indicator::GreenLedImage)] =
      AddPicture("GreenLedImage", "lamp-green.svg", kLampBox, this);
  PictureControl* minimize_image = AddPicture("MinimizeImage", "minimize.svg", QRect(556, 4, 27, 27), this);
  for (const StatusPicture& picture : kStatusPictures) {
    PictureControl* status = AddPicture(IndicatorName(picture.indicator), picture.artwork, picture.box, this);
    status->SetRole(PictureControl::Role::Status);
    status->setAccessibleName(QLatin1String(StatusText(picture.indicator)));
    indicators_[static_cast<size_t>(picture.indicator)] = status;
  }

  auto* label = new QLabel(QStringLiteral("Version " OSDFLASH_VERSION), this);
  label->setObjectName(QStringLiteral("Label1"));
  label->setGeometry(248, 192, 107, 24);
  label->setAlignment(Qt::AlignCenter);
  label->setFont(UiFont(19, true));
  QPalette label_palette = label->palette();
  label_palette.setColor(QPalette::Window, Qt::black);
  label_palette.setColor(QPalette::WindowText, Qt::yellow);
  label->setPalette(label_palette);
  label->setAutoFillBackground(true);

  progress_bar_ = new ProgressBarControl(this);
  progress_bar_->setObjectName(QStringLiteral("ImgProgressBar"));
  progress_bar_->setAccessibleName(QStringLiteral("Progress"));
  progress_bar_->setGeometry(137, 228, 345, 9);
  progress_bar_->setRange(0, 100);
  progress_bar_->setValue(0);
  QPalette bar_palette = progress_bar_->palette();
  bar_palette.setColor(QPalette::Base, QColor(0x20, 0x23, 0x28));
  bar_palette.setColor(QPalette::Highlight, QColor(0x2a, 0x8c, 0xff));
  progress_bar_->setPalette(bar_palette);
  indicators_[static_cast<size_t>(Indicator::ImgProgressBar)] = progress_bar_;

  update_panel_ = new QFrame(this);
  update_panel_->setObjectName(QStringLiteral("UpdatePanel"));
  update_panel_->setGeometry(455, 262, 131, 31);
  update_panel_->setFrameStyle(QFrame::Panel | QFrame::Raised);
  update_panel_->setLineWidth(1);
  update_panel_->setPalette(QPalette(kSilver));
  update_panel_->setAutoFillBackground(true);
  PictureControl* start_image = AddPicture("StartCommuImage", "update-button.svg", QRect(1, 1, 129, 29), update_panel_);
  FillParent(update_panel_, start_image);
  indicators_[static_cast<size_t>(Indicator::StartCommuImage)] = start_image;
  start_image_ = start_image;

  system_timer_ = new QTimer(this);
  system_timer_->setObjectName(QStringLiteral("SystemTimer"));
  system_timer_->setInterval(kSystemTimerIntervalMs);
  connect(system_timer_, &QTimer::timeout, this, [this] { RunHandler([this] { SystemTimerTimer(); }); });

  OnClick(start_image, &TProgramR8W::StartCommuImageClick);
  OnClick(close_image, &TProgramR8W::CloseImageClick);
  OnClick(minimize_image, &TProgramR8W::MinimizeImageClick);

  // The keyboard: Update first, then minimize and close, as they sit from
  // the bottom right up. A key acts as a click, except that no key closes
  // the window while an update runs.
  start_image->MakeButton(QStringLiteral("Update"));
  minimize_image->MakeButton(QStringLiteral("Minimize"));
  close_image->MakeButton(QStringLiteral("Close"));
  setTabOrder(start_image, minimize_image);
  setTabOrder(minimize_image, close_image);
  start_image->setFocus();
  connect(start_image, &PictureControl::keyActivated, start_image, &PictureControl::clicked);
  connect(minimize_image, &PictureControl::keyActivated, minimize_image, &PictureControl::clicked);
  connect(close_image, &PictureControl::keyActivated, this, &TProgramR8W::CloseByKey);
  // The tooltip names the file as it is when the user looks.
  start_image->installEventFilter(this);
  setAcceptDrops(true);

  // With no window manager to place it, the window centres itself.
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->geometry();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
}

PictureControl* TProgramR8W::AddPicture(const char* name, const char* artwork, const QRect& box, QWidget* parent) {
  auto* picture = new PictureControl(QStringLiteral(":/artwork/") + QLatin1String(artwork), parent);
  picture->setObjectName(QLatin1String(name));
  picture->setGeometry(box);
  return picture;
}

// Queued: the handler runs from the event loop itself, not nested in the
// delivery of the mouse release, since the Update picture's handler lasts the
// whole update and pumps messages all the while.
void TProgramR8W::OnClick(PictureControl* picture, void (TProgramR8W::*handler)()) {
  connect(
      picture, &PictureControl::clicked, this, [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); },
      Qt::QueuedConnection);
}

// The press effect hides the Update picture for a moment. Qt would hand the
// focus of a hidden picture on to Minimize as a Tab does, and so show its
// focus mark to a mouse user: the window itself holds the focus meanwhile.
// The focus comes back with the picture, so that the next Return is not
// taken for Minimize.
void TProgramR8W::SetVisible(Indicator indicator, bool visible) {
  QWidget* widget = indicators_.at(static_cast<size_t>(indicator));
  if (indicator != Indicator::StartCommuImage) {
    widget->setVisible(visible);
    return;
  }
  if (!visible) {
    update_had_focus_ = widget->hasFocus();
    if (update_had_focus_) setFocus(Qt::OtherFocusReason);
  }
  widget->setVisible(visible);
  if (visible && update_had_focus_) widget->setFocus(Qt::OtherFocusReason);
}

// Positions past the range come from devices that ask for smaller pieces than
// the progress count expects: the bar shows full.
void TProgramR8W::SetProgressPosition(int position) { progress_bar_->setValue(position); }

// Enabling a running timer leaves its period running: a restart would put
// off the next watchdog tick.
void TProgramR8W::SetTimerEnabled(bool enabled) {
  if (!enabled) {
    system_timer_->stop();
  } else if (!system_timer_->isActive()) {
    system_timer_->start();
  }
}

void TProgramR8W::SetUpdatePanelBlack() {
  QPalette palette = update_panel_->palette();
  palette.setColor(QPalette::Window, Qt::black);
  update_panel_->setPalette(palette);
}

void TProgramR8W::StartCommuImageClick() {
  // A click while the update runs, or after it, is turned away by the core.
  const bool starts = session_.UpdateEnabled == 1;
  if (starts) update_runs_ = true;
  try {
    ::osdflash::StartCommuImageClick(session_);
  } catch (...) {
    if (starts) update_runs_ = false;
    throw;
  }
  if (starts) update_runs_ = false;
  // Only the click that ran the search tells its error; a later one does nothing.
  if (starts && !session_.ConvertFailure.empty()) throw EConvertError(session_.ConvertFailure);
  ExplainFailure();
}

void TProgramR8W::SystemTimerTimer() {
  ::osdflash::SystemTimerTimer(session_);
  ExplainFailure();
}

// The failure picture on show carries, as its tooltip, what the user can do
// about the failure, worked out from what can be seen now. A picture that no
// longer shows keeps no advice: a watchdog's "Programming Fail" that ended in
// "Finished" must not tell anyone to unplug.
void TProgramR8W::ExplainFailure() {
  for (int i = 0; i < kStatusImageCount; ++i) {
    const auto picture = static_cast<Indicator>(i);
    QWidget* widget = indicators_.at(static_cast<size_t>(i));
    if (!IsFailurePicture(picture)) continue;
    const QString advice =
        widget->isHidden()
            ? QString()
            : WindowAdvice(picture, QString::fromStdString(FailureAdvice(ObserveFailure(session_, picture))),
                           !update_runs_);
    if (advice == widget->toolTip()) continue;
    widget->setToolTip(advice);
    // A screen reader reads the advice as the picture's description.
    QAccessibleEvent told(widget, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&told);
  }
}

void TProgramR8W::SetImageFile(const std::string& file) {
  if (session_.UpdateEnabled != 1) return;
  session_.ImageFile = file;
  DescribeImageFile();
}

void TProgramR8W::DescribeImageFile() {
  const QString tip = UpdateTooltip(QString::fromStdString(session_.ImageFile), PreviewImageFile(session_.ImageFile));
  if (tip == start_image_->toolTip()) return;
  start_image_->setToolTip(tip);
  QAccessibleEvent told(start_image_, QAccessible::DescriptionChanged);
  QAccessible::updateAccessibility(&told);
}

bool TProgramR8W::eventFilter(QObject* watched, QEvent* event) {
  if (watched == start_image_ && event->type() == QEvent::ToolTip) DescribeImageFile();
  return QWidget::eventFilter(watched, event);
}

// A stray key must never cut a flash short: while an update runs only the
// close picture's click closes the window.
void TProgramR8W::CloseByKey() {
  if (!update_runs_) CloseImageClick();
}

void TProgramR8W::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    CloseByKey();
    return;
  }
  QWidget::keyPressEvent(event);
}

QString TProgramR8W::DroppedFile(const QMimeData* data) const {
  if (session_.UpdateEnabled != 1 || !data->hasUrls()) return {};
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
  return urls.front().toLocalFile();
}

void TProgramR8W::dragEnterEvent(QDragEnterEvent* event) {
  if (!DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TProgramR8W::dragMoveEvent(QDragMoveEvent* event) {
  if (!DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TProgramR8W::dropEvent(QDropEvent* event) {
  const QString file = DroppedFile(event->mimeData());
  if (file.isEmpty()) return;
  SetImageFile(QFile::encodeName(file).toStdString());
  event->acceptProposedAction();
}

void TProgramR8W::CloseImageClick() { close(); }

// However the window is closed, by its close picture or by the window system,
// a running update stops at its next test of the flag and the port is let go.
// The program ends once that update's handler has returned to the event loop.
void TProgramR8W::closeEvent(QCloseEvent* event) {
  CloseUpdate(session_);
  event->accept();
}

void TProgramR8W::MinimizeImageClick() { showMinimized(); }

}  // namespace osdflash
