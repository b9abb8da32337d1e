// Loading rich text (RTF) into a QTextDocument: the subset the setup guide's
// help uses (font and colour tables, bold, colour, size, paragraph breaks,
// tabs, escaped and hexadecimal characters). Other control words are passed
// over and "\*" destinations skipped, as a rich edit box does with what it
// does not know.
#pragma once
#include <QByteArray>
#include <QTextDocument>

namespace setup {

void LoadRtf(QTextDocument& document, const QByteArray& rtf);

}  // namespace setup
