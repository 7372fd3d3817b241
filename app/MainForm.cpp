#include "app/MainForm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTextDocument>
#include <QTimer>

#include "app/Dialogs.h"
#include "runtime/Exceptions.h"
#include "runtime/ScopeExit.h"
#include "runtime/StrToInt.h"
#include "settings/KWSettingsStorage.h"

// Resources of a static library are registered by hand, outside any namespace, once.
static void InitResources() {
  static const bool done = [] {
    Q_INIT_RESOURCE(mosaicer);
    return true;
  }();
  (void)done;
}

namespace mosaicer {

namespace {

// The chunk count of the design, and the one used when none is stored or the edit holds none.
constexpr std::int32_t kDefaultChunks = 16;

QString gTitle;

// Paths, prefixes and HTML are 8-bit texts below the window, in the system's encoding.
std::string ToStd(const QString& text) { return text.toLocal8Bit().toStdString(); }
QString FromStd(const std::string& text) { return QString::fromLocal8Bit(text); }

// Qt reads a hint that looks like markup ("<IMG>") as rich text; hints are plain text.
QString PlainHint(const QString& hint) { return Qt::mightBeRichText(hint) ? Qt::convertFromPlainText(hint) : hint; }

// The chunk count as typed; characters outside Latin-1 become "?", which the conversion refuses.
bool ChunkCountOf(const QString& text, std::int32_t& value) {
  const QByteArray bytes = text.toLatin1();
  return StrToIntStrict(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), value);
}

// The folder part of a chosen path; a file in the root keeps the root's separator.
QString FolderOf(const QString& path) {
  const qsizetype slash = path.lastIndexOf('/');
  return slash < 0 ? QString() : path.left(slash == 0 ? 1 : slash);
}

// A banner picture, in its 2x version on a high-density screen.
QPixmap BannerPixmap(const QString& name, qreal ratio) {
  if (ratio > 1) {
    QPixmap sharp(":/" + name + "@2x.png");
    if (!sharp.isNull()) {
      sharp.setDevicePixelRatio(2);
      return sharp;
    }
  }
  return QPixmap(":/" + name + ".png");
}

// The kinds of control the window's design uses; each is made and drawn its own way.
enum class TKind {
  Band,     // white, without a bevel
  Picture,  // a banner picture, centred; its text names the resource
  Panel,    // raised
  Box,      // lowered, with a centred caption
  Heading,  // a box in the tooltip colours
  Preview,
  Label,    // sizes itself to its text
  Info,     // a read-only edit that reads like a label: no border, the button-face colour
  Edit,     // flat
  Memo,     // flat, read-only but selectable, wrapped, with its scroll bar always there
  Line,     // etched
  Button,
};

// The window's field that keeps a control; its class must be the one the row's kind makes.
using TControlField = std::variant<QFrame**, QLabel**, TImageControl**, QLineEdit**, QPlainTextEdit**, QPushButton**>;

// One row of the window's component table.
struct TControlRow {
  TControlField Field;
  const char* Name;
  TKind Kind;
  const char* Parent;            // by name; nullptr for the window
  int Left, Top, Width, Height;  // within the parent
  int TabOrder;                  // among the parent's controls; -1 for none
  QString Text;
  const char* Hint;
};

// Puts the control into the window's field for it; a field of another class is a fault of the table.
void Keep(QWidget* control, const TControlField& field) {
  std::visit(
      [control](auto** slot) {
        *slot = dynamic_cast<std::remove_pointer_t<decltype(slot)>>(control);
        if (!*slot) throw std::logic_error("the control's kind does not suit its field");
      },
      field);
}

// A control of the kind, drawn as the kind is; the table's loop names and places it.
QWidget* MakeControl(TKind kind, const QString& text, QWidget* parent, qreal ratio) {
  switch (kind) {
    case TKind::Band: {
      auto* band = new QFrame(parent);
      band->setAutoFillBackground(true);
      QPalette white = band->palette();
      white.setColor(QPalette::Window, Qt::white);
      band->setPalette(white);
      return band;
    }
    case TKind::Picture: {
      auto* picture = new QLabel(parent);
      picture->setAlignment(Qt::AlignCenter);
      picture->setPixmap(BannerPixmap(text, ratio));
      return picture;
    }
    case TKind::Panel: {
      auto* panel = new QFrame(parent);
      panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
      panel->setLineWidth(1);
      return panel;
    }
    case TKind::Box:
    case TKind::Heading: {
      auto* box = new QLabel(text, parent);
      box->setAlignment(Qt::AlignCenter);
      box->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      if (kind == TKind::Heading) {
        box->setAutoFillBackground(true);
        box->setBackgroundRole(QPalette::ToolTipBase);
        box->setForegroundRole(QPalette::ToolTipText);
      }
      return box;
    }
    case TKind::Preview:
      return new TImageControl(parent);
    case TKind::Label:
      return new QLabel(text, parent);
    case TKind::Info: {
      auto* info = new QLineEdit(text, parent);
      info->setReadOnly(true);
      info->setFrame(false);
      info->setStyleSheet("background: palette(window);");
      return info;
    }
    case TKind::Edit: {
      auto* edit = new QLineEdit(text, parent);
      edit->setProperty("flat", true);  // for the window's style sheet
      return edit;
    }
    case TKind::Memo: {
      auto* memo = new QPlainTextEdit(text, parent);
      memo->setReadOnly(true);
      memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      memo->setTabChangesFocus(true);
      memo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
      return memo;
    }
    case TKind::Line: {
      auto* line = new QFrame(parent);
      line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
      return line;
    }
    case TKind::Button:
      return new QPushButton(text, parent);
  }
  throw std::logic_error("unknown kind of control");
}

}  // namespace

