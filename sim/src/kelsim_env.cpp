// KELSIM parsing: plain data out of the text, or the one reason it is refused.
#include "kelsim/kelsim_env.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

namespace kelsim {
namespace {

// Highest N a chN key accepts.
constexpr uint32_t kMaxChannel = 255;
// A USB bus addresses 127 devices.
constexpr size_t kMaxUsbBoards = 127;
// A text echoed in a refusal is cut here, so a text of any length makes a
// line a reader can take in.
constexpr size_t kEchoBytes = 200;

// Thrown by the parsers below; ParseKelsim catches it and turns it into the single refusal line.
struct Refusal {
  std::string reason;
};

// Views into the parsed text, valid only while that text lives.
struct Item {
  std::string_view key;
  std::string_view value;
};

// Cut at the start of a character, so what is shown stays UTF-8.
std::string Quoted(std::string_view text) {
  if (text.size() <= kEchoBytes) return "'" + std::string(text) + "'";
  size_t cut = kEchoBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "'" + std::string(text.substr(0, cut)) + "...' (cut, " + std::to_string(text.size()) +
         " bytes)";
}

// The text on one line: control characters and backslashes escaped, so no
// text given can spread a refusal over several lines.
std::string OneLine(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      constexpr char kDigits[] = "0123456789ABCDEF";
      // Other control bytes become \x plus two hex digits, so byte 0x01 becomes \x01.
      out += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 15]};
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The <= and the npos length keep empty parts: "a;b;" gives "a", "b" and "", and empty text
  // gives one empty part.
  while (start <= text.size()) {
    const size_t end = text.find_first_of(separators, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view w : Split(text, " \t\r\n"))
    if (!w.empty()) words.push_back(w);
  return words;
}

// Decimal, or hexadecimal after 0x: "0x1F" gives 31. A bare "0x", any trailing character or a
// value above max is refused, and unsigned parsing also refuses a minus sign.
uint64_t Number(const Item& item, uint64_t max) {
  std::string_view digits = item.value;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  if (digits.empty() || ec != std::errc{} || ptr != end || value > max)
    throw Refusal{"bad number " + Quoted(item.value) + " for " + std::string(item.key)};
  return value;
}

// Decimal, or hexadecimal after 0x, as every number of the text may be.
double Real(std::string_view key, std::string_view text) {
  std::string_view digits = text;
  auto format = std::chars_format::general;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    format = std::chars_format::hex;
  }
  double value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, format);
  // from_chars in hex format would accept "0x-1" once the prefix is gone, so a sign there is
  // refused; decimal text like "-2.5" stays allowed. isfinite refuses the "inf" and "nan" that
  // from_chars accepts.
  const bool signAfterPrefix = format == std::chars_format::hex && digits.starts_with('-');
  if (digits.empty() || signAfterPrefix || ec != std::errc{} || ptr != end ||
      !std::isfinite(value))
    throw Refusal{"bad number " + Quoted(text) + " for " + std::string(key)};
  return value;
}

double Frequency(std::string_view key, std::string_view text) {
  const double hz = Real(key, text);
  // Zero and negative rates are refused.
  if (hz <= 0) throw Refusal{"bad frequency " + Quoted(text) + " for " + std::string(key)};
  return hz;
}

// The rates a board's clock can mean, ticks a second: a text past them
// would leave the board's time meaningless.
constexpr double kSlowestRate = 0.001;
constexpr double kFastestRate = 100e6;

Pacing Rate(const Item& item) {
  if (item.value == "clock") return {Pacing::Kind::Clock};
  const double hz = Frequency(item.key, item.value);
  if (hz < kSlowestRate || hz > kFastestRate)
    throw Refusal{"rate " + Quoted(item.value) + " outside 0.001 to 100000000 Hz"};
  return {Pacing::Kind::Fixed, hz};
}

std::string_view OneOf(const Item& item, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (item.value == w) return w;
  throw Refusal{"unknown " + std::string(item.key) + " " + Quoted(item.value)};
}

