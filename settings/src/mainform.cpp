/*
 * Builds the setup guide's main window in a fixed order: the menu, the sub-heading, the option
 * panels with the power panel's controls, then the board picture and the highlight circles. Each
 * highlight sits at a layout spot and is bound to one panel, which its popup later takes in. The
 * power jumper and the two power radio buttons mirror each other: a jumper click checks a radio
 * button, and a button becoming checked sets the jumper state. The support forms and the
 * sub-heading's font wait for the first idle turn of the event loop.
 */
#include "mainform.h"

#include <QFile>
#include <QTimer>

#include "jackpicture.h"
#include "jpeg.h"
#include "layout.h"
#include "texts.h"

namespace setup {

QFont FormFont() {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPixelSize(11);
  // The controls are sized for that font's narrow letters; a substitute
  // font is narrowed to fit them.
  font.setStretch(QFont::SemiCondensed);
  return font;
}

// A resource that cannot be opened gives a null image without reaching the decoder.
QImage BoardPicture() {
  QFile file(QStringLiteral(":/settings/board.jpg"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return DecodeJpeg(file.readAll());
}

namespace {
// Turns a layout spot into a rectangle with the same left, top, width and height, in the board
// picture's coordinates.
QRect Bounds(const layout::TSpot& s) { return QRect(s.left, s.top, s.width, s.height); }
}  // namespace

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QStringLiteral("Setup"));
  setFont(FormFont());
  // The window's palette is white, and Client fills its background from the palette it inherits,
  // so the area under the controls is painted white too.
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  Client = new QWidget(this);
  Client->setObjectName(QStringLiteral("Client"));
  Client->setAutoFillBackground(true);
  setCentralWidget(Client);
  resize(928, 818);

  // The menu comes first because CreateBoard hands MainMenu1 to the board image. The panels come
  // before the board because each highlight is bound to a panel that already exists.
  CreateMenu();
  SubHeadLabel = Control<QLabel>(Client, "SubHeadLabel", {232, 48, 417, 25});
  SubHeadLabel->setText(QStringLiteral("16, 32, 64, 96, 128 Channel"));
  SubHeadLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  CreatePanels();
  CreateBoard();

  SetSup = new TSetupSupporter(this);
  SetSup->CompanyName = QString::fromLatin1(texts::kCompanyName);
  SetSup->CardNameA = QString::fromLatin1(texts::kFamilyName);
  SetSup->CardNameB = QString::fromLatin1(texts::kFamilyName);
  SetSup->CallHow = QString::fromLatin1(texts::kCallHow);
  SetSup->Channels = 4;
  SetSup->ChangeButtons = true;
  // Runs last, once every control and the supporter exist, and defers the remaining setup to the
  // first idle turn.
  FormCreate();
}

// Creates a named child at bounds in the parent's coordinates; the parent owns it through Qt's
// parent-child tree.
template <class W>
W* TMainForm::Control(QWidget* parent, const char* name, QRect bounds) {
  auto* w = new W(parent);
  w->setObjectName(QString::fromLatin1(name));
  w->setGeometry(bounds);
  return w;
}

void TMainForm::CreateMenu() {
  MainMenu1 = new QMenuBar(this);
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  setMenuBar(MainMenu1);
  // Each entry's click calls its handler through the pointer to member, so one lambda serves all
  // three menu entries.
  const auto entry = [this](QMenu* menu, const char* caption, const char* name, void (TMainForm::*handler)()) {
    auto* e = new TMenuEntry(QString::fromLatin1(caption), QString::fromLatin1(name), this);
    e->OnClick = [this, handler](QObject*) { (this->*handler)(); };
    menu->addAction(e);
    return e;
  };
  File1 = MainMenu1->addMenu(QStringLiteral("&File"));
  File1->setObjectName(QStringLiteral("File1"));
  Exit2 = entry(File1, "&Exit", "Exit2", &TMainForm::Exit2Click);
  Help1 = MainMenu1->addMenu(QStringLiteral("&Help"));
  Help1->setObjectName(QStringLiteral("Help1"));
  Howtousethisprogram1 = entry(Help1, "H&ow to use this program", "Howtousethisprogram1",
                               &TMainForm::Howtousethisprogram1Click);
  TechnicalSupport1 = entry(Help1, "&Technical Support", "TechnicalSupport1",
                            &TMainForm::TechnicalSupport1Click);
}

// The whole text becomes a single entry of the panel's lines; the popup later joins the lines with
// newlines into its memo.
TRadioPanel* TMainForm::AddPanel(const char* name, QRect bounds, const char* lines) {
  auto* panel = Control<TRadioPanel>(Client, name, bounds);
  panel->SetLines({QString::fromLatin1(lines)});
  return panel;
}

void TMainForm::CreatePanels() {
  PowerPanel = AddPanel("PowerPanel", {289, 480, 336, 113},
                        "You may have purchased an optional external power supply adaptor with this "
                        "board for higher current applications. To use it, set the jumper position to "
                        "VEXT and plug in power before plugging in the USB cable.");
  // These small and negative geometries are read only by the popup. It takes the panel's x and y
  // as offsets when placing itself, and uses the panel's size for its own. For example, USBPanel's
  // height of 9 gives a client height of 9 + 58 + 51 = 118 before the 194 x 122 outer minimum is
  // applied.
  USBPanel = AddPanel("USBPanel", {-184, 272, 242, 9},
                      "The USB connector on this board is a USB type B socket.");
  LEDPanel = AddPanel("LEDPanel", {-88, 136, 145, 9}, "LED indicates Power and Activity");
  DCINPanel = AddPanel("DCINPanel", {-72, 400, 113, 9}, "DC Input power connector");
  SubUSBPanel = AddPanel("SubUSBPanel", {384, 200, 145, 9},
                         "Alternate USB connector for embedded applications.");
  MainConnPanel = AddPanel("MainConnPanel", {752, 224, 162, 9},
                           "I/O signal connector, 68-pin female pin-and-socket high-density SCSI.");
  CreatePowerPanel();
}

void TMainForm::CreatePowerPanel() {
  // The label takes the jack picture's own size and sits at (154, 16) inside the power panel.
  const QImage jack = PowerJackPicture();
  Image1 = Control<QLabel>(PowerPanel, "Image1", QRect(QPoint(154, 16), jack.size()));
  Image1->setPixmap(QPixmap::fromImage(jack));
  BusPowerJumper = Control<TThreeJumper>(PowerPanel, "BusPowerJumper", {48, 32, 43, 18});
  // jsRight stands for USB bus power throughout this form, which matches BusPowerRadio being
  // checked below.
  BusPowerJumper->SetJumperState(jsRight);
  Label1 = Control<QLabel>(PowerPanel, "Label1", {32, 8, 28, 13});
  Label1->setText(QStringLiteral("VEXT"));
  Label2 = Control<QLabel>(PowerPanel, "Label2", {80, 8, 29, 13});
  Label2->setText(QStringLiteral("VUSB"));
  ExtPowerRadio = Control<QRadioButton>(PowerPanel, "ExtPowerRadio", {16, 80, 121, 17});
  ExtPowerRadio->setText(QStringLiteral("External Powered"));
  BusPowerRadio = Control<QRadioButton>(PowerPanel, "BusPowerRadio", {16, 64, 121, 17});
  BusPowerRadio->setText(QStringLiteral("USB Bus Powered"));
  // The button is checked before the signals are connected, so this starting state runs no
  // handler.
  BusPowerRadio->setChecked(true);
  // A radio button reports its click when it becomes checked, by the user or
  // by code, never when it was checked already.
  for (QRadioButton* radio : {ExtPowerRadio, BusPowerRadio})
    connect(radio, &QRadioButton::toggled, this, [this](bool on) { if (on) BusPowerRadioClick(); });
  // Click comes after the jumper has moved its cap, so BusPowerJumperClick reads the new state.
  connect(BusPowerJumper, &TThreeJumper::Click, this, &TMainForm::BusPowerJumperClick);
}

// Places a circle on the board image and binds it to the panel its popup will host. The type names
// the highlight's menu group and becomes the tag its popup is matched by.
TBoardHighlight* TMainForm::AddHighlight(const char* name, QRect bounds, THighlightType type,
                                         TRadioPanel* panel, const char* title) {
  auto* h = Control<TBoardHighlight>(BoardImage1, name, bounds);
  h->SetHighlightType(type);
  h->SetTitle(QString::fromLatin1(title));
  h->SetRadioPanel(panel);
  return h;
}

void TMainForm::CreateBoard() {
  // The board image is the same 600 x 510 as the layout's picture, so the layout spots used for
  // the highlights need no scaling.
  BoardImage1 = Control<TBoardImage>(Client, "BoardImage1", {150, 98, 600, 510});
  BoardImage1->Menu = MainMenu1;
  BoardImage1->SetAutoSize(false);
  BoardImage1->SetStretch(true);
  BoardImage1->SetPicture(BoardPicture());
  // Only the power highlight is of type htSettings; the other five share htOptions.
  PowerHighlight = AddHighlight("PowerHighlight", Bounds(layout::kPowerJumper), htSettings,
                                PowerPanel, "&External Power");
  USBHighlight = AddHighlight("USBHighlight", Bounds(layout::kUSB), htOptions, USBPanel, "&USB Connector");
  DCINHighlight = AddHighlight("DCINHighlight", Bounds(layout::kDCIn), htOptions, DCINPanel, "&DC Power");
  LedHighlight = AddHighlight("LedHighlight", Bounds(layout::kLed), htOptions, LEDPanel, "&LED Light");
  SubUSBHighlight = AddHighlight("SubUSBHighlight", Bounds(layout::kSubUSB), htOptions, SubUSBPanel,
                                 "&Sub USB Connector");
  MainConnHighlight = AddHighlight("MainConnHighlight", Bounds(layout::kMainConn), htOptions,
                                   MainConnPanel, "&68-pin Connector");
  BoardImage1->First = PowerHighlight;
}

// A zero-delay single shot runs FirstIdle once the event loop is running, after the constructor
// has returned.
void TMainForm::FormCreate() { QTimer::singleShot(0, this, &TMainForm::FirstIdle); }

void TMainForm::FirstIdle() {
  // The support forms are created only here, so HelpForm and TechForm can be null until this runs;
  // the menu handlers check for that.
  SetSup->CreateSupportForms();
  QFont font(QStringLiteral("Tahoma"));
  font.setPointSize(15);
  SubHeadLabel->setFont(font);
  QPalette black = SubHeadLabel->palette();
  black.setColor(QPalette::WindowText, Qt::black);
  SubHeadLabel->setPalette(black);
  // AlignTop comes after the font change, so it acts on the label with its larger font.
  AlignTop(SubHeadLabel);
}

void TMainForm::Exit2Click() { close(); }

void TMainForm::Howtousethisprogram1Click() {
  if (SetSup->HelpForm() != nullptr) SetSup->HelpForm()->show();
}

void TMainForm::TechnicalSupport1Click() {
  if (SetSup->TechForm() != nullptr) SetSup->TechForm()->show();
}

void TMainForm::Closehelpdialog1Click() {
  if (SetSup->HelpForm() != nullptr) SetSup->HelpForm()->hide();
}

void TMainForm::DisplayClick() { SetSup->ShowCardList(); }

// Any state other than jsRight, jsOpen included, checks the external power button.
void TMainForm::BusPowerJumperClick() {
  if (BusPowerJumper->JumperState() == jsRight) BusPowerRadio->setChecked(true);
  else ExtPowerRadio->setChecked(true);
}

void TMainForm::BusPowerRadioClick() {
  // Maps the two buttons only to jsRight and jsLeft, so this never sets jsOpen.
  BusPowerJumper->SetJumperState(BusPowerRadio->isChecked() ? jsRight : jsLeft);
}

}  // namespace setup