void InitAppResources() { ::InitResources(); }

QPoint PlaceOnScreen(const QRect& designedFrame, const QRect& available) {
  if (available.contains(designedFrame)) return designedFrame.topLeft();
  const int left = available.left() + std::max(0, (available.width() - designedFrame.width()) / 2);
  const int top = available.top() + std::max(0, (available.height() - designedFrame.height()) / 2);
  return {left, top};
}

QString TApplication::Title() { return gTitle; }
// The taskbar shows the window's caption here; the title is what error boxes carry.
void TApplication::SetTitle(const QString& title) { gTitle = title; }

TImageControl::TImageControl(QWidget* parent) : QWidget(parent), FPicture(std::make_unique<TBitmap32>()) {}

TBitmap32& TImageControl::Picture() {
  if (FPicture->Empty()) FPicture = BlankPicture();
  return *FPicture;
}

std::unique_ptr<TBitmap32> TImageControl::BlankPicture() const {
  // At a ratio above 1 the box has the screen's own resolution; at 1 it is the control's size.
  const qreal ratio = devicePixelRatioF();
  auto picture = std::make_unique<TBitmap32>();
  picture->SetSize(static_cast<std::int32_t>(std::lround(width() * ratio)),
                   static_cast<std::int32_t>(std::lround(height() * ratio)));
  picture->Fill(Color32(255, 255, 255));
  return picture;
}

void TImageControl::ShowPicture(std::unique_ptr<TBitmap32> picture) {
  FPicture = std::move(picture);
  update();
}

void TImageControl::paintEvent(QPaintEvent*) {
  if (FPicture->Empty()) return;
  // TColor32 is laid out as Qt's 0xAARRGGBB.
  QImage image(reinterpret_cast<const uchar*>(FPicture->Bits()), FPicture->Width(), FPicture->Height(),
               FPicture->Width() * 4, QImage::Format_RGB32);
  const qreal ratio = FPicture->Width() == width() ? 1.0 : static_cast<qreal>(FPicture->Width()) / width();
  image.setDevicePixelRatio(ratio);
  const QSizeF shown = image.deviceIndependentSize();
  QPainter painter(this);
  painter.drawImage(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), image);
}

TfrmMain::TfrmMain(TDialogs& dialogs, const QString& startPicture, QWidget* parent)
    : QDialog(parent), FDialogs(dialogs), FStartPicture(startPicture) {
  CreateControls();
  Guarded([this] { FormCreate(); });
}

TfrmMain::~TfrmMain() { Guarded([this] { FormDestroy(); }); }