SignalSource Source(const Item& item) {
  using K = SignalSource::Kind;
  const std::string_view key = item.key;
  // Forms: "count", "sine:amplitude:hz[:offset]", "ramp:low:high:hz", or a single number as
  // constant volts. Example: "sine:2.5:50" gives amplitude 2.5 at 50 Hz with offset 0. A bare
  // "sine" falls through to volts, and Real refuses it.
  const auto parts = Split(item.value, ":");
  SignalSource s;
  if (parts[0] == "count" && parts.size() == 1) {
    s.kind = K::Count;
  } else if (parts[0] == "sine" && (parts.size() == 3 || parts.size() == 4)) {
    s.kind = K::Sine;
    s.amplitude = Real(key, parts[1]);
    s.hz = Frequency(key, parts[2]);
    s.offset = parts.size() == 4 ? Real(key, parts[3]) : 0.0;
  } else if (parts[0] == "ramp" && parts.size() == 4) {
    s.kind = K::Ramp;
    s.low = Real(key, parts[1]);
    s.high = Real(key, parts[2]);
    s.hz = Frequency(key, parts[3]);
  } else if (parts.size() == 1) {
    s.volts = Real(key, parts[0]);
  } else {
    throw Refusal{"bad source " + Quoted(item.value) + " for " + std::string(key)};
  }
  return s;
}

// `ch<N>` with N a decimal channel number; nullopt for any other key.
std::optional<uint32_t> ChannelOf(std::string_view key) {
  // "ch" alone has no digits and is not a channel. "ch007" is channel 7, while "ch256" is refused
  // by Number rather than treated as an unknown key.
  const std::string_view digits = key.substr(std::min<size_t>(2, key.size()));
  if (!key.starts_with("ch") || digits.empty() ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return static_cast<uint32_t>(Number({key, digits}, kMaxChannel));
}

BoardConfig Usb(const std::vector<Item>& items, size_t position) {
  BoardConfig b;
  // The default serial follows the device's position and can be overridden by a serial item.
  b.serial = FirstSerial + position;
  bool havePid = false;
  for (const Item& item : items) {
    if (item.key == "pid") {
      b.pid = static_cast<uint16_t>(Number(item, 0xFFFF));
      havePid = true;
    } else if (item.key == "transport") {
      const auto t = OneOf(item, {"cyusb3", "cyusb2", "winusb", "loader"});
      b.transport = t == "winusb"   ? Transport::WinUsb
                    : t == "cyusb2" ? Transport::CyUsb2
                    : t == "loader" ? Transport::Loader
                                    : Transport::CyUsb3;
    } else if (item.key == "speed") {
      b.speed = OneOf(item, {"high", "full"}) == "high" ? Speed::High : Speed::Full;
    } else if (item.key == "serial") {
      b.serial = Number(item, std::numeric_limits<uint64_t>::max());
    } else if (item.key == "name") {
      b.name = item.value;
      // Spaces cannot appear inside a word, so underscores stand for them.
      for (char& c : b.name)
        if (c == '_') c = ' ';
    } else if (item.key == "fw20") {
      // Only 0 or 1 is accepted.
      b.fw20 = Number(item, 1) == 1;
    } else if (item.key == "rate") {
      b.pacing = Rate(item);
    } else if (auto channel = ChannelOf(item.key)) {
      b.channels[*channel] = Source(item);
    } else {
      throw Refusal{"unknown key " + Quoted(item.key)};
    }
  }
  if (!havePid) throw Refusal{"usb without pid"};
  return b;
}

CardSpec Card(const std::vector<Item>& items) {
  CardSpec c;
  bool haveId = false;
  for (const Item& item : items) {
    if (item.key == "id") {
      c.id = static_cast<uint32_t>(Number(item, 0xFFFF));
      haveId = true;
    } else if (item.key == "base") {
      c.base = static_cast<uint32_t>(Number(item, 0xFFFF));
    } else if (item.key == "model") {
      c.model = OneOf(item, {"plain", "wdg"});
    } else {
      throw Refusal{"unknown key " + Quoted(item.key)};
    }
  }
  if (!haveId) throw Refusal{"card without id"};
  return c;
}

// What a key names: `ch01` and `ch1` are the same input.
std::string Meaning(std::string_view key) {
  if (auto channel = ChannelOf(key)) return "ch" + std::to_string(*channel);
  return std::string(key);
}

std::vector<Item> Items(const std::vector<std::string_view>& words) {
  std::vector<Item> items;
  std::set<std::string> seen;
  // words[0] is the device kind, so items start at index 1.
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    // "=x", "x" and "x=" are refused; a value may itself contain '=' after the first one.
    if (eq == 0 || eq == std::string_view::npos || eq + 1 == words[i].size())
      throw Refusal{"item " + Quoted(words[i]) + " is not key=value"};
    Item item{words[i].substr(0, eq), words[i].substr(eq + 1)};
    // Duplicates are compared by meaning, so ch1 and ch01 clash.
    if (!seen.insert(Meaning(item.key)).second)
      throw Refusal{"key " + Quoted(item.key) + " given twice"};
    items.push_back(item);
  }
  return items;
}

