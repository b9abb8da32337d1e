/*
 * Reads a small subset of RTF into a QTextDocument, in one pass over the bytes. Braces push and
 * pop the run state. Control words either change that state or fill the font and colour tables,
 * and plain bytes go to the current destination. Text is inserted with the bold, size, font and
 * colour in force, and par starts a new block. Unknown control words are ignored, and groups
 * marked with an asterisk are skipped.
 */
#include "richtext.h"

#include <QColor>
#include <QList>
#include <QTextCharFormat>
#include <QTextCursor>

#include <cctype>
#include <vector>

namespace setup {
namespace {

struct TRunState {
  bool bold = false;
  int colour = -1;  // index into the colour table; -1: the default
  // The size is counted in half points, as fs counts it: 24 is 12 points.
  int halfPoints = 24;
  int font = 0;
  enum { text, fonts, colours, skip } destination = text;
};

class TRtfReader {
 public:
  TRtfReader(QTextDocument& document, const QByteArray& rtf) : cursor_(&document), rtf_(rtf) {
    document.clear();
  }

  void Read() {
    while (pos_ < rtf_.size()) {
      const char c = rtf_[pos_++];
      if (c == '{') {
        // Each group starts from a copy of the current state, so whatever changes inside it is
        // undone at its closing brace.
        stack_.push_back(state_);
      } else if (c == '}') {
        EndGroup();
      } else if (c == '\\') {
        ControlWord();
      } else if (c != '\r' && c != '\n') {
        Char(static_cast<unsigned char>(c));
      }
    }
  }

 private:
  void EndGroup() {
    // A font name that no semicolon ended is still kept when its group closes.
    if (state_.destination == TRunState::fonts && !fontName_.isEmpty()) fonts_.append(fontName_);
    fontName_.clear();
    // An unmatched closing brace leaves the current state as it is.
    if (stack_.empty()) return;
    state_ = stack_.back();
    stack_.pop_back();
  }

  void ControlWord() {
    if (pos_ >= rtf_.size()) return;
    const char first = rtf_[pos_];
    if (!std::isalpha(static_cast<unsigned char>(first))) {
      ++pos_;
      // Control symbols: an apostrophe starts a hex byte, an asterisk skips the rest of the group,
      // and an escaped backslash or brace becomes literal text. Other symbols are dropped.
      if (first == '\'') return Hex();
      if (first == '*') state_.destination = TRunState::skip;
      else if (first == '\\' || first == '{' || first == '}') Char(static_cast<unsigned char>(first));
      return;
    }
    QByteArray word;
    while (pos_ < rtf_.size() && std::isalpha(static_cast<unsigned char>(rtf_[pos_]))) word += rtf_[pos_++];
    bool hasValue = false;
    int value = 0, sign = 1;
    if (pos_ < rtf_.size() && rtf_[pos_] == '-') { sign = -1; ++pos_; }
    while (pos_ < rtf_.size() && std::isdigit(static_cast<unsigned char>(rtf_[pos_]))) {
      hasValue = true;
      // Values are capped at 1 << 20, so a long run of digits cannot overflow int.
      value = std::min(value * 10 + (rtf_[pos_++] - '0'), 1 << 20);
    }
    value *= sign;
    // One space after a control word only ends the word and is not text.
    if (pos_ < rtf_.size() && rtf_[pos_] == ' ') ++pos_;
    Apply(word, hasValue, value);
  }

  void Apply(const QByteArray& word, bool hasValue, int value) {
    if (word == "fonttbl") state_.destination = TRunState::fonts;
    else if (word == "colortbl") state_.destination = TRunState::colours;
    else if (word == "red") red_ = value;
    else if (word == "green") green_ = value;
    else if (word == "blue") blue_ = value;
    else if (word == "b") state_.bold = !hasValue || value != 0;
    else if (word == "cf") state_.colour = value;
    else if (word == "fs") state_.halfPoints = value;
    else if (word == "f") state_.font = value;
    else if (word == "plain") state_.bold = false, state_.colour = -1, state_.halfPoints = 24;
    else if (word == "par") Text(QStringLiteral("\n"));
    else if (word == "tab") Text(QStringLiteral("\t"));
  }

  void Hex() {
    int v = 0;
    for (int i = 0; i < 2 && pos_ < rtf_.size(); ++i) {
      // A character that is not a hex digit counts as 0. For example, e9 reads as 14 * 16 + 9 =
      // 233.
      const int digit = QByteArray(1, rtf_[pos_++]).toInt(nullptr, 16);
      v = v * 16 + digit;
    }
    Char(static_cast<unsigned char>(v));
  }

  void Char(unsigned char c) {
    switch (state_.destination) {
      case TRunState::text: Text(QString(QChar(c))); break;  // the code page is Latin-1
      case TRunState::fonts:
        if (c == ';') fonts_.append(fontName_), fontName_.clear();
        else if (!std::isspace(c) || !fontName_.isEmpty()) fontName_ += QChar(c);
        break;
      case TRunState::colours:
        // Each semicolon ends one colour entry and resets the components, so an entry with no
        // components gives black.
        if (c == ';') colours_.append(QColor(red_, green_, blue_)), red_ = green_ = blue_ = 0;
        break;
      case TRunState::skip: break;
    }
  }

  void Text(const QString& text) {
    if (state_.destination != TRunState::text) return;
    QTextCharFormat format;
    format.setFontWeight(state_.bold ? QFont::Bold : QFont::Normal);
    format.setFontPointSize(state_.halfPoints / 2.0);
    // A font or colour index outside its table leaves the default in place.
    if (state_.font >= 0 && state_.font < fonts_.size())
      format.setFontFamilies({fonts_[state_.font]});
    if (state_.colour >= 0 && state_.colour < colours_.size())
      format.setForeground(colours_[state_.colour]);
    // A newline from par starts a new block instead of being inserted as text.
    if (text == QStringLiteral("\n")) cursor_.insertBlock();
    else cursor_.insertText(text, format);
  }

  QTextCursor cursor_;
  const QByteArray& rtf_;
  qsizetype pos_ = 0;
  TRunState state_;
  std::vector<TRunState> stack_;
  QStringList fonts_;
  QString fontName_;
  QList<QColor> colours_;
  int red_ = 0, green_ = 0, blue_ = 0;
};

}  // namespace

void LoadRtf(QTextDocument& document, const QByteArray& rtf) { TRtfReader(document, rtf).Read(); }

}  // namespace setup