void TfrmMain::CreateControls() {
  InitResources();
  setObjectName("frmMain");
  setWindowTitle("Mosaicer");
  // A normal top-level window, so that taskbars list it, with a dialog's fixed frame: no
  // minimise or maximise box.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(531, 320);
  const QRect designed(QPoint(221, 177), size());
  QScreen* screen = QGuiApplication::screenAt(designed.topLeft());
  if (!screen) screen = QGuiApplication::primaryScreen();
  move(screen ? PlaceOnScreen(designed, screen->availableGeometry()) : designed.topLeft());
  setAcceptDrops(true);
  setSizeGripEnabled(false);
  setStyleSheet(
      "QLineEdit[flat=\"true\"], QPlainTextEdit { border: 1px solid palette(mid); background: palette(base); }");

  // The design's component table, in the order the controls are made (later ones draw over
  // earlier ones): field, name, kind, parent, left, top, width, height, tab order, text, hint.
  // A label's size is its designed text's; it takes its own text's size here. The tab order
  // counts within the parent, as the design numbers it; -1 for none.
  using enum TKind;
  const TControlRow design[] = {
      {&pTop,                "pTop",                Band,    nullptr,       0,   0, 531,  57,  2, "", ""},
      {&Image1,              "Image1",              Picture, "pTop",        0,   0, 161,  57, -1, "banner-left", ""},
      {&Image2,              "Image2",              Picture, "pTop",      416,   0, 113,  56, -1, "banner-right", ""},
      {&pImageBg,            "pImageBg",            Panel,   nullptr,       0,  57, 209, 263,  0, "", ""},
      {&pImage,              "pImage",              Box,     "pImageBg",    8,   8, 193, 193,  0, "No image loaded", ""},
      {&imgImage,            "imgImage",            Preview, "pImage",      1,   1, kPreviewBox, kPreviewBox, -1,
       "", "Image fragmentation is displayed here"},
      {&lblFilename,         "lblFilename",         Label,   "pImageBg",    8, 208,  46,  13, -1, "Filename:", ""},
      {&editFilename,        "editFilename",        Info,    "pImageBg",   64, 208, 137,  16,  1, "", ""},
      {&lblDimensions,       "lblDimensions",       Label,   "pImageBg",    8, 224,  57,  13, -1, "Dimensions:", ""},
      {&lblDimensionsValue,  "lblDimensionsValue",  Label,   "pImageBg",   72, 224,   3,  13, -1, "", ""},
      {&lblSize,             "lblSize",             Label,   "pImageBg",    8, 240,  23,  13, -1, "Size:", ""},
      {&lblSizeValue,        "lblSizeValue",        Label,   "pImageBg",   40, 240,   3,  13, -1, "", ""},
      {&pSettings,           "pSettings",           Panel,   nullptr,     209,  57, 322, 263,  1, "", ""},
      {&pGeneralSettings,    "pGeneralSettings",    Heading, "pSettings",   8,   8, 305,  17,  0, "Settings", ""},
      {&Label1,              "Label1",              Label,   "pSettings",   8,  32,  90,  13, -1, "Number of chunks:", ""},
      {&editChunkCount,      "editChunkCount",      Edit,    "pSettings",   8,  48,  57,  19,  1,
       QString::number(kDefaultChunks), "Please type the desired number of chunks here"},
      {&Label2,              "Label2",              Label,   "pSettings",   8,  72, 239,  13, -1,
       "Image fragments path prefix (to be put to HTML):", ""},
      {&editImagePathPrefix, "editImagePathPrefix", Edit,    "pSettings",   8,  88, 305,  19,  2,
       "images/", "The prefix is prepended to all generated image fragment links in <IMG> tags"},
      {&Label4,              "Label4",              Label,   "pSettings",   8, 112, 182,  13, -1,
       "Folder where to put image fragments:", ""},
      {&editImagePath,       "editImagePath",       Edit,    "pSettings",   8, 128, 225,  19,  7,
       "", "The destination folder to put image fragments to"},
      {&btnBrowse,           "btnBrowse",           Button,  "pSettings", 240, 128,  73,  21,  8,
       "Browse...", "Select the destination folder"},
      {&Label3,              "Label3",              Label,   "pSettings",   8, 152,  56,  13, -1, "HTML code:", ""},
      {&memoHTML,            "memoHTML",            Memo,    "pSettings",   8, 168, 305,  49,  6,
       "", "The generated HTML code. Use this code instead of a single <IMG> tag."},
      // The etched line along the top of the design's 305 x 9 box.
      {&Bevel1,              "Bevel1",              Line,    "pSettings",   8, 224, 305,   2, -1, "", ""},
      {&btnPreview,          "btnPreview",          Button,  "pSettings",   8, 232,  73,  21,  3,
       "Crumb!", "Divide the image into chunks"},
      {&btnSave,             "btnSave",             Button,  "pSettings", 160, 232,  73,  21,  4,
       "Save", "Save the crumb'ed image chunks"},
      {&btnExit,             "btnExit",             Button,  "pSettings", 240, 232,  73,  21,  5, "Exit", "Exit the application"},
  };
  const auto rowNamed = [&design](const char* name) -> const TControlRow* {
    for (const TControlRow& row : design)
      if (name && std::strcmp(row.Name, name) == 0) return &row;
    return nullptr;
  };
  // Qt keeps one tab chain for the window: each control that takes the focus by Tab goes by the
  // tab orders from its panel down to itself.
  std::vector<std::pair<std::vector<int>, QWidget*>> tabChain;
  for (const TControlRow& row : design) {
    QWidget* parent = row.Parent ? findChild<QWidget*>(row.Parent) : this;
    if (!parent) throw std::logic_error("a control's parent must come before it in the table");
    QWidget* control = MakeControl(row.Kind, row.Text, parent, devicePixelRatioF());
    control->setObjectName(row.Name);
    control->setGeometry(row.Left, row.Top, row.Width, row.Height);
    if (row.Kind == Label) control->adjustSize();
    if (*row.Hint) control->setToolTip(PlainHint(row.Hint));
    Keep(control, row.Field);
    if (control->focusPolicy() & Qt::TabFocus) {
      std::vector<int> orders;
      for (const TControlRow* r = &row; r; r = rowNamed(r->Parent)) orders.insert(orders.begin(), r->TabOrder);
      tabChain.emplace_back(std::move(orders), control);
    }
  }
  std::sort(tabChain.begin(), tabChain.end());
  for (std::size_t i = 0; i + 1 < tabChain.size(); ++i) setTabOrder(tabChain[i].second, tabChain[i + 1].second);
  btnSave->setDefault(true);

  Timer = new QTimer(this);
  Timer->setObjectName("Timer");
  Timer->setInterval(500);
  ActivationTimer = new QTimer(this);
  ActivationTimer->setObjectName("ActivationTimer");
  ActivationTimer->setInterval(300);

  connect(btnPreview, &QPushButton::clicked, this, [this] { Guarded([this] { btnPreviewClick(); }); });
  connect(btnSave, &QPushButton::clicked, this, [this] { Guarded([this] { btnSaveClick(); }); });
  connect(btnBrowse, &QPushButton::clicked, this, [this] { Guarded([this] { btnBrowseClick(); }); });
  connect(btnExit, &QPushButton::clicked, this, [this] { Guarded([this] { btnExitClick(); }); });
  connect(Timer, &QTimer::timeout, this, [this] { Guarded([this] { TimerTimer(); }); });
  connect(ActivationTimer, &QTimer::timeout, this, [this] { Guarded([this] { ActivationTimerTimer(); }); });
  auto* openAnother = new QShortcut(QKeySequence::Open, this);
  openAnother->setObjectName("OpenShortcut");
  connect(openAnother, &QShortcut::activated, this, [this] { Guarded([this] { OpenAnotherClick(); }); });
  // The design names no first control, so the first in the tab order has the focus.
  tabChain.front().second->setFocus();
}