// Two boards under one device path would be one device to Windows.
void CheckPathFree(const KelsimSpec& spec, const BoardConfig& b) {
  // A clash needs the same pid, the same serial and the same interface class; boards on transports
  // of different classes may share pid and serial.
  for (const BoardConfig& other : spec.boards)
    if (other.pid == b.pid && other.serial == b.serial &&
        InterfaceClassOf(other.transport) == InterfaceClassOf(b.transport))
      throw Refusal{"another usb board has this pid and serial"};
}

void AddDevice(KelsimSpec& spec, const std::vector<std::string_view>& words, size_t position) {
  const auto items = Items(words);
  if (words[0] == "usb") {
    // Only usb boards count toward the limit, so the 128th usb board is refused.
    if (spec.boards.size() == kMaxUsbBoards)
      throw Refusal{"a bus holds no more than " + std::to_string(kMaxUsbBoards) + " usb boards"};
    BoardConfig board = Usb(items, position);
    // Checked against the boards added so far, so of two clashing boards the later one is refused.
    CheckPathFree(spec, board);
    spec.boards.push_back(std::move(board));
  } else if (words[0] == "card") {
    spec.cards.push_back(Card(items));
  } else {
    throw Refusal{"unknown kind " + Quoted(words[0])};
  }
}

}  // namespace

std::variant<KelsimSpec, std::string> ParseKelsim(std::string_view text) {
  KelsimSpec spec;
  size_t position = 0;
  // Devices are separated by ';'. Blank devices are skipped without advancing position, so
  // numbering and default serials count only real devices, cards included.
  for (std::string_view device : Split(text, ";")) {
    const auto words = Words(device);
    if (words.empty()) continue;
    const char* end = words.back().data() + words.back().size();
    // The view is trimmed to run from the first word to the last, for echoing in a refusal.
    device = std::string_view(words.front().data(), end);
    try {
      AddDevice(spec, words, position);
    } catch (const Refusal& r) {
      // Devices are numbered from 1 in the message, and the whole message goes through OneLine.
      return OneLine("device " + std::to_string(position + 1) + " (" + Quoted(device) +
                     "): " + r.reason);
    }
    ++position;
  }
  return spec;
}

const KelsimSpec& Kelsim() {
  // Parsed once, on the first call. An unset variable or refused text both simulate nothing, and a
  // refusal is reported on stderr.
  static const KelsimSpec spec = [] {
    const char* text = std::getenv("KELSIM");
    if (text == nullptr) return KelsimSpec{};
    auto parsed = ParseKelsim(text);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
      std::fprintf(stderr, "KELSIM refused, nothing is simulated: %s\n", reason->c_str());
      return KelsimSpec{};
    }
    return std::get<KelsimSpec>(std::move(parsed));
  }();
  return spec;
}


}  // namespace kelsim
