// The setup guide's own wording where the system's texts are not known: the
// product family name, the support line, and the paragraphs of the help and
// support windows, kept here in one place; the fixed phrases the windows
// must carry ("Yellow circles", " stands ready to provide that help. You can
// call us ", ...) sit in the code that builds them.
#pragma once

namespace setup::texts {

// The maker named in the titles and the support text.
inline constexpr const char* kCompanyName = "Veltrane";
// The product family, in the titles and the header.
inline constexpr const char* kFamilyName = "Quorvel USB";
// When and how to call support. The number lies in the range the telephone
// plan keeps for fiction (555-0100 to 555-0199), so it rings no one.
inline constexpr const char* kCallHow =
    "weekdays from 8:00 to 17:00 Eastern Time at (614) 555-0142";

// The help document's paragraphs, around the phrases the window must show.
inline constexpr const char* kHelpIntro =
    "This program helps you set the option jumpers and settings of your board. "
    "Please have the board at hand while you use it.";
inline constexpr const char* kHelpYellow =
    " mark jumper and switch settings: set each one on the board as shown.";
inline constexpr const char* kHelpBlue =
    " are for information only: they point out the standard and optional features of this family.";
inline constexpr const char* kHelpRedLead =
    " handle calibration and the settings that control the hardware. Once the card is "
    "installed, run this program again, repeat the ";
inline constexpr const char* kHelpRedSetup = "setup circles";             // in yellow
inline constexpr const char* kHelpRedMiddle = " with the same settings, then do the ";
inline constexpr const char* kHelpRedCalibration = "calibration circles"; // in red
inline constexpr const char* kHelpRedEnd = ".";
inline constexpr const char* kHelpPointLead = "Point at a circle to see its popup: ";
inline constexpr const char* kHelpPointSetup = "setup";                   // in yellow
inline constexpr const char* kHelpPointFeatures = "features";             // in blue
inline constexpr const char* kHelpPointCalibration = "calibration";       // in red
inline constexpr const char* kHelpPointEnd =
    ". Click a circle to keep its popup on the screen; any number of popups may be open at once.";
inline constexpr const char* kHelpMultiPort =
    " Every option group or port is set up the same way. The program shows the setup once; "
    "repeat it for each group on your board.";
inline constexpr const char* kHelpCardListTail = ", click the File menu entry ";

// The support window's paragraphs, around the phrases it must show.
inline constexpr const char* kTechLead =
    "Your product manual is the fastest help for most questions. When you need more, ";
inline constexpr const char* kTechCallPrefix = "When you call, please be at your computer with your ";
inline constexpr const char* kTechCallSuffix = " product manual and the software CD at hand.";

}  // namespace setup::texts