template <typename F>
void TfrmMain::Guarded(F&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    ShowException(e);
  }
}

void TfrmMain::ShowException(const std::exception& e) {
  const auto* own = dynamic_cast<const Exception*>(&e);
  FDialogs.ShowMessage(this, TMessageKind::Error, TApplication::Title(), FromStd(MessageForDisplay(e.what())),
                       own ? FromStd(own->Detail()) : QString());
}

void TfrmMain::ShowError(const QString& text) {
  FDialogs.ShowMessage(this, TMessageKind::Error, "Error", text, QString());
}

void TfrmMain::FormCreate() {
  SeedRandomFromClock();
  FImage = std::make_unique<TMCImage>();
  LoadSettings();
  FActivateAfterStart = false;
  {
    // A failed open at start must not leave later opens taken for the start's.
    FStarting = true;
    const TScopeExit started([this] { FStarting = false; });
    OpenImage();
  }
  if (FActivateAfterStart) ActivationTimer->start();
}

void TfrmMain::FormDestroy() {
  SaveSettings();
  FImage.reset();
}

void TfrmMain::LoadSettings() {
  TKWRegistrySettingsStorage store;
  store.SetKeyPath(kKeyPath);
  store.OpenForRead();
  const TScopeExit closer([&store] { store.CloseRead(); });
  editImagePath->setText(FromStd(store.ReadString("LastDestFolder", "")));
  editImagePathPrefix->setText(FromStd(store.ReadString("LastPrefix", "")));
  editChunkCount->setText(QString::number(store.ReadInteger("LastNumOfChunks", kDefaultChunks)));
  FLastOpenFolder = FromStd(store.ReadString("LastOpenFolder", ""));
}

void TfrmMain::SaveSettings() {
  TKWRegistrySettingsStorage store;
  store.SetKeyPath(kKeyPath);
  store.OpenForWrite();
  const TScopeExit closer([&store] { store.CloseWrite(); });
  store.WriteString("LastDestFolder", ToStd(editImagePath->text()));
  store.WriteString("LastPrefix", ToStd(editImagePathPrefix->text()));
  std::int32_t chunks = kDefaultChunks;
  if (!ChunkCountOf(editChunkCount->text(), chunks)) chunks = kDefaultChunks;
  store.WriteInteger("LastNumOfChunks", chunks);
  store.WriteString("LastOpenFolder", ToStd(FLastOpenFolder));
}

void TfrmMain::OpenImage() {
  const std::optional<QString> path =
      FStarting && !FStartPicture.isEmpty() ? FStartPicture : FDialogs.OpenFile(this, kOpenFilter, FLastOpenFolder);
  if (path) {
    OpenPicture(*path);
    if (FStarting) FActivateAfterStart = true;
  } else if (FStarting) {
    Timer->start();
  }
}

void TfrmMain::OpenPicture(const QString& path) {
  FLastOpenFolder = FolderOf(path);
  // A load that fails (or, LoadFromFile's way, empties the bitmap) must not touch the picture
  // on show: the new one is loaded into a document of its own and swapped in on success.
  auto image = std::make_unique<TMCImage>();
  image->LoadFromFile(ToStd(path));
  // Nor may a picture that cannot be previewed replace one that can, so its preview is drawn
  // first. At start there is none on show, and the picture stays loaded when its preview fails.
  std::unique_ptr<TBitmap32> preview = imgImage->BlankPicture();
  if (!FStarting) image->DrawPreview(preview->Canvas(), preview->Width(), preview->Height(), true);
  FImage = std::move(image);
  imgImage->ShowPicture(std::move(preview));
  memoHTML->clear();
  if (FStarting) DrawImagePreview();
  UpdateImageInfo();
}

void TfrmMain::DrawImagePreview() {
  TBitmap32& picture = imgImage->Picture();
  FImage->DrawPreview(picture.Canvas(), picture.Width(), picture.Height(), true);
  imgImage->update();
}

void TfrmMain::UpdateImageInfo() {
  editFilename->setText(FromStd(FImage->FileName));
  editFilename->setCursorPosition(0);
  lblDimensionsValue->setText(QString::number(FImage->ImageWidth) + "x" + QString::number(FImage->ImageHeight) + " pixels");
  lblDimensionsValue->adjustSize();
  lblSizeValue->setText(QString::number(FImage->FileSize) + " bytes");
  lblSizeValue->adjustSize();
  // The design's places assume its own font; where this machine's font runs wider, a value
  // moves right rather than over its caption.
  for (auto [caption, value] : {std::pair{lblDimensions, lblDimensionsValue}, std::pair{lblSize, lblSizeValue}})
    if (value->x() < caption->geometry().right() + 4) value->move(caption->geometry().right() + 4, value->y());
  const QString title = QFileInfo(FromStd(FImage->FileName)).fileName() + " - " + TApplication::kBaseTitle;
  setWindowTitle(title);
  TApplication::SetTitle(title);
}

bool TfrmMain::PictureLoaded() {
  if (FImage->ImageWidth > 0 && FImage->ImageHeight > 0) return true;
  ShowError("No picture is loaded. Start the program again and choose a JPEG picture.");
  return false;
}

void TfrmMain::btnPreviewClick() {
  std::int32_t count = 0;
  if (!ChunkCountOf(editChunkCount->text(), count)) {
    ShowError("Incorrect number of chunks value");
    return;
  }
  if (count < 4 || count > 1024) {
    ShowError("Number of chunks must be greater than 3 and smaller than 1025");
    editChunkCount->setText(count < 4 ? "4" : "1024");
    return;
  }
  if (!PictureLoaded()) return;
  FImage->MakeBreakup(count);
  DrawImagePreview();
}

namespace {

// Thrown from the save's progress report to stop it after the fragment just written.
struct TSaveCancelled {};

// The document's save on a thread of its own, so that the window's thread keeps the window
// painted. Only the window's thread calls its methods; its callbacks run on the save's thread:
// progress after every fragment written, finished once at the end.
class TSaveWorker {
public:
  TSaveWorker(TMCImage& image, const std::string& prefix, const std::string& folder, TSaveProgress progress,
              std::function<void()> finished)
      : FThread([=, this, &image] { Run(image, prefix, folder, progress, finished); }) {}
  ~TSaveWorker() {
    if (FThread.joinable()) FThread.join();
  }
  bool Finished() const { return FFinished; }
  // Stops the save after the fragment being written; with the last one written it is too late.
  void Stop() { FStop = true; }
  // Waits for the save to end; rethrows its failure.
  TSaveOutcome Join() {
    FThread.join();
    if (FFailure) std::rethrow_exception(FFailure);
    return {std::move(FHtml), FWritten, FTotal};
  }

private:
  void Run(TMCImage& image, const std::string& prefix, const std::string& folder, const TSaveProgress& progress,
           const std::function<void()>& finished) {
    try {
      image.SaveFragments(prefix, folder, FHtml, [&](std::int32_t written, std::int32_t total) {
        FWritten = written;
        FTotal = total;
        progress(written, total);
        if (FStop && written < total) throw TSaveCancelled{};
      });
    } catch (const TSaveCancelled&) {
    } catch (...) {
      FFailure = std::current_exception();
    }
    FFinished = true;
    finished();
  }

  std::atomic<bool> FStop{false};
  std::atomic<bool> FFinished{false};
  std::atomic<std::int32_t> FWritten{0};
  std::atomic<std::int32_t> FTotal{0};
  std::string FHtml;
  std::exception_ptr FFailure;
  std::thread FThread;  // last: it starts once the rest is made
};

// The save's progress dialog, application-modal. It is shown when the save has run for a while
// (see SaveWithProgress), not by the dialog's own guess of the remaining time.
class TSaveProgressDialog : public QProgressDialog {
public:
  explicit TSaveProgressDialog(QWidget* parent) : QProgressDialog(parent) {
    setObjectName("SaveProgress");
    setWindowTitle(TApplication::Title());
    setWindowModality(Qt::ApplicationModal);
    setAutoClose(false);
    setAutoReset(false);
    setMinimumDuration(std::numeric_limits<int>::max());
    setLabelText(Text(0, 0));
  }
  // From any thread: the dialog shows it on its own.
  void Report(std::int32_t written, std::int32_t total) {
    QMetaObject::invokeMethod(
        this,
        [this, written, total] {
          setMaximum(total);
          setValue(written);
          setLabelText(Text(written, total));
        },
        Qt::QueuedConnection);
  }

private:
  static QString Text(std::int32_t written, std::int32_t total) {
    return QString("Writing fragments: %1 of %2").arg(written).arg(total);
  }
};

// The window thread's wait: a local event loop that runs until Wake.
class TWait {
public:
  // False when the application quits instead.
  bool Run(QEventLoop::ProcessEventsFlags flags) {
    FWoken = false;
    FLoop.exec(flags);
    return FWoken;
  }
  // From any thread: on another, the wait takes it on its own.
  void Wake() {
    QMetaObject::invokeMethod(&FLoop, [this] {
      FWoken = true;
      FLoop.quit();
    });
  }

private:
  QEventLoop FLoop;
  bool FWoken = false;
};

}  // namespace

void TfrmMain::btnSaveClick() {
  if (FSaving || !PictureLoaded()) return;
  // An empty division would save no file and an HTML without the picture.
  if (FImage->Breakup.RowCount() == 0) {
    ShowError("There is no division to save yet: press \"Crumb!\" first.");
    return;
  }
  memoHTML->clear();
  const TSaveOutcome outcome = SaveWithProgress(ToStd(editImagePathPrefix->text()), ToStd(editImagePath->text()));
  if (outcome.Written != outcome.Total) {
    FDialogs.ShowMessage(this, TMessageKind::Information, "Information",
                         QString("Saving was cancelled after %1 of %2 fragments.").arg(outcome.Written).arg(outcome.Total),
                         QString());
    return;
  }
  memoHTML->setPlainText(FromStd(outcome.Html));
  FDialogs.ShowMessage(this, TMessageKind::Information, "Information", "The fragments were successfully saved.",
                       QString());
}

TSaveOutcome TfrmMain::SaveWithProgress(const std::string& prefix, const std::string& folder) {
  TSaveProgressDialog dialog(this);
  TWait wait;
  FSaving = true;
  const TScopeExit notSaving([this] { FSaving = false; });
  TSaveWorker worker(
      *FImage, prefix, folder, [&dialog](std::int32_t k, std::int32_t n) { dialog.Report(k, n); },
      [&wait] { wait.Wake(); });

  // Each of these ends one wait; the loop below looks at them after it. The timer is the
  // connections' context, so that they end before the worker they use.
  bool due = false, cancelled = false;
  QTimer showTimer;
  showTimer.setSingleShot(true);
  QObject::connect(&showTimer, &QTimer::timeout, &showTimer, [&] {
    due = true;
    wait.Wake();
  });
  const auto cancel = [&] {
    worker.Stop();
    cancelled = true;
    wait.Wake();
  };
  // The Cancel button and the close box say canceled; Esc only rejects the dialog.
  QObject::connect(&dialog, &QProgressDialog::canceled, &showTimer, cancel);
  QObject::connect(&dialog, &QDialog::rejected, &showTimer, cancel);

  showTimer.start(kProgressDelayMs);
  while (!worker.Finished()) {
    // Until the dialog shows (and again after Cancel hid it) input to the window waits, as it
    // did while the save ran on this thread; painting and timers go on. While the dialog shows,
    // its modality keeps input from the window.
    if (!wait.Run(dialog.isVisible() ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents))
      break;  // the application is quitting: wait for the save below
    if (due && !cancelled && !worker.Finished() && !dialog.isVisible()) dialog.show();
  }
  return worker.Join();
}

void TfrmMain::btnBrowseClick() {
  if (const std::optional<QString> folder = FDialogs.SelectFolder(this)) editImagePath->setText(*folder);
}

void TfrmMain::btnExitClick() { close(); }

void TfrmMain::TimerTimer() { close(); }

void TfrmMain::ActivationTimerTimer() {
  ActivationTimer->stop();
  raise();
  activateWindow();
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
  // Esc is the Exit button's key, without any modifier held.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    btnExit->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Closing the window by its close box or Esc ends the program like Exit does.
void TfrmMain::reject() {
  if (FSaving) return;  // the save's thread still uses the document
  QDialog::done(QDialog::Rejected);
}

void TfrmMain::OpenAnotherClick() {
  if (FSaving) return;
  if (const std::optional<QString> path = FDialogs.OpenFile(this, kOpenFilter, FLastOpenFolder)) OpenPicture(*path);
}

namespace {

// The one local file a drag carries, or nothing.
std::optional<QString> DroppedFile(const QMimeData* data) {
  if (!data || !data->hasUrls() || data->urls().size() != 1 || !data->urls().first().isLocalFile()) return std::nullopt;
  return data->urls().first().toLocalFile();
}

}  // namespace

void TfrmMain::dragEnterEvent(QDragEnterEvent* event) {
  if (!FSaving && DroppedFile(event->mimeData())) event->acceptProposedAction();
}

void TfrmMain::dropEvent(QDropEvent* event) {
  const std::optional<QString> path = DroppedFile(event->mimeData());
  if (FSaving || !path) return;
  event->acceptProposedAction();
  Guarded([&] { OpenPicture(*path); });
}

}  // namespace mosaicer
